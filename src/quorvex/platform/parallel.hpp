#pragma once
// Data-parallel loops on the process's one worker pool (a oneTBB task arena).
//
// Rules every loop here keeps:
// - The calling thread takes part in the loop while it waits for it.
// - Every loop runs isolated: a thread that waits inside an item (for a
//   nested loop) only ever picks up work of that nested loop, never an
//   unrelated item of an outer loop. So a row that holds a creation permit
//   and waits for a nested loop never starts another row that would wait for
//   a permit of the same counter, and a nested loop can finish on its own
//   thread alone when every other worker is blocked.
// - After the first failure no item starts; items already running finish.
// - A C++ exception thrown by an item (InternalFault, std::bad_alloc, ...)
//   reaches the caller of the loop once the loop's running items finished.
//   Cancelling one loop never cancels loops nested in its running items, so
//   a nested loop never returns early with a partial result.
//
// The pool's size is QUORVEX_NUM_THREADS when it holds a positive integer
// (at most kMaxPoolThreads), otherwise the number of logical processors
// available to the process. It is read once, on first use; the pool is made
// by the first loop that needs a second thread and lives until the process
// ends. Loops of one item, and every loop on a pool of one thread, run on the
// calling thread alone.
//
// When the workers' threads cannot be created (the address space is nearly
// used up), the loop that tried throws std::bad_alloc before any item ran.
// The pool then stays unstarted: each later loop tries again, and runs on its
// calling thread alone while starting still fails (without throwing again).

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvex/errors.hpp"

namespace quorvex {

inline constexpr std::size_t kMaxPoolThreads = 1024;

// Threads that run parallel work, the calling thread included (at least 1).
std::size_t thread_count();

// A power of two scaled to the pool: the shard count of maps that many
// threads share.
std::size_t default_shard_count();

namespace parallel_detail {

// The pool size that a QUORVEX_NUM_THREADS value asks for: a positive
// decimal integer no larger than kMaxPoolThreads, nothing else.
std::optional<std::size_t> parse_thread_count(std::string_view text);

// A non-owning reference to a callable taking an index; the callable must
// outlive every call.
class IndexFn {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, IndexFn>)
  explicit IndexFn(F& fn) noexcept
      : object_(static_cast<void*>(std::addressof(fn))),
        call_([](void* object, std::size_t index) { (*static_cast<F*>(object))(index); }) {}

  void operator()(std::size_t index) const { call_(object_, index); }

 private:
  void* object_;
  void (*call_)(void*, std::size_t);
};

// Runs item(i) for i in [0, count) on the pool, isolated. An item does not
// start once `stop` is true. Exceptions of items are rethrown here.
void run(std::size_t count, IndexFn item, const std::atomic<bool>& stop);

// Whether the pool's workers run in this process.
bool pool_started() noexcept;

// For tests: the next `count` attempts to start the pool fail as if its
// threads could not be created.
void fail_pool_starts_for_testing(std::size_t count) noexcept;

// Keeps the error of the smallest index among those recorded.
class EarliestError {
 public:
  void record(std::size_t index, ErrorReport report) {
    stop_.store(true, std::memory_order_relaxed);
    const std::lock_guard lock(mutex_);
    if (!error_ || index < index_) {
      index_ = index;
      error_.emplace(std::move(report));
    }
  }
  bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }
  const std::atomic<bool>& stop_flag() const noexcept { return stop_; }
  // Only after the loop has ended.
  Status take() {
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::size_t index_ = 0;
  std::optional<ErrorReport> error_;
};

// Keeps the first error recorded in time.
class FirstError {
 public:
  void record(ErrorReport report) {
    const std::lock_guard lock(mutex_);
    if (!error_) error_.emplace(std::move(report));
    stop_.store(true, std::memory_order_relaxed);
  }
  bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }
  const std::atomic<bool>& stop_flag() const noexcept { return stop_; }
  // Only after the loop has ended.
  std::optional<ErrorReport> take() { return std::move(error_); }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<ErrorReport> error_;
};

template <typename R>
struct ResultValue {};
template <typename T>
struct ResultValue<std::expected<T, ErrorReport>> {
  using type = T;
};

template <typename R>
inline constexpr bool kIsResult = false;
template <typename T>
inline constexpr bool kIsResult<std::expected<T, ErrorReport>> = true;

}  // namespace parallel_detail

// Runs fn(i) -> Status for every i in [0, count), on several threads at once.
// No item starts after the first failure; of the failures that occurred, the
// one of the smallest index is returned.
template <typename F>
Status parallel_for_each(std::size_t count, F&& fn) {
  parallel_detail::EarliestError errors;
  auto item = [&](std::size_t index) {
    Status status = std::invoke(fn, index);
    if (!status) errors.record(index, std::move(status.error()));
  };
  parallel_detail::run(count, parallel_detail::IndexFn(item), errors.stop_flag());
  return errors.take();
}

// True when pred(i) holds for every i in [0, count). No item starts after the
// first false.
template <typename F>
bool parallel_all_of(std::size_t count, F&& pred) {
  std::atomic<bool> failed{false};
  auto item = [&](std::size_t index) {
    if (!static_cast<bool>(std::invoke(pred, index))) failed.store(true, std::memory_order_relaxed);
  };
  parallel_detail::run(count, parallel_detail::IndexFn(item), failed);
  return !failed.load(std::memory_order_relaxed);
}

// Runs fn(i) -> Result<T> for every i in [0, count) and returns the values in
// index order. No item starts after the first failure; the failure returned
// is the first one recorded in time.
template <typename F,
          typename T = typename parallel_detail::ResultValue<
              std::remove_cvref_t<std::invoke_result_t<F&, std::size_t>>>::type>
Result<std::vector<T>> parallel_collect(std::size_t count, F&& fn) {
  parallel_detail::FirstError errors;
  std::vector<std::optional<T>> slots(count);
  auto item = [&](std::size_t index) {
    Result<T> value = std::invoke(fn, index);
    if (value) {
      slots[index].emplace(std::move(*value));
    } else {
      errors.record(std::move(value.error()));
    }
  };
  parallel_detail::run(count, parallel_detail::IndexFn(item), errors.stop_flag());
  if (auto error = errors.take()) return std::unexpected(std::move(*error));
  std::vector<T> values;
  values.reserve(count);
  for (auto& slot : slots) values.push_back(std::move(*slot));
  return values;
}

}  // namespace quorvex
