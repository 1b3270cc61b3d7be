#include "quorvex/platform/sharded_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "deadline.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// ---- the shard lock -----------------------------------------------------------

// Writers exclude everyone: a pair of cells written together under the write
// lock is never seen torn by a reader, and no increment is lost.
TEST(ShardLock, WritersExcludeReadersAndEachOther) {
  test::Deadline deadline(60s, "ShardLock.WritersExcludeReadersAndEachOther");
  ShardLock lock;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::atomic<bool> torn{false};
  constexpr int kThreads = 6;
  constexpr int kRounds = 4000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 3 == 0) {
          const std::unique_lock hold(lock);
          ++first;
          ++second;
        } else {
          const std::shared_lock hold(lock);
          if (first != second) torn = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(torn.load());
  std::uint64_t writes = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) writes += (i + t) % 3 == 0 ? 1 : 0;
  }
  EXPECT_EQ(first, writes);
  EXPECT_EQ(second, writes);
}

// A thread holding a read lock takes it again while a writer waits (nested
// walks and lookups rely on it), and the writer gets in once every reader
// has left.
TEST(ShardLock, ReaderReentersWhileWriterWaits) {
  test::Deadline deadline(60s, "ShardLock.ReaderReentersWhileWriterWaits");
  ShardLock lock;
  lock.lock_shared();
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    const std::unique_lock hold(lock);
    writing = true;
  });
  std::this_thread::sleep_for(50ms);  // the writer is now waiting, as a rule
  EXPECT_FALSE(writing.load());
  lock.lock_shared();
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  EXPECT_FALSE(writing.load());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(writing.load());
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

// The writer asking for its own lock again is a caller's bug: an internal
// fault, not a thread waiting forever.
TEST(ShardLock, WriterAskingAgainIsAnInternalFault) {
  test::Deadline deadline(60s, "ShardLock.WriterAskingAgainIsAnInternalFault");
  ShardLock lock;
  lock.lock();
  for (const bool shared : {false, true}) {
    try {
      if (shared) {
        lock.lock_shared();
      } else {
        lock.lock();
      }
      ADD_FAILURE() << "no fault";
    } catch (const InternalFault& fault) {
      EXPECT_EQ(fault.message(), "shard lock taken again by the thread that holds it for writing");
    }
  }
  lock.unlock();
  // Released, it serves everyone again, the same thread included.
  lock.lock_shared();
  lock.unlock_shared();
}

// The walks are generic in the error type: the platform layer knows none of
// the errors above it, so these tests bring their own.
struct WalkError {
  std::string message;
};
template <typename T>
using Result = std::expected<T, WalkError>;
using Status = Result<void>;

WalkError report_of(const std::string& text) { return WalkError{text}; }
std::string message_of(const WalkError& report) { return report.message; }

// Random operations against std::map on one thread: every operation's result
// and the final contents must agree, for one shard and for several.
TEST(ShardedMap, AgreesWithSequentialModel) {
  for (const std::size_t shards : {1u, 2u, 8u, 64u}) {
    SCOPED_TRACE(shards);
    ShardedMap<int, int> map(shards);
    std::map<int, int> model;
    std::mt19937 random(1234);
    for (int step = 0; step < 20000; ++step) {
      const int key = static_cast<int>(random() % 200);
      const int value = static_cast<int>(random());
      switch (random() % 8) {
        case 0: {
          const auto replaced = map.insert(key, value);
          const auto it = model.find(key);
          ASSERT_EQ(replaced.has_value(), it != model.end());
          if (replaced) {
            ASSERT_EQ(*replaced, it->second);
          }
          model[key] = value;
          break;
        }
        case 1: {
          const bool inserted = map.try_insert(key, value);
          ASSERT_EQ(inserted, model.emplace(key, value).second);
          break;
        }
        case 3: {
          const auto removed = map.remove(key);
          const auto it = model.find(key);
          ASSERT_EQ(removed.has_value(), it != model.end());
          if (removed) {
            ASSERT_EQ(removed->first, key);
            ASSERT_EQ(removed->second, it->second);
            model.erase(it);
          }
          break;
        }
        case 4: {
          const auto got = map.get(key);
          const auto it = model.find(key);
          ASSERT_EQ(got.has_value(), it != model.end());
          if (got) {
            ASSERT_EQ(*got, it->second);
          }
          break;
        }
        case 5: {
          auto guard = map.find_mut(key);
          ASSERT_EQ(guard.has_value(), model.contains(key));
          if (guard) {
            ASSERT_EQ(guard.key(), key);
            guard.value() = value;
            model[key] = value;
          }
          break;
        }
        case 6: {
          const bool made = map.try_insert_with(key, [&] { return value; });
          ASSERT_EQ(made, model.emplace(key, value).second);
          break;
        }
        default: ASSERT_EQ(map.contains(key), model.contains(key)); ASSERT_EQ(map.size(), model.size());
      }
    }
    std::map<int, int> contents;
    map.for_each([&](int key, int value) { ASSERT_TRUE(contents.emplace(key, value).second); });
    EXPECT_EQ(contents, model);
    const auto collected = map.parallel_collect([](int key, int value) { return std::pair(key, value); });
    const std::map<int, int> collected_map(collected.begin(), collected.end());
    EXPECT_EQ(collected_map, model);
    EXPECT_EQ(collected.size(), model.size());
  }
}

