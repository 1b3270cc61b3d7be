#include "quorvex/platform/sync.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

// These tests build deadlocks on purpose; TSan's own lock-order checker would
// report each of them as a bug and stop the run.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }

namespace quorvex {
namespace {

using namespace std::chrono_literals;

std::uint64_t this_thread_id() { return static_cast<std::uint64_t>(::gettid()); }

// Deadlocked threads stay blocked until the process exits, so whatever they
// touch must never be destroyed: locks for them come from here.
template <class T>
T& forever() {
  static std::mutex guard;
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  auto object = std::make_shared<T>();
  std::lock_guard lock(guard);
  kept->push_back(object);
  return *object;
}

// Starts a detached thread running `body` and returns its thread id.
std::uint64_t spawn_detached(std::function<void()> body) {
  std::promise<std::uint64_t> id;
  std::future<std::uint64_t> result = id.get_future();
  std::thread([body = std::move(body), id = std::move(id)]() mutable {
    id.set_value(this_thread_id());
    body();
  }).detach();
  return result.get();
}

std::set<std::uint64_t> ids_of(const deadlock::Cycle& cycle) {
  std::set<std::uint64_t> ids;
  for (const auto& thread : cycle) ids.insert(thread.thread_id);
  return ids;
}

// The cycles made only of `threads` (deadlocks of other tests in this
// process stay around). Polls until `expected` of them exist, for at most a
// minute so that a missed deadlock fails instead of hanging.
std::vector<deadlock::Cycle> cycles_among(const std::set<std::uint64_t>& threads, std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (true) {
    std::vector<deadlock::Cycle> mine;
    for (auto& cycle : deadlock::check()) {
      const auto ids = ids_of(cycle);
      if (std::ranges::includes(threads, ids)) mine.push_back(std::move(cycle));
    }
    if (mine.size() >= expected || std::chrono::steady_clock::now() > deadline) return mine;
    std::this_thread::sleep_for(2ms);
  }
}

bool is_waiting(std::uint64_t thread) {
  const auto waiting = deadlock::waiting_thread_ids();
  return std::ranges::find(waiting, thread) != waiting.end();
}

void wait_until_waiting(std::uint64_t thread) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!is_waiting(thread)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "thread never started to wait";
    std::this_thread::sleep_for(1ms);
  }
}

// One of the system's locks taken in a given mode.
struct Hold {
  RwLock* rw = nullptr;
  Mutex* mutex = nullptr;
  bool shared = false;

  void take() const {
    if (mutex != nullptr) {
      mutex->lock();
    } else if (shared) {
      rw->lock_shared();
    } else {
      rw->lock();
    }
  }
};

Hold read(RwLock& lock) { return {&lock, nullptr, true}; }
Hold write(RwLock& lock) { return {&lock, nullptr, false}; }
Hold exclusive(Mutex& lock) { return {nullptr, &lock, false}; }

// Each thread takes its first lock; once all hold theirs, each takes its
// second. Returns the thread ids in order.
std::vector<std::uint64_t> run_blocked(const std::vector<std::pair<Hold, Hold>>& plans) {
  auto all_hold = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(plans.size()));
  std::vector<std::uint64_t> ids;
  for (const auto& [first, second] : plans) {
    ids.push_back(spawn_detached([first, second, all_hold] {
      first.take();
      all_hold->arrive_and_wait();
      second.take();
    }));
  }
  return ids;
}

bool mentions(const deadlock::BlockedThread& thread, std::string_view text) {
  return thread.backtrace.find(text) != std::string::npos;
}

// --- deadlock detection ----------------------------------------------------

struct PairCase {
  const char* name;
  bool l1_is_mutex;
  bool a_holds_shared, a_wants_shared, b_holds_shared, b_wants_shared;
  const char* a_waits_in;  // the slow path where thread A is seen waiting
};

