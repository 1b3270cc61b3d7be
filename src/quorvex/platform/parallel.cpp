#include "quorvex/platform/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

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

using parallel_detail::IndexFn;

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

// Names the pool's threads, so that fault reports say where they came from,
// and counts them, so that starting the pool can wait for them.
class WorkerNamer final : public tbb::task_scheduler_observer {
 public:
  explicit WorkerNamer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    pthread_setname_np(pthread_self(), "quorvex-worker");
    // A worker enters again each time it comes back from sleep.
    static thread_local bool counted = false;
    if (!counted) {
      counted = true;
      workers_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::size_t workers_seen() const noexcept { return workers_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> workers_{0};
};

struct Pool {
  std::size_t threads;
  tbb::task_arena* arena;
  tbb::global_control* limit;  // null unless the pool asks for more threads than TBB would start
  WorkerNamer* namer;
};

std::size_t available_processors() { return static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency())); }

// Read once; the pool itself is made only by the first loop.
std::size_t configured_threads() {
  static const std::size_t threads = threads_from_environment().value_or(available_processors());
  return threads;
}

// Made by the first loop that needs it and never destroyed: pool threads may
// still be running when static destructors run at exit.
std::atomic<Pool*> started_pool{nullptr};
std::mutex start_mutex;
// Whether a failed start was already reported to a caller.
std::atomic<bool> start_failure_reported{false};
std::atomic<std::size_t> injected_start_failures{0};

void* wait_on_gate(void* gate) {
  const auto& open = *static_cast<const std::atomic<bool>*>(gate);
  while (!open.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(50));
  return nullptr;
}

// Whether `count` threads with stacks of `stack_size` bytes can exist at once
// now. TBB starts its workers lazily and treats a thread it cannot create as
// fatal (it throws from deep inside its scheduler, or terminates when that
// happens on a worker), so the pool is made only after this succeeded, and
// then starts all its workers right away.
bool threads_can_start(std::size_t count, std::size_t stack_size) {
  for (std::size_t left = injected_start_failures.load(); left > 0;) {
    if (injected_start_failures.compare_exchange_weak(left, left - 1)) return false;
  }
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  if (stack_size > 0) pthread_attr_setstacksize(&attributes, stack_size);
  std::atomic<bool> gate{false};
  std::vector<pthread_t> threads;
  threads.reserve(count);
  bool all = true;
  for (std::size_t i = 0; i < count; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, wait_on_gate, &gate) != 0) {
      all = false;
      break;
    }
    threads.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
  gate.store(true, std::memory_order_release);
  for (const pthread_t thread : threads) pthread_join(thread, nullptr);
  return all;
}

// TBB copies the loop's body into its tasks, on the thread that starts the
// loop or splits a task, and another thread may run the copy. TBB is not
// built for ThreadSanitizer, so each copy publishes itself: its constructor
// releases the copy's own address once the copy is complete, and a call or
// a further copy (TBB splits a task on the thread that stole it) acquires it
// before reading the copy. Everything the starting thread wrote before (the
// item's closure, the loop's context) is then ordered before the items for
// the sanitizer too.
class LoopBody {
 public:
  LoopBody(IndexFn item, const std::atomic<bool>& stop, tbb::task_group_context& context, char& finished) noexcept
      : item_((reuse(), item)), stop_(&stop), context_(&context), finished_(&finished) {
    tsan_release(this);
  }
  // The first member's initializer acquires before any member is read or
  // written.
  LoopBody(const LoopBody& other) noexcept
      : item_((reuse(), other.published().item_)),
        stop_(other.stop_),
        context_(other.context_),
        finished_(other.finished_) {
    tsan_release(this);
  }
  ~LoopBody() { tsan_release(this); }
  LoopBody& operator=(const LoopBody&) = delete;

  // TBB recycles the memory of finished tasks on other threads: a copy's
  // destructor releases its address, and a new copy there acquires it first.
  void reuse() const noexcept { tsan_acquire(const_cast<LoopBody*>(this)); }

  // This copy, once the thread that made it published it.
  const LoopBody& published() const noexcept {
    tsan_acquire(const_cast<LoopBody*>(this));
    return *this;
  }

  void operator()(const tbb::blocked_range<std::size_t>& range) const {
    published();
    const ReleaseOnExit done(finished_);
    for (std::size_t index = range.begin(); index != range.end(); ++index) {
      if (stop_->load(std::memory_order_relaxed)) break;
      item_(index);
    }
    // Drops the chunks not yet started as soon as a failure is seen.
    if (stop_->load(std::memory_order_relaxed)) context_->cancel_group_execution();
  }

