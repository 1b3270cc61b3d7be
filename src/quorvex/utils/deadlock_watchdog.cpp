#include "quorvex/utils/deadlock_watchdog.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "quorvex/platform/fault.hpp"
#include "quorvex/platform/forced_unwind.hpp"
#include "quorvex/platform/text.hpp"

namespace quorvex {

void deadlock_watchdog_loop(const DeadlockWatchdogHooks& hooks) {
  while (true) {
    hooks.sleep(kDeadlockCheckPeriod);
    std::vector<deadlock::Cycle> cycles = hooks.check();
    if (cycles.empty()) continue;
    write_deadlock_report(cycles, hooks.write);
    cycles.clear();
    cycles.shrink_to_fit();
    internal_fault("deadlock detected – aborting");
  }
}

void deadlock_watchdog_loop() { deadlock_watchdog_loop(default_deadlock_watchdog_hooks()); }

void write_deadlock_report(const std::vector<deadlock::Cycle>& cycles,
                           const std::function<void(std::string_view)>& write) {
  write(cat("🔴 ", cycles.size(), " DEADLOCK(S) DETECTED\n"));
  for (std::size_t number = 0; number < cycles.size(); ++number) {
    write(cat("  Deadlock #", number + 1, "\n"));
    for (const deadlock::BlockedThread& thread : cycles[number]) {
      write(cat("    Thread ID ThreadId(", thread.thread_id, ")\n"));
      write("    Backtrace:\n");
      write(cat(thread.backtrace, "\n"));
    }
  }
}

namespace {

std::string os_error_text(int error) {
  char buffer[256];
  // GNU strerror_r: returns the text, which need not be in the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      internal_fault(cat("failed printing to stderr: ", os_error_text(errno)));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

constexpr char kThreadName[] = "deadlock-watchdog";

QUORVEX_PASSES_FORCED_UNWIND void* watchdog_thread(void* raw_hooks) {
  const std::unique_ptr<DeadlockWatchdogHooks> hooks(static_cast<DeadlockWatchdogHooks*>(raw_hooks));
  // The fault report names the thread, so name it before anything can fail.
  set_current_thread_name(kThreadName);
  try {
    deadlock_watchdog_loop(*hooks);
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread is being ended (pthread_exit or cancellation): let it
  } catch (...) {
    // The fault has been reported; it ends this thread and nothing else.
  }
  return nullptr;
}

}  // namespace

DeadlockWatchdogHooks default_deadlock_watchdog_hooks() {
  return {
      [](std::chrono::nanoseconds period) { std::this_thread::sleep_for(period); },
      [] { return deadlock::check(); },
      &write_stderr,
  };
}

void start_deadlock_watchdog() { start_deadlock_watchdog(default_deadlock_watchdog_hooks(), &pthread_create); }

void start_deadlock_watchdog(DeadlockWatchdogHooks hooks, ThreadSpawner spawn) {
  auto owned = std::make_unique<DeadlockWatchdogHooks>(std::move(hooks));
  pthread_t thread{};
  // Null attributes: the platform's default stack size.
  const int error = spawn(&thread, nullptr, &watchdog_thread, owned.get());
  if (error != 0) internal_fault(cat("watchdog thread spawn failed: ", os_error_text(error)));
  owned.release();  // now the thread's
  pthread_detach(thread);
}

}  // namespace quorvex
