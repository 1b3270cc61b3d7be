#include "quorvex/utils/deadlock_watchdog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/platform/fault.hpp"
#include "quorvex/platform/sync.hpp"

// One test deadlocks two threads on purpose; TSan's own lock-order checker
// would report that as a bug and stop the run.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// Hooks that record what the loop does: every sleep, every write, and a
// scripted list of detector results (empty results once it runs out).
struct Recorder {
  std::mutex guard;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::string> writes;
  std::vector<std::vector<deadlock::Cycle>> script;
  std::size_t checks = 0;
  std::string thread_name;

  DeadlockWatchdogHooks hooks() {
    return {
        [this](std::chrono::nanoseconds period) {
          std::lock_guard lock(guard);
          sleeps.push_back(period);
        },
        [this] {
          std::lock_guard lock(guard);
          thread_name = current_thread_name();
          return checks < script.size() ? script[checks++] : (++checks, std::vector<deadlock::Cycle>{});
        },
        [this](std::string_view text) {
          std::lock_guard lock(guard);
          writes.emplace_back(text);
        },
    };
  }
  std::string output() {
    std::lock_guard lock(guard);
    std::string all;
    for (const auto& piece : writes) all += piece;
    return all;
  }
};

deadlock::Cycle cycle_of(std::vector<std::pair<std::uint64_t, std::string>> threads) {
  deadlock::Cycle cycle;
  for (auto& [id, trace] : threads) cycle.push_back({id, std::move(trace)});
  return cycle;
}

void expect_fault(const std::function<void()>& run, const std::string& message) {
  try {
    run();
    ADD_FAILURE() << "no fault";
  } catch (const InternalFault& fault) {
    EXPECT_EQ(fault.message(), message);
  }
}

TEST(DeadlockWatchdog, ChecksEveryPeriodAndReportsTheFirstDeadlockOnce) {
  Recorder recorder;
  recorder.script = {{}, {}, {}, {cycle_of({{41, "   0: f()\n   1: g()"}, {7, "   0: h()"}})}};
  expect_fault([&] { deadlock_watchdog_loop(recorder.hooks()); }, "deadlock detected – aborting");
  EXPECT_EQ(recorder.sleeps, std::vector<std::chrono::nanoseconds>(4, 5s));
  EXPECT_EQ(recorder.checks, 4u);
  const std::vector<std::string> expected = {
      "🔴 1 DEADLOCK(S) DETECTED\n",
      "  Deadlock #1\n",
      "    Thread ID ThreadId(41)\n",
      "    Backtrace:\n",
      "   0: f()\n   1: g()\n",
      "    Thread ID ThreadId(7)\n",
      "    Backtrace:\n",
      "   0: h()\n",
  };
  EXPECT_EQ(recorder.writes, expected);
}

TEST(DeadlockWatchdog, NumbersIndependentCyclesInTheDetectorsOrder) {
  Recorder recorder;
  recorder.script = {{cycle_of({{9, "a"}, {3, "b"}}), cycle_of({{2, "c"}, {5, "d"}, {6, "e"}})}};
  expect_fault([&] { deadlock_watchdog_loop(recorder.hooks()); }, "deadlock detected – aborting");
  EXPECT_EQ(recorder.output(),
            "🔴 2 DEADLOCK(S) DETECTED\n"
            "  Deadlock #1\n"
            "    Thread ID ThreadId(9)\n    Backtrace:\na\n"
            "    Thread ID ThreadId(3)\n    Backtrace:\nb\n"
            "  Deadlock #2\n"
            "    Thread ID ThreadId(2)\n    Backtrace:\nc\n"
            "    Thread ID ThreadId(5)\n    Backtrace:\nd\n"
            "    Thread ID ThreadId(6)\n    Backtrace:\ne\n");
}

TEST(DeadlockWatchdog, AFailingWriteEndsTheLoopWithItsOwnFault) {
  Recorder recorder;
  recorder.script = {{cycle_of({{1, "a"}})}};
  auto hooks = recorder.hooks();
  hooks.write = [](std::string_view) { internal_fault("failed printing to stderr: Broken pipe"); };
  expect_fault([&] { deadlock_watchdog_loop(hooks); }, "failed printing to stderr: Broken pipe");
}

// The real standard-error writer must fault rather than loop or ignore a
// failed write: point descriptor 2 at a pipe without reader for a moment.
TEST(DeadlockWatchdog, TheRealWriterFaultsWhenStandardErrorFails) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[0]);
  const int saved = ::dup(STDERR_FILENO);
  auto* const old_handler = std::signal(SIGPIPE, SIG_IGN);
  ::dup2(pipe_ends[1], STDERR_FILENO);
  std::string message;
  try {
    default_deadlock_watchdog_hooks().write("🔴 1 DEADLOCK(S) DETECTED\n");
  } catch (const InternalFault& fault) {
    message = fault.message();
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_ends[1]);
  std::signal(SIGPIPE, old_handler);
  EXPECT_EQ(message, "failed printing to stderr: Broken pipe");
}

