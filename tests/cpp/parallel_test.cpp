#include "quorvex/platform/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/platform/fault.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// The loops are generic in the error type: the platform layer knows none of
// the errors above it, so these tests bring their own.
struct LoopError {
  std::size_t index;
};
template <typename T>
using Result = std::expected<T, LoopError>;
using Status = Result<void>;

LoopError report_of(std::size_t index) { return LoopError{index}; }
std::size_t index_of(const LoopError& report) { return report.index; }

// Waits up to `limit` for `flag`. A test whose point needs the wait to
// succeed (the pool may not have started a second thread in time) says so
// with a skip when it did not.
void wait_for(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!flag.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100us);
}

TEST(ParallelPool, ThreadCountFollowsEnvironment) {
  const char* text = std::getenv("QUORVEX_NUM_THREADS");
  if (text != nullptr && parallel_detail::parse_thread_count(text)) {
    EXPECT_EQ(thread_count(), *parallel_detail::parse_thread_count(text));
  } else {
    EXPECT_GE(thread_count(), 1u);
  }
  // No more distinct threads run items than the pool has.
  std::mutex mutex;
  std::set<std::thread::id> seen;
  ASSERT_TRUE(parallel_for_each(2000, [&](std::size_t) -> Status {
    std::this_thread::sleep_for(10us);
    const std::lock_guard lock(mutex);
    seen.insert(std::this_thread::get_id());
    return {};
  }));
  EXPECT_LE(seen.size(), thread_count());
  EXPECT_TRUE(std::has_single_bit(default_shard_count()));
}

TEST(ParallelPool, ParsesThreadCounts) {
  struct Case {
    const char* text;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"1", 1},
      {"4", 4},
      {"1024", 1024},
      {"0", std::nullopt},
      {"-2", std::nullopt},
      {"+2", std::nullopt},
      {"", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"4x", std::nullopt},
      {"1025", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"four", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parallel_detail::parse_thread_count(c.text), c.expected) << c.text;
}

TEST(ParallelForEach, RunsEveryIndexOnce) {
  for (const std::size_t count : {0u, 1u, 2u, 17u, 10000u}) {
    std::vector<std::atomic<int>> runs(count);
    ASSERT_TRUE(parallel_for_each(count, [&](std::size_t i) -> Status {
      runs[i].fetch_add(1);
      return {};
    }));
    for (const auto& r : runs) ASSERT_EQ(r.load(), 1) << count;
  }
}

// Index 0 fails only after index 1 has failed: the loop must still return
// index 0's error, the smallest index among the failures. (Index 0 may also
// not start at all, when index 1 failed before; then index 1's error stands.)
TEST(ParallelForEach, ReturnsFailureOfSmallestIndex) {
  int interleaved = 0;
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> later_failed{false};
    std::atomic<bool> first_ran{false};
    std::atomic<bool> first_saw_later{false};
    const Status status = parallel_for_each(2, [&](std::size_t i) -> Status {
      if (i == 0) {
        first_ran.store(true);
        wait_for(later_failed, thread_count() > 1 ? 2000ms : 0ms);
        first_saw_later.store(later_failed.load());
      } else {
        later_failed.store(true);
      }
      return std::unexpected(report_of(i));
    });
    ASSERT_FALSE(status);
    ASSERT_EQ(index_of(status.error()), first_ran.load() ? 0u : 1u);
    if (first_saw_later.load()) ++interleaved;
  }

  // Many failures: whichever occurred, the smallest of them is returned.
  std::mutex mutex;
  std::set<std::size_t> failed;
  const Status many = parallel_for_each(5000, [&](std::size_t i) -> Status {
    if (i % 3 != 2) return {};
    const std::lock_guard lock(mutex);
    failed.insert(i);
    return std::unexpected(report_of(i));
  });
  ASSERT_FALSE(many);
  EXPECT_EQ(index_of(many.error()), *failed.begin());
  if (interleaved == 0) {
    GTEST_SKIP() << "index 1 never failed while index 0 ran (one thread, or no second thread in time), "
                    "so no round had a later index fail first";
  }
}