TEST(DeadlockCheck, FindsTwoThreadsWaitingForEachOther) {
  const PairCase cases[] = {
      {"writers on two rwlocks", false, false, false, false, false, "RwLock::lock_slow"},
      {"readers hold, writers wait", false, true, false, true, false, "RwLock::lock_slow"},
      {"writers hold, readers wait", false, false, true, false, true, "RwLock::lock_shared_slow"},
      {"a mutex and an rwlock", true, false, true, false, false, "RwLock::lock_shared_slow"},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    RwLock& l2 = forever<RwLock>();
    RwLock& l1_rw = forever<RwLock>();
    Mutex& l1_mutex = forever<Mutex>();
    auto l1 = [&](bool shared) { return c.l1_is_mutex ? exclusive(l1_mutex) : Hold{&l1_rw, nullptr, shared}; };
    const auto ids = run_blocked({
        {l1(c.a_holds_shared), Hold{&l2, nullptr, c.a_wants_shared}},
        {Hold{&l2, nullptr, c.b_holds_shared}, l1(c.b_wants_shared)},
    });
    const auto cycles = cycles_among({ids.begin(), ids.end()}, 1);
    ASSERT_EQ(cycles.size(), 1u);
    ASSERT_EQ(cycles[0].size(), 2u);
    EXPECT_EQ(ids_of(cycles[0]), (std::set<std::uint64_t>{ids[0], ids[1]}));
    const auto& a = cycles[0][0].thread_id == ids[0] ? cycles[0][0] : cycles[0][1];
    EXPECT_TRUE(mentions(a, c.a_waits_in)) << a.backtrace;
    EXPECT_TRUE(mentions(a, "\n")) << "expected a multi-line trace:\n" << a.backtrace;
  }
}

TEST(DeadlockCheck, ReportsACycleInWaitForOrderFromTheSmallestId) {
  RwLock& x = forever<RwLock>();
  RwLock& y = forever<RwLock>();
  RwLock& z = forever<RwLock>();
  // A waits for B (y), B for C (z), C for A (x).
  const auto ids = run_blocked({{write(x), write(y)}, {write(y), write(z)}, {write(z), write(x)}});
  const auto cycles = cycles_among({ids.begin(), ids.end()}, 1);
  ASSERT_EQ(cycles.size(), 1u);
  ASSERT_EQ(cycles[0].size(), 3u);
  const std::size_t start = std::ranges::min_element(ids) - ids.begin();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cycles[0][i].thread_id, ids[(start + i) % 3]) << "position " << i;
  }
}

TEST(DeadlockCheck, SeparatesIndependentCyclesAndOrdersThemBySmallestId) {
  RwLock& a1 = forever<RwLock>();
  RwLock& a2 = forever<RwLock>();
  Mutex& b1 = forever<Mutex>();
  Mutex& b2 = forever<Mutex>();
  const auto first = run_blocked({{write(a1), write(a2)}, {write(a2), write(a1)}});
  const auto second = run_blocked({{exclusive(b1), exclusive(b2)}, {exclusive(b2), exclusive(b1)}});
  std::set<std::uint64_t> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  const auto cycles = cycles_among(all, 2);
  ASSERT_EQ(cycles.size(), 2u);
  const std::set<std::uint64_t> first_ids(first.begin(), first.end());
  const std::set<std::uint64_t> second_ids(second.begin(), second.end());
  EXPECT_TRUE((ids_of(cycles[0]) == first_ids && ids_of(cycles[1]) == second_ids) ||
              (ids_of(cycles[0]) == second_ids && ids_of(cycles[1]) == first_ids));
  EXPECT_LT(cycles[0][0].thread_id, cycles[1][0].thread_id);
}

TEST(DeadlockCheck, AWriterWaitingForTwoReadersThatWaitForItIsOneDeadlock) {
  RwLock& shared = forever<RwLock>();
  RwLock& owned = forever<RwLock>();
  const auto ids =
      run_blocked({{read(shared), read(owned)}, {read(shared), read(owned)}, {write(owned), write(shared)}});
  // A reader and the writer already form a deadlock before the other reader waits.
  for (std::uint64_t id : ids) wait_until_waiting(id);
  const auto cycles = cycles_among({ids.begin(), ids.end()}, 1);
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(ids_of(cycles[0]), (std::set<std::uint64_t>{ids.begin(), ids.end()}));
}