 private:
  IndexFn item_;
  const std::atomic<bool>* stop_;
  tbb::task_group_context* context_;
  char* finished_;
};

// Set while a RunHere lives on the thread.
thread_local bool loops_run_here = false;

void run_here(std::size_t count, IndexFn item, const std::atomic<bool>& stop) {
  for (std::size_t index = 0; index < count; ++index) {
    if (stop.load(std::memory_order_relaxed)) return;
    item(index);
  }
}

// Runs the loop on the pool's threads and the calling thread.
void run_on(Pool& shared, std::size_t count, IndexFn item, const std::atomic<bool>& stop) {
  // Stands for the loop's end in the annotations: every item happens before
  // the loop returns.
  char finished = 0;
  const AcquireOnExit join(&finished);
  shared.arena->execute([&] {
    tbb::this_task_arena::isolate([&] {
      // An isolated context: cancelling this loop after a failure must not
      // cancel loops nested inside items that are still running, which would
      // then return as if they had finished.
      tbb::task_group_context context(tbb::task_group_context::isolated);
      const LoopBody body(item, stop, context, finished);
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), body, tbb::auto_partitioner(), context);
    });
  });
}

Pool* make_pool(std::size_t threads) {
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
  // Starts the workers now, while their threads were just shown to fit: a
  // task per thread waits until every worker has joined the arena (or a
  // while has passed, on a machine too loaded to schedule them soon).
  auto* shared = new Pool{threads, arena, limit, namer};
  const std::size_t workers = threads - 1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto wait = [&](std::size_t) {
    while (namer->workers_seen() < workers && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  const std::atomic<bool> never{false};
  run_on(*shared, threads, IndexFn(wait), never);
  return shared;
}

// The pool, started if it is not yet. Null while it cannot start: a loop then
// runs on its calling thread. The first start that fails for want of memory
// for the workers' threads throws std::bad_alloc; later loops try again, and
// run on their calling thread while that fails. A loop that finds another
// thread starting the pool does not wait for it either.
Pool* pool() {
  if (Pool* shared = started_pool.load(std::memory_order_acquire)) return shared;
  const std::unique_lock lock(start_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  if (Pool* shared = started_pool.load(std::memory_order_acquire)) return shared;
  const std::size_t threads = configured_threads();
  const auto stack_size = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  if (!threads_can_start(threads - 1, stack_size)) {
    if (!start_failure_reported.exchange(true)) throw std::bad_alloc();
    return nullptr;
  }
  Pool* const shared = make_pool(threads);
  started_pool.store(shared, std::memory_order_release);
  return shared;
}

}  // namespace

std::size_t thread_count() { return configured_threads(); }

std::size_t default_shard_count() { return std::bit_ceil(std::clamp<std::size_t>(4 * thread_count(), 4, 4096)); }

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
  if (count == 1 || configured_threads() == 1 || loops_run_here) return run_here(count, item, stop);
  Pool* const shared = pool();
  if (shared == nullptr) return run_here(count, item, stop);
  run_on(*shared, count, item, stop);
}

void run_beside(TaskFn work, TaskFn beside) {
  Pool* const shared = configured_threads() == 1 ? nullptr : pool();
  if (shared == nullptr) {
    work();
    beside();
    return;
  }
  // Lives on this frame: the caller returns only once the task said it ended.
  struct Job {
    TaskFn work;
    std::exception_ptr failure;
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;
  } job{work, nullptr, {}, {}, false};
  tsan_release(&job);
  shared->arena->enqueue([&job] {
    tsan_acquire(&job);
    try {
      job.work();
    } catch (...) {
      job.failure = std::current_exception();
    }
    // Notified under the lock: once the caller sees `ended`, the job is
    // not touched again.
    const std::lock_guard lock(job.mutex);
    job.ended = true;
    job.ended_signal.notify_all();
  });
  {
    // Waits for the task also while an exception (or a thread's forced
    // unwind) leaves beside(): the task uses this frame.
    struct WaitForJob {
      Job& job;
      ~WaitForJob() {
        std::unique_lock lock(job.mutex);
        job.ended_signal.wait(lock, [this] { return job.ended; });
      }
    } wait_for_job{job};
    beside();
  }
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace parallel_detail

RunHere::RunHere() noexcept : outer_(loops_run_here) { loops_run_here = true; }
RunHere::~RunHere() { loops_run_here = outer_; }

namespace parallel_detail {

bool pool_started() noexcept { return started_pool.load(std::memory_order_acquire) != nullptr; }

void fail_pool_starts_for_testing(std::size_t count) noexcept { injected_start_failures.store(count); }

}  // namespace parallel_detail
}  // namespace quorvex