// After the first failure no item starts; items already running finish.
TEST(ParallelForEach, StopsStartingItemsAfterFailure) {
  constexpr std::size_t kCount = 4000;
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> started_after{0};
  std::atomic<std::size_t> running{0};
  const Status status = parallel_for_each(kCount, [&](std::size_t i) -> Status {
    if (failed.load()) started_after.fetch_add(1);
    running.fetch_add(1);
    std::this_thread::sleep_for(50us);
    running.fetch_sub(1);
    if (i == 10) {
      failed.store(true);
      return std::unexpected(report_of(i));
    }
    return {};
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(index_of(status.error()), 10u);
  EXPECT_EQ(running.load(), 0u);
  // Items may start between the failing item's flag and the loop recording
  // its error (a preempted thread can stretch that window on a loaded
  // machine), but a loop that went on would start thousands.
  EXPECT_LT(started_after.load(), kCount / 10);
}

TEST(ParallelAllOf, AnswersAndStops) {
  EXPECT_TRUE(parallel_all_of(0, [](std::size_t) { return false; }));
  EXPECT_TRUE(parallel_all_of(5000, [](std::size_t i) { return i < 5000; }));
  std::atomic<std::size_t> evaluated{0};
  EXPECT_FALSE(parallel_all_of(5000, [&](std::size_t i) {
    evaluated.fetch_add(1);
    std::this_thread::sleep_for(20us);
    return i != 3;
  }));
  EXPECT_LT(evaluated.load(), 5000u);
  EXPECT_FALSE(parallel_all_of(5000, [](std::size_t i) { return i != 4999; }));
}

// A walk over parts whose visitors hold entries back and handle them a few
// at a time: every entry is handled once, in its part's order, the entries
// still held when a part ends included, and a failure is that of the first
// failing entry of the earliest part that failed (exactly the first of all
// on one thread). A visitor that failed is not asked to finish.
TEST(ParallelWalkParts, HeldEntriesAreHandledInOrderAndFailFirstInOrder) {
  constexpr std::size_t kParts = 40;
  constexpr std::size_t kPerPart = 100;  // not a multiple of a batch
  constexpr std::size_t kBatch = 16;
  const auto each_in = [](std::size_t part, auto&& step) {
    for (std::size_t i = 0; i < kPerPart; ++i) {
      if (!step(part * kPerPart + i)) return;
    }
  };
  const std::vector<std::set<std::size_t>> cases = {
      {},
      {3 * kPerPart + kPerPart - 1},  // held when its part ends
      {10 * kPerPart + 5, 10 * kPerPart + 50},
      {20 * kPerPart + 99, 7 * kPerPart + 40, 7 * kPerPart + 90},
  };
  for (const std::set<std::size_t>& failing : cases) {
    SCOPED_TRACE(failing.empty() ? std::string("none") : std::to_string(*failing.begin()));
    std::vector<std::vector<std::size_t>> handled(kParts);
    struct Visitor {
      const std::set<std::size_t>* failing;
      std::vector<std::vector<std::size_t>>* handled;
      std::vector<std::size_t> held{};
      bool failed = false;

      Status operator()(const std::size_t& entry) {
        held.push_back(entry);
        if (held.size() < kBatch) return {};
        return handle();
      }
      Status finish() {
        EXPECT_FALSE(failed) << "a visitor that failed finishes";
        return handle();
      }
      Status handle() {
        std::vector<std::size_t> batch;
        batch.swap(held);
        for (const std::size_t entry : batch) {
          (*handled)[entry / kPerPart].push_back(entry);
          if (failing->contains(entry)) {
            failed = true;
            return std::unexpected(report_of(entry));
          }
        }
        return {};
      }
    };
    const Status status = parallel_detail::walk_parts_held<std::size_t>(kParts, each_in, [&] {
      return Visitor{&failing, &handled};
    });
    if (failing.empty()) {
      ASSERT_TRUE(status);
      for (std::size_t part = 0; part < kParts; ++part) {
        ASSERT_EQ(handled[part].size(), kPerPart) << part;
        for (std::size_t i = 0; i < kPerPart; ++i) EXPECT_EQ(handled[part][i], part * kPerPart + i);
      }
      continue;
    }
    ASSERT_FALSE(status);
    const std::size_t returned = index_of(status.error());
    ASSERT_TRUE(failing.contains(returned));
    // The first failing entry of its part, and nothing after it handled.
    for (const std::size_t entry : failing) {
      if (entry / kPerPart == returned / kPerPart) {
        EXPECT_LE(returned, entry);
      }
    }
    EXPECT_EQ(handled[returned / kPerPart].back(), returned);
    if (thread_count() == 1) {
      EXPECT_EQ(returned, *failing.begin());
    }
  }
}

TEST(ParallelCollect, KeepsIndexOrder) {
  const auto values = parallel_collect(10000, [](std::size_t i) -> Result<std::string> { return std::to_string(i); });
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 10000u);
  for (std::size_t i = 0; i < values->size(); ++i) ASSERT_EQ((*values)[i], std::to_string(i));
  const auto empty = parallel_collect(0, [](std::size_t) -> Result<int> { return 1; });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// One item fails only after another item's failure has been recorded: the
// collection returns the earlier one, the first recorded in time. The item
// that starts first fails late; the first item that then runs on a worker
// fails early, and every other item succeeds. The late item waits until the
// early one returned its failure and then until the early item's thread, free
// again, ran an item of a nested loop, which it can only do once the loop
// recorded the failure. (The calling thread waits inside the outer loop and
// takes no nested work, so its items cannot show the order: they succeed,
// once an item on a worker has failed.)
TEST(ParallelCollect, ReturnsFirstFailureInTime) {
  if (thread_count() == 1) GTEST_SKIP() << "a pool of one thread runs the items one after the other";
  constexpr std::size_t kCount = 16;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> late_claimed{false};
  std::atomic<bool> early_claimed{false};
  std::atomic<std::size_t> succeeded{0};
  std::atomic<bool> early_returned{false};
  std::atomic<std::thread::id> early_thread{};
  std::atomic<std::size_t> early_index{0};
  std::atomic<bool> early_recorded{false};
  const auto values = parallel_collect(kCount, [&](std::size_t i) -> Result<int> {
    if (!late_claimed.exchange(true)) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!early_returned.load() && succeeded.load() < kCount - 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100us);
      }
      while (early_returned.load() && !early_recorded.load() && std::chrono::steady_clock::now() < until) {
        (void)parallel_for_each(64, [&](std::size_t) -> Status {
          if (std::this_thread::get_id() == early_thread.load()) early_recorded.store(true);
          std::this_thread::sleep_for(20us);
          return {};
        });
      }
      return std::unexpected(report_of(i));
    }
    if (std::this_thread::get_id() != caller && !early_claimed.exchange(true)) {
      early_thread.store(std::this_thread::get_id());
      early_index.store(i);
      early_returned.store(true);
      return std::unexpected(report_of(i));
    }
    // The calling thread leaves the remaining items to the workers.
    if (std::this_thread::get_id() == caller) wait_for(early_returned, 10000ms);
    succeeded.fetch_add(1);
    return 0;
  });
  ASSERT_FALSE(values);
  if (!early_recorded.load()) {
    GTEST_SKIP() << "no worker ran an item while the first item waited and then came back for nested work, so "
                    "the order of the failures was not under the test's control";
  }
  EXPECT_EQ(index_of(values.error()), early_index.load());
}