TEST(DeadlockCheck, AThreadWaitingForALockItReadsIsAOneThreadCycle) {
  RwLock* lock = &forever<RwLock>();
  const std::uint64_t id = spawn_detached([lock] {
    lock->lock_shared();
    lock->lock();
  });
  const auto cycles = cycles_among({id}, 1);
  ASSERT_EQ(cycles.size(), 1u);
  ASSERT_EQ(cycles[0].size(), 1u);
  EXPECT_EQ(cycles[0][0].thread_id, id);
}

// Thread A waits on a condition variable while it holds an RwLock that B
// waits for, B holding the condition's mutex: no cycle, since A waits for a
// notification, not for B. Once notified, A wants its mutex back from B: a
// deadlock.
TEST(DeadlockCheck, ACondVarWaitIsNoLockWaitButTakingTheMutexBackIs) {
  RwLock* data = &forever<RwLock>();
  Mutex* mutex = &forever<Mutex>();
  CondVar* condvar = &forever<CondVar>();
  auto* notified = &forever<std::atomic<bool>>();
  auto* a_holds = &forever<std::atomic<bool>>();
  const std::uint64_t a = spawn_detached([=] {
    data->lock();
    std::unique_lock lock(*mutex);
    *a_holds = true;
    condvar->wait(lock, [=] { return notified->load(); });
    data->unlock();
  });
  while (!*a_holds) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard in_wait(*mutex);  // free only once A is inside wait()
  }
  const std::uint64_t b = spawn_detached([=] {
    std::unique_lock lock(*mutex);
    data->lock();
  });
  wait_until_waiting(b);
  EXPECT_FALSE(is_waiting(a));
  EXPECT_TRUE(cycles_among({a, b}, 0).empty());

  *notified = true;
  condvar->notify_all();
  const auto cycles = cycles_among({a, b}, 1);
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(ids_of(cycles[0]), (std::set<std::uint64_t>{a, b}));
  const auto& a_entry = cycles[0][0].thread_id == a ? cycles[0][0] : cycles[0][1];
  EXPECT_TRUE(mentions(a_entry, "Mutex::lock_slow")) << a_entry.backtrace;
}

// A thread's record must forget locks it released, including past the
// inline slots. If A's stale record still listed x, "B waits for x held by
// A, A waits for m held by B" would be a false cycle; the real holder of x
// is C, which waits for nothing.
TEST(DeadlockCheck, ReleasedLocksLeaveNoTraceInTheHeldRecord) {
  std::vector<std::unique_ptr<RwLock>> many;
  for (int i = 0; i < 40; ++i) many.push_back(std::make_unique<RwLock>());
  RwLock x;
  RwLock m;
  std::latch c_holds_x(1), b_holds_m(1), release_x(1);
  std::uint64_t a_id = 0, b_id = 0;
  std::latch a_ready(1);

  std::thread a([&] {
    a_id = this_thread_id();
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::size_t> order(many.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      for (std::size_t i : order) (i % 2 ? many[i]->lock_shared() : many[i]->lock());
      x.lock_shared();  // taken in the overflow slots, released out of order
      std::ranges::shuffle(order, random);
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i == order.size() / 2) x.unlock_shared();
        (order[i] % 2 ? many[order[i]]->unlock_shared() : many[order[i]]->unlock());
      }
    }
    for (std::size_t i = 0; i < 20; ++i) many[i]->lock();  // keep some held
    a_ready.count_down();
    b_holds_m.wait();
    c_holds_x.wait();
    m.lock();
    m.unlock();
    for (std::size_t i = 0; i < 20; ++i) many[i]->unlock();
  });
  std::thread c([&] {
    a_ready.wait();
    x.lock();
    c_holds_x.count_down();
    release_x.wait();
    x.unlock();
  });
  std::thread b([&] {
    b_id = this_thread_id();
    m.lock();
    b_holds_m.count_down();
    c_holds_x.wait();
    x.lock();
    x.unlock();
    m.unlock();
  });
  c_holds_x.wait();
  a_ready.wait();
  b_holds_m.wait();
  wait_until_waiting(a_id);
  wait_until_waiting(b_id);
  EXPECT_TRUE(cycles_among({a_id, b_id}, 0).empty());
  release_x.count_down();
  a.join();
  b.join();
  c.join();
}

