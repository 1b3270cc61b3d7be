#pragma once
// A reader-writer lock in one 32-bit word, under both the system's RwLock
// (a property map keeps one) and the shards of the concurrent maps (a store
// keeps hundreds): the count of readers, a writer bit, and a bit telling
// that some thread sleeps on the word (a futex). A reader gets in whenever
// no writer holds the lock (a waiting writer does not hold new readers
// back), so a thread may take a read lock again while it holds one. A
// release wakes sleepers only when that bit is set: an uncontended lock and
// unlock are one atomic operation each and make no call. A contended one
// spins a little before it sleeps: holders keep the lock for one small
// operation, which ends well before a sleep and a wake would.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace quorvex {

// Tells the processor that the thread waits in a loop on a lock's word
// (nothing where there is no such hint).
inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class WordRwLock {
 public:
  // The word is guessed free and exchanged at once (a failed exchange reads
  // it): a read first would fetch a line that other threads share twice,
  // once to read and once more to write, which costs a transfer between
  // cores each time.
  bool try_lock() noexcept {
    std::uint32_t seen = 0;
    while (!state_.compare_exchange_weak(seen, seen | kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
      if ((seen & kHeld) != 0) return false;
    }
    return true;
  }
  void lock() noexcept {
    if (spin_until_free(kHeld) && try_lock()) return;
    while (!try_lock()) sleep_while(kHeld);
  }
  void unlock() noexcept {
    if ((state_.exchange(0, std::memory_order_release) & kSleepers) != 0) wake();
  }

  bool try_lock_shared() noexcept {
    std::uint32_t seen = 0;
    while (!state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      if ((seen & kWriter) != 0) return false;
    }
    return true;
  }
  void lock_shared() noexcept {
    if (spin_until_free(kWriter) && try_lock_shared()) return;
    while (!try_lock_shared()) sleep_while(kWriter);
  }
  void unlock_shared() noexcept {
    const std::uint32_t before = state_.fetch_sub(1, std::memory_order_release);
    // The last reader out wakes the sleepers (writers) if no one took the
    // lock meanwhile; whoever did wakes them on its own release.
    if (before == (kSleepers | 1)) {
      std::uint32_t expected = kSleepers;
      if (state_.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) wake();
    }
  }

 private:
  static constexpr std::uint32_t kWriter = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kSleepers = std::uint32_t{1} << 30;
  static constexpr std::uint32_t kHeld = kWriter | (kSleepers - 1);
  // Reads of a held word before sleeping on it, a pause between two: a
  // microsecond or two at most, longer than a holder keeps a map's shard
  // for one insertion, shorter than a sleep and a wake.
  static constexpr int kSpins = 32;

  // Reads the word, pausing between reads, until none of `blocking` is set
  // (true) or kSpins reads have found one (false).
  bool spin_until_free(std::uint32_t blocking) const noexcept {
    for (int spin = 0; spin < kSpins; ++spin) {
      if ((state_.load(std::memory_order_relaxed) & blocking) == 0) return true;
      cpu_pause();
    }
    return false;
  }

  // Sleeps while the word has one of `blocking` set, after marking it as
  // slept on; returns at once when the word changed meanwhile. The caller
  // tries again either way.
  void sleep_while(std::uint32_t blocking) noexcept {
    std::uint32_t seen = state_.load(std::memory_order_relaxed);
    if ((seen & blocking) == 0) return;
    if ((seen & kSleepers) == 0) {
      if (!state_.compare_exchange_weak(seen, seen | kSleepers, std::memory_order_relaxed)) return;
      seen |= kSleepers;
    }
    syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
  void wake() noexcept { syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }

  std::atomic<std::uint32_t> state_{0};
};
static_assert(sizeof(WordRwLock) == 4, "the futex word is 32 bits");

}  // namespace quorvex