// The first failure recorded in time is kept, whatever its index.
TEST(ParallelCollect, FirstErrorKeepsTheEarliestRecord) {
  parallel_detail::FirstError<LoopError> errors;
  EXPECT_FALSE(errors.stopped());
  errors.record(report_of(7));
  EXPECT_TRUE(errors.stopped());
  errors.record(report_of(2));
  const auto kept = errors.take();
  ASSERT_TRUE(kept);
  EXPECT_EQ(index_of(*kept), 7u);
}

// Exceptions of items reach the caller unchanged, after every running item
// has finished; also from a nested loop.
TEST(ParallelExceptions, ReachTheCaller) {
  std::atomic<int> running{0};
  auto throwing = [&](auto make_exception) {
    return [&running, make_exception](std::size_t i) -> Status {
      running.fetch_add(1);
      std::this_thread::sleep_for(20us);
      running.fetch_sub(1);
      if (i == 77) throw make_exception();
      return {};
    };
  };
  EXPECT_THROW((void)parallel_for_each(1000, throwing([] { return InternalFault("fault in item"); })), InternalFault);
  EXPECT_EQ(running.load(), 0);
  EXPECT_THROW((void)parallel_for_each(1000, throwing([] { return std::bad_alloc(); })), std::bad_alloc);
  EXPECT_EQ(running.load(), 0);
  try {
    (void)parallel_collect(1000, [](std::size_t i) -> Result<int> {
      if (i == 500) throw std::runtime_error("in collect");
      return 0;
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "in collect");
  }
  EXPECT_THROW((void)parallel_all_of(100,
                                     [](std::size_t i) -> bool {
                                       if (i == 1) throw InternalFault("in predicate");
                                       return true;
                                     }),
               InternalFault);
  // From a nested loop, through the outer one.
  EXPECT_THROW((void)parallel_for_each(50,
                                       [](std::size_t i) -> Status {
                                         return parallel_for_each(50, [i](std::size_t j) -> Status {
                                           if (i == 20 && j == 30) throw InternalFault("nested");
                                           return {};
                                         });
                                       }),
               InternalFault);
  // The pool still works afterwards.
  EXPECT_TRUE(parallel_all_of(1000, [](std::size_t) { return true; }));
}

// run_beside: the calling thread consumes what the work makes while it is
// made (on a pool of one thread, after it), both always end before the call
// returns, and an exception of either side reaches the caller only then.
TEST(ParallelBeside, CallerConsumesWhileWorkRuns) {
  constexpr std::size_t kItems = 2000;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> made;
  bool ended = false;
  std::size_t consumed = 0;
  std::set<std::size_t> seen;
  const std::thread::id caller = std::this_thread::get_id();
  bool consumed_on_caller = true;
  run_beside(
      [&] {
        const Status status = parallel_for_each(kItems, [&](std::size_t i) -> Status {
          const std::lock_guard lock(mutex);
          made.push_back(i);
          changed.notify_one();
          return {};
        });
        EXPECT_TRUE(status);
        const std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
      },
      [&] {
        std::unique_lock lock(mutex);
        for (;;) {
          changed.wait(lock, [&] { return consumed < made.size() || ended; });
          if (consumed == made.size()) return;
          consumed_on_caller = consumed_on_caller && std::this_thread::get_id() == caller;
          seen.insert(made[consumed++]);
        }
      });
  EXPECT_TRUE(consumed_on_caller);
  EXPECT_EQ(seen.size(), kItems);
  EXPECT_EQ(consumed, kItems);

  std::atomic<bool> work_done{false};
  std::atomic<bool> beside_done{false};
  // The work's exception, once the caller's side returned.
  EXPECT_THROW(run_beside(
                   [&] {
                     while (thread_count() > 1 && !beside_done.load()) std::this_thread::sleep_for(100us);
                     throw InternalFault("in work");
                   },
                   [&] { beside_done = true; }),
               InternalFault);
  EXPECT_EQ(beside_done.load(), thread_count() > 1);
  // The caller's exception, once the work ended; the work still runs whole.
  beside_done = false;
  if (thread_count() > 1) {
    EXPECT_THROW(run_beside(
                     [&] {
                       std::this_thread::sleep_for(20ms);
                       work_done = true;
                     },
                     [&] { throw std::runtime_error("beside"); }),
                 std::runtime_error);
    EXPECT_TRUE(work_done.load());
  }
  // Both failing: the caller's side is reported; without a pool the work
  // ran first, and its failure ended the call.
  try {
    run_beside([] { throw InternalFault("in work"); }, [] { throw std::runtime_error("beside"); });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_GT(thread_count(), 1u);
    EXPECT_STREQ(error.what(), "beside");
  } catch (const InternalFault&) {
    EXPECT_EQ(thread_count(), 1u);
  }
}

// A thread that waits inside an item for a nested loop only takes work of
// that nested loop: no thread ever runs two outer items at once.
TEST(ParallelNesting, WaitingThreadTakesNoOuterItems) {
  static thread_local int outer_depth = 0;
  std::atomic<int> worst{0};
  std::atomic<std::size_t> inner_runs{0};
  const Status status = parallel_for_each(64, [&](std::size_t) -> Status {
    ++outer_depth;
    int seen = worst.load();
    while (outer_depth > seen && !worst.compare_exchange_weak(seen, outer_depth)) {
    }
    Status inner = parallel_for_each(200, [&](std::size_t) -> Status {
      std::this_thread::sleep_for(5us);
      inner_runs.fetch_add(1);
      return parallel_for_each(3, [](std::size_t) -> Status { return {}; });
    });
    --outer_depth;
    return inner;
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(worst.load(), 1);
  EXPECT_EQ(inner_runs.load(), 64u * 200u);
}

// Inside a RunHere an item's loops stay on its thread, even after a nested
// RunHere ended, and still give the earliest failure.
TEST(ParallelNesting, RunHereKeepsAnItemsLoopsOnItsThread) {
  std::atomic<std::size_t> elsewhere{0};
  const Status status = parallel_for_each(16, [&](std::size_t) -> Status {
    const RunHere here;
    const auto self = std::this_thread::get_id();
    Status inner = parallel_for_each(100, [&](std::size_t i) -> Status {
      { const RunHere nested; }
      if (std::this_thread::get_id() != self) elsewhere.fetch_add(1);
      if (i == 70 || i == 90) return std::unexpected(report_of(i));
      return {};
    });
    EXPECT_FALSE(inner);
    if (!inner) {
      EXPECT_EQ(index_of(inner.error()), 70u);
    }
    return {};
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(elsewhere.load(), 0u);
}

// A failure in one outer item does not cut short a nested loop that another
// item is running: that loop still runs all of its items.
TEST(ParallelNesting, OuterFailureDoesNotTruncateRunningNestedLoops) {
  constexpr std::size_t kLast = 199;
  const auto patience = thread_count() > 1 ? 2000ms : 0ms;
  std::atomic<bool> last_started{false};
  std::atomic<bool> nested_started{false};
  std::atomic<std::size_t> nested_runs{0};
  std::atomic<bool> failed_during_nested{false};
  const Status status = parallel_for_each(kLast + 1, [&](std::size_t i) -> Status {
    if (i == kLast) {
      // The far end of the range, so on another thread than item 0.
      last_started.store(true);
      wait_for(nested_started, patience);
      failed_during_nested.store(nested_started.load() && nested_runs.load() < 2000);
      return std::unexpected(report_of(i));
    }
    if (i > 0) {
      std::this_thread::sleep_for(100us);
      return {};
    }
    wait_for(last_started, patience);
    return parallel_for_each(2000, [&](std::size_t) -> Status {
      nested_started.store(true);
      std::this_thread::sleep_for(5us);
      nested_runs.fetch_add(1);
      return {};
    });
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(index_of(status.error()), kLast);
  EXPECT_EQ(nested_runs.load(), 2000u);
  if (!failed_during_nested.load()) {
    GTEST_SKIP() << "the outer failure did not happen while the nested loop ran (one thread, or no "
                    "second thread in time), so there was nothing to cut short";
  }
}

// A pool whose worker threads cannot be created: the loop that tried throws
// std::bad_alloc before any item ran, later loops run on their calling
// thread while starting still fails, and the pool starts once it can.
TEST(ParallelPool, StartFailureIsAnAllocationFailureAndIsRetried) {
  if (thread_count() == 1) GTEST_SKIP() << "a pool of one thread starts no workers";
  if (parallel_detail::pool_started()) {
    GTEST_SKIP() << "an earlier test in this process started the pool; run this test in a process of its own";
  }
  parallel_detail::fail_pool_starts_for_testing(2);
  std::atomic<std::size_t> runs{0};
  EXPECT_THROW((void)parallel_for_each(100,
                                       [&](std::size_t) -> Status {
                                         runs.fetch_add(1);
                                         return {};
                                       }),
               std::bad_alloc);
  EXPECT_EQ(runs.load(), 0u);
  EXPECT_FALSE(parallel_detail::pool_started());

  // Starting fails again: the loop runs, all of it on this thread.
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  auto record_thread = [&](std::size_t) -> Status {
    runs.fetch_add(1);
    if (std::this_thread::get_id() != caller) elsewhere.store(true);
    std::this_thread::sleep_for(20us);
    return {};
  };
  ASSERT_TRUE(parallel_for_each(100, record_thread));
  EXPECT_EQ(runs.load(), 100u);
  EXPECT_FALSE(elsewhere.load());
  EXPECT_FALSE(parallel_detail::pool_started());

  // Now the workers start, and take items.
  ASSERT_TRUE(parallel_for_each(100, record_thread));
  EXPECT_EQ(runs.load(), 200u);
  EXPECT_TRUE(parallel_detail::pool_started());
  for (int round = 0; round < 100 && !elsewhere.load(); ++round) ASSERT_TRUE(parallel_for_each(100, record_thread));
  EXPECT_TRUE(elsewhere.load());
}

}  // namespace
}  // namespace quorvex
