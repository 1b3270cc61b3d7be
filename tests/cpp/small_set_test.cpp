#include "quorvex/platform/small_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <expected>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvex {
namespace {

std::vector<int> sorted(std::vector<int> values) {
  std::sort(values.begin(), values.end());
  return values;
}

// Random operations against std::set on one thread, over sizes that cross
// from the array into the table and back down: every result and the final
// contents must agree.
TEST(SmallSet, AgreesWithSequentialModel) {
  for (const int range : {4, 12, 40, 300}) {
    SmallSet<int> set;
    std::set<int> model;
    std::mt19937 random(static_cast<unsigned>(range));
    for (int step = 0; step < 20000; ++step) {
      const int value = static_cast<int>(random() % static_cast<unsigned>(range));
      switch (random() % 3) {
        case 0: ASSERT_EQ(set.insert(value), model.insert(value).second) << range << " " << step; break;
        case 1: ASSERT_EQ(set.remove(value), model.erase(value) == 1) << range << " " << step; break;
        default: ASSERT_EQ(set.contains(value), model.contains(value)) << range << " " << step;
      }
      ASSERT_EQ(set.size(), model.size());
    }
    EXPECT_EQ(sorted(set.keys()), std::vector<int>(model.begin(), model.end())) << range;
    std::vector<int> walked;
    set.for_each([&](int value) { walked.push_back(value); });
    EXPECT_EQ(sorted(walked), std::vector<int>(model.begin(), model.end())) << range;
  }
}

// The fallible walk stops at its first failure and returns it; a walk that
// does not fail visits everything.
TEST(SmallSet, WalkStopsAtFirstFailure) {
  for (const int count : {3, 100}) {
    SmallSet<int> set;
    for (int i = 0; i < count; ++i) set.insert(i);
    int visited = 0;
    const auto failed = set.parallel_walk([&](int) -> std::expected<void, std::string> {
      if (++visited == 2) return std::unexpected(std::string("second"));
      return {};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "second");
    EXPECT_EQ(visited, 2);
    visited = 0;
    EXPECT_TRUE(set.parallel_walk([&](int) -> std::expected<void, std::string> {
      ++visited;
      return {};
    }));
    EXPECT_EQ(visited, count);
  }
}

// Threads insert and remove disjoint and shared values while others read:
// each value inserted by exactly one thread wins once, and the set ends
// holding exactly the values no thread removed.
TEST(SmallSet, ConcurrentWritersAndReadersAgree) {
  SmallSet<int> set;
  constexpr int kThreads = 6;
  constexpr int kValues = 200;  // well past the array limit
  std::atomic<int> wins{0};
  std::atomic<bool> stop{false};
  std::barrier inserted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread inserts every value: exactly one insertion of each wins.
      for (int v = 0; v < kValues; ++v) {
        if (set.insert(v)) wins.fetch_add(1);
      }
      inserted.arrive_and_wait();
      // Once every insertion is done, each thread removes the odd values of its own residue class.
      for (int v = 1; v < kValues; v += 2) {
        if (v % kThreads == t) {
          EXPECT_TRUE(set.remove(v));
        }
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      const std::vector<int> keys = set.keys();
      EXPECT_EQ(std::set<int>(keys.begin(), keys.end()).size(), keys.size());
      (void)set.contains(7);
      // Lock-free: reads the block's address while writers grow, convert and free it.
      set.prefetch();
    }
  });
  for (auto& thread : threads) thread.join();
  stop.store(true);
  reader.join();
  EXPECT_EQ(wins.load(), kValues);
  std::vector<int> evens;
  for (int v = 0; v < kValues; v += 2) evens.push_back(v);
  EXPECT_EQ(sorted(set.keys()), evens);
}

}  // namespace
}  // namespace quorvex