// A forked child has only the forking thread: the parent's waiting threads
// must not show up there, and locks must keep working.
TEST(DeadlockCheck, AForkedChildSeesOnlyItsOwnThread) {
  RwLock lock;
  lock.lock();
  std::atomic<std::uint64_t> waiter_id{0};
  std::thread waiter([&] {
    waiter_id = this_thread_id();
    std::shared_lock read(lock);
  });
  while (waiter_id == 0) std::this_thread::yield();
  wait_until_waiting(waiter_id);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = deadlock::waiting_thread_ids().empty() && deadlock::check().empty();
    RwLock fresh;
    fresh.lock();
    ok = ok && !fresh.try_lock_shared();
    fresh.unlock();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(is_waiting(waiter_id));
  lock.unlock();
  waiter.join();
}

// Many threads contend for a few locks, always taken in one order, while the
// detector is asked again and again: it must never report a cycle.
TEST(DeadlockCheck, ReportsNothingForPlainContention) {
  constexpr int kThreads = 6;
  RwLock locks[3];
  Mutex mutex;
  std::atomic<int> running{kThreads};
  std::mutex ids_guard;
  std::set<std::uint64_t> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::lock_guard guard(ids_guard);
        ids.insert(this_thread_id());
      }
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 3000; ++i) {
        const std::size_t first = random() % 3;
        const std::size_t second = first + random() % (3 - first);
        const bool shared = random() % 2 == 0;
        shared ? locks[first].lock_shared() : locks[first].lock();
        if (second != first) locks[second].lock_shared();
        { std::lock_guard guard(mutex); }
        if (second != first) locks[second].unlock_shared();
        shared ? locks[first].unlock_shared() : locks[first].unlock();
      }
      --running;
    });
  }
  std::size_t reported = 0;
  while (running > 0) {
    std::set<std::uint64_t> snapshot;
    {
      std::lock_guard guard(ids_guard);
      snapshot = ids;
    }
    for (const auto& cycle : deadlock::check()) {
      const auto members = ids_of(cycle);
      if (std::ranges::includes(snapshot, members)) ++reported;
    }
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(reported, 0u);
}

// --- lock semantics ----------------------------------------------------------

// Holds `lock` in the given way on a thread of its own until destroyed.
class Holder {
 public:
  Holder(RwLock& lock, bool shared)
      : thread_([this, &lock, shared] {
          shared ? lock.lock_shared() : lock.lock();
          held_.count_down();
          release_.wait();
          shared ? lock.unlock_shared() : lock.unlock();
        }) {
    held_.wait();
  }
  ~Holder() {
    release_.count_down();
    thread_.join();
  }

 private:
  std::latch held_{1}, release_{1};
  std::thread thread_;
};

TEST(RwLockTest, TryLocksFollowTheReaderWriterRules) {
  struct Case {
    const char* held_by_other;
    bool try_lock;
    bool try_lock_shared;
  };
  const Case cases[] = {{"nothing", true, true}, {"read", false, true}, {"write", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held_by_other);
    RwLock lock;
    std::unique_ptr<Holder> holder;
    if (std::string_view(c.held_by_other) != "nothing") {
      holder = std::make_unique<Holder>(lock, std::string_view(c.held_by_other) == "read");
    }
    {
      std::unique_lock exclusive(lock, std::try_to_lock);
      EXPECT_EQ(exclusive.owns_lock(), c.try_lock);
    }
    {
      std::shared_lock shared(lock, std::try_to_lock);
      EXPECT_EQ(shared.owns_lock(), c.try_lock_shared);
    }
  }
}

