#include "quorvex/platform/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace quorvex {
namespace {

// The pool's library is not built for ThreadSanitizer, which therefore cannot
// see that starting a loop happens before its items run, nor that the items
// happen before the loop returns. These tell it; they cost nothing elsewhere.
void tsan_acquire([[maybe_unused]] void* address) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(address);
#endif
}
void tsan_release([[maybe_unused]] void* address) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(address);
#endif
}

// Releases `address` when it goes out of scope, also while an exception
// unwinds.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(void* address) noexcept : address_(address) {}
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() { tsan_release(address_); }

 private:
  void* address_;
};

// Acquires `address` when it goes out of scope.
class AcquireOnExit {
 public:
  explicit AcquireOnExit(void* address) noexcept : address_(address) {}
  AcquireOnExit(const AcquireOnExit&) = delete;
  AcquireOnExit& operator=(const AcquireOnExit&) = delete;
  ~AcquireOnExit() { tsan_acquire(address_); }

 private:
  void* address_;
};

std::optional<std::size_t> threads_from_environment() {
  const char* text = std::getenv("QUORVEX_NUM_THREADS");
  if (text == nullptr) return std::nullopt;
  return parallel_detail::parse_thread_count(text);
}

// Names the pool's threads, so that fault reports say where they came from.
class WorkerNamer final : public tbb::task_scheduler_observer {
 public:
  explicit WorkerNamer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  void on_scheduler_entry(bool is_worker) override {
    if (is_worker) pthread_setname_np(pthread_self(), "quorvex-worker");
  }
};

struct Pool {
  std::size_t threads;
  tbb::task_arena* arena;
  tbb::global_control* limit;  // null unless the pool asks for more threads than TBB would start
  WorkerNamer* namer;
};

// Created by the first loop and never destroyed: pool threads may still be
// running when static destructors run at exit.
std::size_t available_processors() {
  return static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
}

// Read once; the pool itself is made only by the first loop.
std::size_t configured_threads() {
  static const std::size_t threads = threads_from_environment().value_or(available_processors());
  return threads;
}

Pool& pool() {
  static Pool* const instance = [] {
    const std::size_t threads = configured_threads();
    tbb::global_control* limit = nullptr;
    if (threads > available_processors()) {
      // TBB caps its workers at the processors it sees; lift the cap so the
      // arena gets the threads asked for. Above that number only: the cap is
      // process-wide and must not limit other users of TBB.
      limit = new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads);
    }
    // One slot is kept for the thread that starts a loop from outside.
    auto* arena = new tbb::task_arena(static_cast<int>(threads), 1);
    arena->initialize();
    auto* namer = new WorkerNamer(*arena);
    return new Pool{threads, arena, limit, namer};
  }();
  return *instance;
}

}  // namespace

std::size_t thread_count() { return configured_threads(); }

std::size_t default_shard_count() {
  return std::bit_ceil(std::clamp<std::size_t>(4 * thread_count(), 4, 4096));
}

namespace parallel_detail {

std::optional<std::size_t> parse_thread_count(std::string_view text) {
  std::size_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  if (value == 0 || value > kMaxPoolThreads) return std::nullopt;
  return value;
}

void run(std::size_t count, IndexFn item, const std::atomic<bool>& stop) {
  if (count == 0) return;
  if (count == 1 || configured_threads() == 1) {
    for (std::size_t index = 0; index < count; ++index) {
      if (stop.load(std::memory_order_relaxed)) return;
      item(index);
    }
    return;
  }
  Pool& shared = pool();
  // Addresses that stand for the loop's start and end in the annotations.
  char started = 0;
  char finished = 0;
  tsan_release(&started);
  const AcquireOnExit join(&finished);
  shared.arena->execute([&] {
    tbb::this_task_arena::isolate([&] {
      // An isolated context: cancelling this loop after a failure must not
      // cancel loops nested inside items that are still running, which would
      // then return as if they had finished.
      tbb::task_group_context context(tbb::task_group_context::isolated);
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, count, 1),
          [&](const tbb::blocked_range<std::size_t>& range) {
            tsan_acquire(&started);
            const ReleaseOnExit done(&finished);
            for (std::size_t index = range.begin(); index != range.end(); ++index) {
              if (stop.load(std::memory_order_relaxed)) break;
              item(index);
            }
            // Drops the chunks not yet started as soon as a failure is seen.
            if (stop.load(std::memory_order_relaxed)) context.cancel_group_execution();
          },
          tbb::auto_partitioner(), context);
    });
  });
}

}  // namespace parallel_detail
}  // namespace quorvex