// Threads insert, replace and remove keys of their own while racing on shared
// keys. Each thread's own keys must end as its model says; on the shared keys
// every value inserted must be accounted for exactly once (as replaced,
// removed or still stored), which fails if an insert or remove is not one
// atomic step.
TEST(ShardedMap, ConcurrentOperationsAgreeWithPerThreadModels) {
  constexpr int kThreads = 8;
  constexpr int kSharedKeys = 16;
  constexpr int kSteps = 20000;
  ShardedMap<int, std::uint64_t> map(8);
  std::vector<std::map<int, std::uint64_t>> models(kThreads);
  std::vector<std::multiset<std::uint64_t>> seen(kThreads);  // values that left the map, per thread
  std::vector<std::multiset<std::uint64_t>> inserted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      auto& model = models[t];
      for (int step = 0; step < kSteps; ++step) {
        const std::uint64_t value = (std::uint64_t{static_cast<unsigned>(t)} << 32) | static_cast<unsigned>(step);
        if (random() % 2 == 0) {
          const int key = -1 - static_cast<int>(random() % kSharedKeys);
          if (random() % 3 == 0) {
            if (auto removed = map.remove(key)) seen[t].insert(removed->second);
          } else {
            inserted[t].insert(value);
            if (auto replaced = map.insert(key, value)) seen[t].insert(*replaced);
          }
        } else {
          const int key = t * 1000 + static_cast<int>(random() % 100);
          if (random() % 3 == 0) {
            const auto removed = map.remove(key);
            ASSERT_EQ(removed.has_value(), model.erase(key) == 1);
          } else {
            const auto replaced = map.insert(key, value);
            const auto it = model.find(key);
            ASSERT_EQ(replaced.has_value(), it != model.end());
            if (replaced) {
              ASSERT_EQ(*replaced, it->second);
            }
            model[key] = value;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::map<int, std::uint64_t> expected;
  for (const auto& model : models) expected.insert(model.begin(), model.end());
  std::multiset<std::uint64_t> accounted;
  for (const auto& values : seen) accounted.insert(values.begin(), values.end());
  std::multiset<std::uint64_t> all_inserted;
  for (const auto& values : inserted) all_inserted.insert(values.begin(), values.end());
  std::map<int, std::uint64_t> own;
  map.for_each([&](int key, std::uint64_t value) {
    if (key < 0) {
      accounted.insert(value);
    } else {
      own.emplace(key, value);
    }
  });
  EXPECT_EQ(own, expected);
  EXPECT_EQ(accounted, all_inserted);
}

// Of many threads inserting one absent key at once, exactly one succeeds, and
// all of them then read the winner's value.
TEST(ShardedMap, InsertIfAbsentHasOneWinner) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    ShardedMap<std::string, int> map(4);
    std::atomic<int> winners{0};
    std::atomic<int> winner{-1};
    std::atomic<int> go{0};
    std::vector<int> stored(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        go.fetch_add(1);
        while (go.load() < kThreads) std::this_thread::yield();
        if (map.try_insert("key", t)) {
          winners.fetch_add(1);
          winner.store(t);
        }
        stored[t] = *map.get("key");
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(winners.load(), 1);
    for (int value : stored) ASSERT_EQ(value, winner.load());
  }
}

// Text keys are looked up by std::string_view without building a string.
TEST(ShardedMap, TextKeysTakeStringViews) {
  ShardedMap<std::string, int> map;
  map.insert("alpha", 1);
  map.insert(std::string("beta\0x", 6), 2);
  const std::string_view alpha = "alphabet";
  EXPECT_TRUE(map.contains(alpha.substr(0, 5)));
  EXPECT_FALSE(map.contains(alpha));
  EXPECT_EQ(map.get(std::string_view("beta\0x", 6)), 2);
  EXPECT_FALSE(map.contains("beta"));
  auto guard = map.find("alpha");
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(*guard, 1);
  guard.release();
  EXPECT_FALSE(guard);
  EXPECT_EQ(map.remove("alpha")->second, 1);
  EXPECT_EQ(map.size(), 1u);
}

// A read guard keeps writers of its shard out until it is dropped, and the
// thread holding it may read the same shard again while a writer waits (the
// map's lock prefers readers; nested walks rely on it).
TEST(ShardedMap, ReadGuardHoldsWritersAndAllowsRereading) {
  const test::Deadline deadline(30s, "ReadGuardHoldsWritersAndAllowsRereading");
  ShardedMap<int, int> map(1);
  map.insert(1, 10);
  auto guard = map.find(1);
  ASSERT_TRUE(guard.has_value());
  std::atomic<bool> written{false};
  std::thread writer([&] {
    map.insert(2, 20);
    written.store(true);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(written.load());
  // Re-reading while the writer waits.
  EXPECT_EQ(map.get(1), 10);
  EXPECT_TRUE(map.contains(1));
  auto second = map.find(1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second.value(), 10);
  second.release();
  EXPECT_FALSE(written.load());
  guard.release();
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(map.get(2), 20);
}

// A write guard's changes are seen by later readers, and it excludes them
// while held.
TEST(ShardedMap, WriteGuardExcludesReaders) {
  const test::Deadline deadline(30s, "WriteGuardExcludesReaders");
  ShardedMap<int, std::vector<int>> map(1);
  map.insert(1, {});
  auto guard = map.find_mut(1);
  ASSERT_TRUE(guard.has_value());
  std::atomic<bool> read{false};
  std::thread reader([&] {
    EXPECT_EQ(map.get(1)->size(), 2u);
    read.store(true);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(read.load());
  guard.value().push_back(1);
  guard->push_back(2);
  guard.release();
  reader.join();
  EXPECT_TRUE(read.load());
}

TEST(ShardedMap, ParallelWalkVisitsEveryEntryOnceUnderItsShardLock) {
  ShardedMap<int, int> map;
  for (int i = 0; i < 5000; ++i) map.insert(i, i * 2);
  std::vector<std::atomic<int>> visits(5000);
  // Nested read-only lookups of the same map from inside the walk.
  const Status status = map.parallel_walk([&](int key, int value) -> Status {
    visits[static_cast<std::size_t>(key)].fetch_add(1);
    if (map.get(key) != value) return std::unexpected(report_of("changed"));
    return {};
  });
  ASSERT_TRUE(status.has_value());
  for (const auto& count : visits) ASSERT_EQ(count.load(), 1);
  std::atomic<int> total{0};
  map.parallel_walk([&](int, int value) { total.fetch_add(value); });
  EXPECT_EQ(total.load(), 5000 * 4999);
}

// A walk whose entries fail: the failure returned is the earliest in shard
// order among the failures that occurred, and once one occurred no further
// entry starts.
TEST(ShardedMap, ParallelWalkReturnsEarliestFailureAndStops) {
  ShardedMap<int, int> map;
  for (int i = 0; i < 5000; ++i) map.insert(i, i);
  const std::vector<int> order = map.keys();
  std::map<int, std::size_t> position;
  for (std::size_t i = 0; i < order.size(); ++i) position[order[i]] = i;
  for (const int modulus : {7, 997, 3999}) {
    SCOPED_TRACE(modulus);
    std::mutex mutex;
    std::vector<int> failed;
    std::atomic<int> started_after_failure{0};
    std::atomic<bool> any_failed{false};
    const Status status = map.parallel_walk([&](int key, int) -> Status {
      if (any_failed.load()) started_after_failure.fetch_add(1);
      std::this_thread::sleep_for(20us);
      if (key % modulus == modulus - 1) {
        {
          const std::lock_guard lock(mutex);
          failed.push_back(key);
        }
        any_failed.store(true);
        return std::unexpected(report_of(std::to_string(key)));
      }
      return {};
    });
    ASSERT_FALSE(status.has_value());
    const int returned = std::stoi(message_of(status.error()));
    int earliest = failed.front();
    for (int key : failed) {
      if (position[key] < position[earliest]) earliest = key;
    }
    EXPECT_EQ(returned, earliest);
    // Entries may start between the failing entry's flag and the walk
    // recording its error (a preempted thread can stretch that window on a
    // loaded machine), but a walk that went on would start thousands.
    EXPECT_LT(started_after_failure.load(), 400);
  }
}

// A walk over few entries is not worth waking the pool for: it runs on the
// calling thread, as do the loops its visits start.
TEST(ShardedMap, SmallWalksRunOnTheCallingThread) {
  ShardedMap<int, int> map;
  for (int i = 0; i < 1000; ++i) map.insert(i, i);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  const auto visit = [&](int, int) {
    if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
    const Status nested = parallel_for_each(4, [&](std::size_t) -> Status {
      if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
      return {};
    });
    EXPECT_TRUE(nested.has_value());
  };
  map.parallel_walk(visit);
  const auto collected = map.parallel_collect([&](int key, int value) -> Result<int> {
    visit(key, value);
    return key;
  });
  ASSERT_TRUE(collected.has_value());
  EXPECT_EQ(elsewhere.load(), 0);
}

// Collections keep shard order (the order of for_each).
TEST(ShardedMap, ParallelCollectKeepsShardOrder) {
  ShardedMap<int, int> map;
  for (int i = 0; i < 5000; ++i) map.insert(i, -i);
  std::vector<int> sequential;
  map.for_each([&](int key, int) { sequential.push_back(key); });
  EXPECT_EQ(map.keys(), sequential);
  const auto values = map.parallel_collect([](int key, int value) -> Result<int> { return key + value; });
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->size(), 5000u);
  for (int value : *values) EXPECT_EQ(value, 0);

  const auto failed = map.parallel_collect([&](int key, int) -> Result<int> {
    if (key % 500 == 0) return std::unexpected(report_of(std::to_string(key)));
    return key;
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(std::stoi(message_of(failed.error())) % 500, 0);
}

TEST(ShardedSet, AgreesWithModelUnderConcurrency) {
  constexpr int kThreads = 8;
  ShardedSet<std::string> set(16);
  std::vector<std::atomic<int>> inserted(100);
  std::vector<std::atomic<int>> removed(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t + 100));
      for (int step = 0; step < 10000; ++step) {
        const auto key = static_cast<std::size_t>(random() % 100);
        if (random() % 2 == 0) {
          if (set.insert(std::to_string(key))) inserted[key].fetch_add(1);
        } else if (set.remove(std::to_string(key))) {
          removed[key].fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every key is in the set exactly when it was inserted once more than it
  // was removed.
  for (std::size_t key = 0; key < 100; ++key) {
    const int balance = inserted[key].load() - removed[key].load();
    ASSERT_TRUE(balance == 0 || balance == 1);
    ASSERT_EQ(set.contains(std::to_string(key)), balance == 1);
  }
  std::vector<std::string> walked;
  set.for_each([&](const std::string& key) { walked.push_back(key); });
  EXPECT_EQ(set.keys(), walked);
}

}  // namespace
}  // namespace quorvex