// The loop on its own detached thread: it is named, reports, and its fault
// ends that thread only (this test keeps running).
TEST(DeadlockWatchdog, RunsDetachedUnderItsNameAndEndsOnlyItself) {
  auto recorder = std::make_shared<Recorder>();
  recorder->script = {{}, {cycle_of({{12, "t"}})}};
  std::promise<void> ended;
  auto hooks = recorder->hooks();
  // The hooks die with the thread; this token tells the test when.
  struct Token {
    std::promise<void>* ended;
    ~Token() { ended->set_value(); }
  };
  std::shared_ptr<Token> token(new Token{&ended});
  hooks.sleep = [recorder, token](std::chrono::nanoseconds period) {
    std::lock_guard lock(recorder->guard);
    recorder->sleeps.push_back(period);
  };
  token.reset();
  start_deadlock_watchdog(std::move(hooks), &pthread_create);
  ASSERT_EQ(ended.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(recorder->thread_name, "deadlock-watchdog");
  EXPECT_EQ(recorder->checks, 2u);
  EXPECT_EQ(recorder->output(),
            "🔴 1 DEADLOCK(S) DETECTED\n  Deadlock #1\n"
            "    Thread ID ThreadId(12)\n    Backtrace:\nt\n");
}

int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST(DeadlockWatchdog, AThreadThatCannotStartIsAFault) {
  Recorder recorder;
  expect_fault([&] { start_deadlock_watchdog(recorder.hooks(), &refuse_thread); },
               "watchdog thread spawn failed: Resource temporarily unavailable");
}

std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  ::closedir(tasks);
  return count;
}

// Linux keeps 15 bytes of a thread's name, so the system sees "deadlock-watchd".
TEST(DeadlockWatchdog, StartingItAddsOneThreadOfThatName) {
  const std::size_t before = threads_named("deadlock-watchd");
  start_deadlock_watchdog();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (threads_named("deadlock-watchd") == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(threads_named("deadlock-watchd"), before + 1);
}

// End to end with the real detector and the real lock layer: two threads
// deadlocked on two RwLocks. The locks and threads are never freed: the
// threads stay blocked until the process exits.
TEST(DeadlockWatchdog, ReportsARealDeadlockBetweenTwoThreads) {
  auto* first = new RwLock;
  auto* second = new RwLock;
  auto* both_hold = new std::latch(2);
  std::promise<std::uint64_t> id_a, id_b;
  auto future_a = id_a.get_future(), future_b = id_b.get_future();
  std::thread([=, id = std::move(id_a)]() mutable {
    id.set_value(static_cast<std::uint64_t>(::gettid()));
    first->lock();
    both_hold->arrive_and_wait();
    second->lock();
  }).detach();
  std::thread([=, id = std::move(id_b)]() mutable {
    id.set_value(static_cast<std::uint64_t>(::gettid()));
    second->lock();
    both_hold->arrive_and_wait();
    first->lock();
  }).detach();
  const std::uint64_t a = future_a.get(), b = future_b.get();

  Recorder recorder;
  auto hooks = recorder.hooks();
  // Only this test's threads: a repeated run leaves earlier deadlocks behind.
  hooks.check = [a, b] {
    std::vector<deadlock::Cycle> mine;
    for (auto& cycle : deadlock::check()) {
      if (std::ranges::all_of(cycle, [&](const auto& t) { return t.thread_id == a || t.thread_id == b; })) {
        mine.push_back(std::move(cycle));
      }
    }
    return mine;
  };
  std::size_t checks = 0;
  hooks.sleep = [&](std::chrono::nanoseconds) {
    // Gives up after a minute of checks rather than hang on a missed deadlock.
    if (++checks > 60000) internal_fault("no deadlock found");
    std::this_thread::sleep_for(1ms);
  };
  expect_fault([&] { deadlock_watchdog_loop(hooks); }, "deadlock detected – aborting");

  const std::string out = recorder.output();
  const std::string first_id = std::to_string(std::min(a, b));
  const std::string second_id = std::to_string(std::max(a, b));
  EXPECT_EQ(out.rfind("🔴 1 DEADLOCK(S) DETECTED\n  Deadlock #1\n    Thread ID ThreadId(" + first_id +
                          ")\n    Backtrace:\n   0: quorvex::RwLock::lock_slow()",
                      0),
            0u)
      << out;
  const auto second_block =
      out.find("\n    Thread ID ThreadId(" + second_id + ")\n    Backtrace:\n   0: quorvex::RwLock::lock_slow()");
  EXPECT_NE(second_block, std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find("Deadlock #2"), std::string::npos) << out;
}

}  // namespace
}  // namespace quorvex
