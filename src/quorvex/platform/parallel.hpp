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
// The fallible loops take any std::expected<T, E>: the error type is the
// caller's, so this layer knows nothing of the errors above it.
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
  requires(!std::is_same_v<std::remove_cvref_t<F>, IndexFn>) explicit IndexFn(F& fn) noexcept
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

// A non-owning reference to a callable without arguments.
class TaskFn {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, TaskFn>) explicit TaskFn(F& fn) noexcept
      : object_(static_cast<void*>(std::addressof(fn))), call_([](void* object) { (*static_cast<F*>(object))(); }) {}

  void operator()() const { call_(object_); }

 private:
  void* object_;
  void (*call_)(void*);
};

// See run_beside below.
void run_beside(TaskFn work, TaskFn beside);

// Whether the pool's workers run in this process.
bool pool_started() noexcept;

// For tests: the next `count` attempts to start the pool fail as if its
// threads could not be created.
void fail_pool_starts_for_testing(std::size_t count) noexcept;

// What a fallible item returns: a std::expected<T, E>, seen as its value and
// error types. Anything else is an infallible item's plain value, whose
// error type is a placeholder that is never recorded.
struct NoError {};
template <typename R>
struct ExpectedTraits {
  static constexpr bool kFallible = false;
  using value_type = R;
  using error_type = NoError;
};
template <typename T, typename E>
struct ExpectedTraits<std::expected<T, E>> {
  static constexpr bool kFallible = true;
  using value_type = T;
  using error_type = E;
};

// Keeps the error of the smallest index among those recorded.
template <typename E>
class EarliestError {
 public:
  void record(std::size_t index, E error) {
    stop_.store(true, std::memory_order_relaxed);
    const std::lock_guard lock(mutex_);
    if (!error_ || index < index_) {
      index_ = index;
      error_.emplace(std::move(error));
    }
  }
  bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }
  const std::atomic<bool>& stop_flag() const noexcept { return stop_; }
  // Only after the loop has ended.
  std::expected<void, E> take() {
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::size_t index_ = 0;
  std::optional<E> error_;
};

// Keeps the first error recorded in time.
template <typename E>
class FirstError {
 public:
  void record(E error) {
    const std::lock_guard lock(mutex_);
    if (!error_) error_.emplace(std::move(error));
    stop_.store(true, std::memory_order_relaxed);
  }
  bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }
  const std::atomic<bool>& stop_flag() const noexcept { return stop_; }
  // Only after the loop has ended.
  std::optional<E> take() { return std::move(error_); }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<E> error_;
};

// The traits of what `F` returns for an index.
template <typename F>
using ItemTraits = ExpectedTraits<std::remove_cvref_t<std::invoke_result_t<F&, std::size_t>>>;

// The walks over a container cut into `count` parts, each run as one pool
// item: each_in(i, step) calls step(entry) for the entries of part i in
// order, holding whatever the part needs (a shard's lock, say), and stops as
// soon as step returns false.

// visit(entry) -> void or std::expected<void, E> for every entry. After the
// first failure no part goes on; the failure returned is the one of the
// earliest part, each part stopping at its first.
template <typename Entry, typename EachIn, typename Visit>
auto walk_parts(std::size_t count, EachIn&& each_in, Visit&& visit) {
  using R = std::invoke_result_t<Visit&, const Entry&>;
  if constexpr (std::is_void_v<R>) {
    std::atomic<bool> never{false};
    auto item = [&](std::size_t part) {
      each_in(part, [&](const Entry& entry) {
        visit(entry);
        return true;
      });
    };
    run(count, IndexFn(item), never);
  } else {
    EarliestError<typename ExpectedTraits<std::remove_cvref_t<R>>::error_type> errors;
    auto item = [&](std::size_t part) {
      each_in(part, [&](const Entry& entry) {
        if (errors.stopped()) return false;
        auto status = visit(entry);
        if (status) return true;
        errors.record(part, std::move(status.error()));
        return false;
      });
    };
    run(count, IndexFn(item), errors.stop_flag());
    return errors.take();
  }
}

// As walk_parts, for visits that hold entries back to handle several at
// once: start() makes one visitor per part, v(entry) -> std::expected<void,
// E> is called for the part's entries in order, and v.finish() (same type)
// once after its last visit, also when the walk stopped the part early, to
// handle what it still holds. A visitor that fails has handled what it held
// before: a part's failure stays its first in entry order.
template <typename Entry, typename EachIn, typename Start>
auto walk_parts_held(std::size_t count, EachIn&& each_in, Start&& start) {
  using Visitor = std::invoke_result_t<Start&>;
  using R = std::remove_cvref_t<std::invoke_result_t<Visitor&, const Entry&>>;
  EarliestError<typename ExpectedTraits<R>::error_type> errors;
  auto item = [&](std::size_t part) {
    Visitor visitor = start();
    bool failed = false;
    each_in(part, [&](const Entry& entry) {
      if (errors.stopped()) return false;
      R status = visitor(entry);
      if (status) return true;
      errors.record(part, std::move(status.error()));
      failed = true;
      return false;
    });
    if (failed) return;
    R status = visitor.finish();
    if (!status) errors.record(part, std::move(status.error()));
  };
  run(count, IndexFn(item), errors.stop_flag());
  return errors.take();
}

