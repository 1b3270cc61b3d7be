#pragma once
// The system's own locks: RwLock, Mutex and CondVar. Each acquisition,
// release and wait is told to one process-wide deadlock detector, so that
// deadlock::check() can name the threads that wait for each other (the
// deadlock watchdog reads it). Nothing here takes a time limit.
//
// Who guards what:
// - Every thread keeps a list of the locks it holds. Only that thread writes
//   it, without any synchronisation, so an uncontended lock/unlock costs the
//   underlying lock plus a thread-local push/pop and never allocates (short of
//   more than HeldLocks::kInline locks held at once).
// - A thread that finds a lock taken (the slow path) captures its stack and
//   publishes the lock it waits for under a mutex of its own thread record;
//   it withdraws that after it got the lock and before it touches its list
//   again. The detector reads a thread's held list only while, under that
//   mutex, the thread is seen waiting: the list cannot change then.
// - A CondVar wait is no lock wait: the waiting thread gives up its Mutex
//   and waits for a notification that any thread may send, so it waits for no
//   particular thread. Taking the Mutex back after the wake-up is an ordinary
//   Mutex acquisition and is recorded as one (and can be part of a cycle).
//
// RwLock lets readers in whenever no writer holds it (a waiting writer does
// not hold new readers back), so a thread may take a read lock again while it
// holds one. A reader waits only for writers, a writer for every holder.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quorvex/platform/word_lock.hpp"

namespace quorvex {

namespace deadlock {

struct BlockedThread {
  std::uint64_t thread_id;  // the operating system's thread id
  std::string backtrace;    // captured when the thread began to wait; multi-line
};
// Threads that wait for each other, each for a lock that another one of them
// (or, for a thread that waits for a lock it holds itself, that thread) holds.
// Starts with the thread of smallest id and follows the wait-for edges.
using Cycle = std::vector<BlockedThread>;

// The deadlocks that exist at the moment of the call, ordered by the smallest
// thread id in each; empty when there is none. Threads that wait for each
// other over several locks (a writer waiting for two readers that each wait
// for it) form one Cycle. Leaves every thread as it is. Never fails.
std::vector<Cycle> check();

// The threads that wait for one of these locks at the moment of the call (a
// thread in CondVar::wait is not among them until it wants its Mutex back).
std::vector<std::uint64_t> waiting_thread_ids();

}  // namespace deadlock

namespace sync_detail {

// The locks one thread holds, newest last. An entry is the lock's address
// with the low bit set for a shared hold.
struct HeldLocks {
  static constexpr std::size_t kInline = 16;
  std::uintptr_t inline_entries[kInline];
  std::size_t count = 0;                 // used entries of inline_entries
  std::vector<std::uintptr_t> overflow;  // holds entries only while inline_entries is full
};

inline constexpr std::uintptr_t kSharedBit = 1;

// The calling thread's list, or null before its first lock.
extern constinit thread_local HeldLocks* tls_held;

HeldLocks& claim_thread_record();  // first lock of a thread
void push_overflow(HeldLocks& held, std::uintptr_t entry);
void remove_held_slow(std::uintptr_t entry);

inline std::uintptr_t entry_of(const void* lock, bool shared) noexcept {
  return reinterpret_cast<std::uintptr_t>(lock) | (shared ? kSharedBit : 0);
}

inline void note_acquired(const void* lock, bool shared) {
  HeldLocks* held = tls_held;
  if (held == nullptr) [[unlikely]]
    held = &claim_thread_record();
  const std::uintptr_t entry = entry_of(lock, shared);
  if (held->count < HeldLocks::kInline) [[likely]] {
    held->inline_entries[held->count++] = entry;
  } else {
    push_overflow(*held, entry);
  }
}

// Locks are mostly released in the reverse order of taking them.
inline void note_released(const void* lock, bool shared) {
  HeldLocks* held = tls_held;
  const std::uintptr_t entry = entry_of(lock, shared);
  if (held != nullptr && held->count > 0 && held->inline_entries[held->count - 1] == entry && held->overflow.empty())
      [[likely]] {
    --held->count;
    return;
  }
  remove_held_slow(entry);
}

}  // namespace sync_detail

// A reader-writer lock (usable with std::unique_lock and std::shared_lock).
class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() {
    if (!impl_.try_lock()) lock_slow();
    sync_detail::note_acquired(this, false);
  }
  bool try_lock() {
    if (!impl_.try_lock()) return false;
    sync_detail::note_acquired(this, false);
    return true;
  }
  void unlock() {
    sync_detail::note_released(this, false);
    impl_.unlock();
  }

  void lock_shared() {
    if (!impl_.try_lock_shared()) lock_shared_slow();
    sync_detail::note_acquired(this, true);
  }
  bool try_lock_shared() {
    if (!impl_.try_lock_shared()) return false;
    sync_detail::note_acquired(this, true);
    return true;
  }
  void unlock_shared() {
    sync_detail::note_released(this, true);
    impl_.unlock_shared();
  }

 private:
  void lock_slow();
  void lock_shared_slow();

  WordRwLock impl_;
};

// A mutual-exclusion lock (usable with std::unique_lock and std::lock_guard).
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    if (!impl_.try_lock()) lock_slow();
    sync_detail::note_acquired(this, false);
  }
  bool try_lock() {
    if (!impl_.try_lock()) return false;
    sync_detail::note_acquired(this, false);
    return true;
  }
  void unlock() {
    sync_detail::note_released(this, false);
    impl_.unlock();
  }

 private:
  void lock_slow();

  std::mutex impl_;
};

// A condition variable for Mutex. wait() releases the Mutex through
// Mutex::unlock and takes it back through Mutex::lock, so the detector sees
// the thread holding nothing while it waits for a notification, and sees the
// re-acquisition like any other. Wake-ups may be spurious; use the predicate
// form where the condition matters.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(std::unique_lock<Mutex>& lock) { impl_.wait(lock); }
  template <class Pred>
  void wait(std::unique_lock<Mutex>& lock, Pred pred) {
    while (!pred()) impl_.wait(lock);
  }
  void notify_one() noexcept { impl_.notify_one(); }
  void notify_all() noexcept { impl_.notify_all(); }

 private:
  std::condition_variable_any impl_;
};

}  // namespace quorvex