TEST(RwLockTest, AWaitingWriterDoesNotHoldNewReadersBack) {
  RwLock lock;
  std::optional<Holder> reader(std::in_place, lock, true);
  std::atomic<std::uint64_t> writer_id{0};
  std::atomic<bool> written{false};
  std::thread writer([&] {
    writer_id = this_thread_id();
    std::unique_lock guard(lock);
    written = true;
  });
  while (writer_id == 0) std::this_thread::yield();
  wait_until_waiting(writer_id);
  {
    std::shared_lock again(lock, std::try_to_lock);
    EXPECT_TRUE(again.owns_lock());
    EXPECT_FALSE(written);
  }
  reader.reset();
  writer.join();
  EXPECT_TRUE(written);
}

// Readers and writers under load against a model: a writer is alone, readers
// never see a half-done write, and every write counts.
TEST(RwLockTest, WritersAreAloneAndReadersSeeWholeWrites) {
  RwLock lock;
  std::atomic<int> readers{0}, writers{0};
  std::atomic<int> errors{0};
  std::atomic<long> writes{0};
  long first = 0, second = 0;  // guarded by lock; always equal outside a write
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) + 100);
      for (int i = 0; i < 4000; ++i) {
        const unsigned op = random() % 4;
        if (op == 0 || (op == 1 && lock.try_lock())) {
          if (op == 0) lock.lock();
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++errors;
          ++first;
          ++second;
          ++writes;
          --writers;
          lock.unlock();
        } else if (op >= 2 && (op == 2 ? (lock.lock_shared(), true) : lock.try_lock_shared())) {
          ++readers;
          if (writers.load() != 0 || first != second) ++errors;
          --readers;
          lock.unlock_shared();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(first, writes);
  EXPECT_EQ(second, writes);
}

TEST(MutexTest, ExcludesAndCountsEveryIncrement) {
  Mutex mutex;
  long counter = 0;
  std::atomic<long> tried{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        if (i % 3 == 0) {
          if (!mutex.try_lock()) continue;
          ++tried;
        } else {
          mutex.lock();
        }
        ++counter;
        mutex.unlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 6 * (5000 - 1667) + tried.load());
}

// A bounded queue on Mutex and CondVar against its model: every item made
// is taken exactly once, and the queue never exceeds its bound.
TEST(CondVarTest, BoundedQueueDeliversEveryItemOnce) {
  constexpr std::size_t kBound = 4;
  constexpr int kProducers = 3, kConsumers = 3, kItems = 3000;
  Mutex mutex;
  CondVar not_full, not_empty;
  std::vector<int> queue;  // guarded by mutex
  int producers_left = kProducers;
  std::atomic<int> errors{0};
  std::vector<std::vector<int>> taken(kConsumers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        std::unique_lock lock(mutex);
        not_full.wait(lock, [&] { return queue.size() < kBound; });
        queue.push_back(p * kItems + i);
        if (queue.size() > kBound) ++errors;
        not_empty.notify_one();
      }
      std::unique_lock lock(mutex);
      if (--producers_left == 0) not_empty.notify_all();
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      while (true) {
        std::unique_lock lock(mutex);
        not_empty.wait(lock, [&] { return !queue.empty() || producers_left == 0; });
        if (queue.empty()) return;
        taken[c].push_back(queue.back());
        queue.pop_back();
        not_full.notify_one();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<int> all;
  for (const auto& items : taken) all.insert(all.end(), items.begin(), items.end());
  std::ranges::sort(all);
  std::vector<int> expected(kProducers * kItems);
  for (int i = 0; i < kProducers * kItems; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(all, expected);
  EXPECT_EQ(errors, 0);
}

}  // namespace
}  // namespace quorvex