// fn(entry) -> T or std::expected<T, E> for every entry; the values in part
// order, each part in its own order (size_of(i) is a hint for part i). A
// failure stops the collection; the one returned is the first recorded in
// time.
template <typename Entry, typename EachIn, typename SizeOf, typename Fn>
auto collect_parts(std::size_t count, EachIn&& each_in, SizeOf&& size_of, Fn&& fn) {
  using Traits = ExpectedTraits<std::remove_cvref_t<std::invoke_result_t<Fn&, const Entry&>>>;
  using T = typename Traits::value_type;
  std::vector<std::vector<T>> parts(count);
  FirstError<typename Traits::error_type> errors;
  auto item = [&](std::size_t index) {
    auto& part = parts[index];
    part.reserve(size_of(index));
    each_in(index, [&](const Entry& entry) {
      if constexpr (Traits::kFallible) {
        if (errors.stopped()) return false;
        auto value = fn(entry);
        if (!value) {
          errors.record(std::move(value.error()));
          return false;
        }
        part.push_back(std::move(*value));
      } else {
        part.push_back(fn(entry));
      }
      return true;
    });
  };
  run(count, IndexFn(item), errors.stop_flag());
  using Values = std::expected<std::vector<T>, typename Traits::error_type>;
  if constexpr (Traits::kFallible) {
    if (auto error = errors.take()) return Values(std::unexpected(std::move(*error)));
  }
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::vector<T> values;
  values.reserve(total);
  for (auto& part : parts) {
    for (auto& value : part) values.push_back(std::move(value));
  }
  if constexpr (Traits::kFallible) {
    return Values(std::move(values));
  } else {
    return values;
  }
}

}  // namespace parallel_detail

// Runs fn(i) -> std::expected<void, E> for every i in [0, count), on several
// threads at once. No item starts after the first failure; of the failures
// that occurred, the one of the smallest index is returned.
template <typename F>
auto parallel_for_each(std::size_t count, F&& fn) {
  using Traits = parallel_detail::ItemTraits<F>;
  static_assert(Traits::kFallible && std::is_void_v<typename Traits::value_type>,
                "parallel_for_each takes items returning std::expected<void, E>");
  using Done = std::expected<void, typename Traits::error_type>;
  parallel_detail::EarliestError<typename Traits::error_type> errors;
  auto item = [&](std::size_t index) {
    Done status = std::invoke(fn, index);
    if (!status) errors.record(index, std::move(status.error()));
  };
  parallel_detail::run(count, parallel_detail::IndexFn(item), errors.stop_flag());
  return errors.take();
}

// Runs work() on a pool thread while the calling thread runs beside(), and
// returns once both returned: for a caller that must itself consume what
// the pool makes (the interpreter's objects, made only on its thread).
// beside() must return once work() has ended, whatever it waits for, and
// work() must never wait for beside(). An exception of beside() is rethrown
// after work() ended, else one of work(). Without a pool of several threads
// work() runs first on the calling thread, then beside() (not after an
// exception of work()).
template <typename W, typename B>
void run_beside(W&& work, B&& beside) {
  parallel_detail::run_beside(parallel_detail::TaskFn(work), parallel_detail::TaskFn(beside));
}

// Walks over at most this many entries in all run on the calling thread:
// walking them costs less than waking the pool for them (about 30 µs for
// 5,000 filtered nodes on one thread, against a wake of the pool that takes
// 80 to 150 µs on the machine measured).
inline constexpr std::size_t kEntriesWalkedHere = 4096;

// While one lives, the loops its thread starts run on that thread alone: for
// pool items already cut to a good size, whose nested loops would only add
// the pool's overhead (and wait, deep in the item, for threads that have
// work of their own).
class RunHere {
 public:
  RunHere() noexcept;
  ~RunHere();
  RunHere(const RunHere&) = delete;
  RunHere& operator=(const RunHere&) = delete;

 private:
  bool outer_;
};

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

// Runs fn(i) -> std::expected<T, E> for every i in [0, count) and returns
// the values in index order. No item starts after the first failure; the
// failure returned is the first one recorded in time.
template <typename F>
requires parallel_detail::ItemTraits<F>::kFallible auto parallel_collect(std::size_t count, F&& fn) {
  using Traits = parallel_detail::ItemTraits<F>;
  using T = typename Traits::value_type;
  using E = typename Traits::error_type;
  using Values = std::expected<std::vector<T>, E>;
  parallel_detail::FirstError<E> errors;
  std::vector<std::optional<T>> slots(count);
  auto item = [&](std::size_t index) {
    std::expected<T, E> value = std::invoke(fn, index);
    if (value) {
      slots[index].emplace(std::move(*value));
    } else {
      errors.record(std::move(value.error()));
    }
  };
  parallel_detail::run(count, parallel_detail::IndexFn(item), errors.stop_flag());
  if (auto error = errors.take()) return Values(std::unexpected(std::move(*error)));
  std::vector<T> values;
  values.reserve(count);
  for (auto& slot : slots) values.push_back(std::move(*slot));
  return Values(std::move(values));
}

}  // namespace quorvex
