#pragma once
// A concurrent set sized for the many small sets of a store, such as the
// edges at one node: a few entries sit in one plain array, and only a set
// that outgrows kArrayLimit moves to a hash table. An empty set allocates
// nothing; the whole object is 24 bytes.
//
// Locks: one reader-writer spin lock per set, a single word, guards the
// entries. Reads (contains, keys, size, the walks) share it; insert and
// remove take it alone. The lock is held for one operation only, except by
// the walks, which keep it shared while visiting (a visit may read the set
// again, as a walk of a ShardedSet may, but must not write it). Readers are
// preferred: a reader never waits for a waiting writer, so a thread that holds
// the read lock may take it again. Any thread may call any operation; the
// lock takes part in no deadlock detection, and nothing is called under it
// but the set's own code and the visits.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "quorvex/platform/word_lock.hpp"

namespace quorvex {

// A reader-writer lock in one 32-bit word: the count of readers, or kWriter.
class SpinRwLock {
 public:
  void lock() noexcept {
    for (unsigned tries = 0;; ++tries) {
      std::uint32_t expected = 0;
      if (state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
      pause(tries);
    }
  }
  void unlock() noexcept { state_.store(0, std::memory_order_release); }
  // Guessed free at first, as WordRwLock's read lock is; a held word is
  // read, not exchanged, until it is let go.
  void lock_shared() noexcept {
    std::uint32_t seen = 0;
    for (unsigned tries = 0;; ++tries) {
      if (seen != kWriter &&
          state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      if (seen == kWriter) {
        pause(tries);
        seen = state_.load(std::memory_order_relaxed);
      }
    }
  }
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriter = ~std::uint32_t{0};

  // Holders keep the lock for one small operation: spin briefly, then give
  // the processor away.
  static void pause(unsigned tries) noexcept {
    if (tries < 16) {
      cpu_pause();
    } else {
      std::this_thread::yield();
    }
  }

  std::atomic<std::uint32_t> state_{0};
};

template <typename T>
class SmallSet {
  static_assert(std::is_trivially_copyable_v<T>, "entries are moved as bytes");

 public:
  // Entries kept in the plain array before the set becomes a hash table; a
  // membership test scans the array, which up to here costs less than
  // hashing.
  static constexpr std::size_t kArrayLimit = 16;

  SmallSet() = default;
  SmallSet(const SmallSet&) = delete;
  SmallSet& operator=(const SmallSet&) = delete;
  ~SmallSet() {
    if (is_table()) {
      delete table();
    } else {
      std::free(block_);
    }
  }

  // True when `value` was not in the set.
  bool insert(const T& value) {
    std::unique_lock guard(lock_);
    if (is_table()) return table()->insert(value).second;
    for (const T& entry : array()) {
      if (entry == value) return false;
    }
    if (size_ < kArrayLimit) {
      if (size_ == capacity_) grow(next_capacity(capacity_));
      array_data()[size_++] = value;
      return true;
    }
    auto table = std::make_unique<absl::flat_hash_set<T>>(array().begin(), array().end());
    table->insert(value);
    std::free(block_);
    set_block(table.release());
    capacity_ = kTable;
    size_ = 0;
    return true;
  }

  // True when `value` was in the set.
  bool remove(const T& value) {
    std::unique_lock guard(lock_);
    if (is_table()) return table()->erase(value) != 0;
    T* const entries = array_data();
    for (std::uint32_t i = 0; i < size_; ++i) {
      if (entries[i] == value) {
        entries[i] = entries[--size_];
        if (size_ == 0) {
          std::free(block_);
          set_block(nullptr);
          capacity_ = 0;
        }
        return true;
      }
    }
    return false;
  }

  bool contains(const T& value) const {
    std::shared_lock guard(lock_);
    if (is_table()) return table()->contains(value);
    for (const T& entry : array()) {
      if (entry == value) return true;
    }
    return false;
  }

  std::size_t size() const {
    std::shared_lock guard(lock_);
    return is_table() ? table()->size() : size_;
  }
  bool empty() const { return size() == 0; }

  // A snapshot of the entries, in no fixed order.
  std::vector<T> keys() const {
    std::shared_lock guard(lock_);
    if (is_table()) return std::vector<T>(table()->begin(), table()->end());
    return std::vector<T>(array().begin(), array().end());
  }

  // Starts loading the entries, for a walk that reads them soon. Takes no
  // lock: the block's address is read as it is at the moment (a writer
  // stores it atomically), and loading a block just given up is harmless.
  // A lock here would wait for the set's own line first, which a write
  // about to insert wants to overlap with other work.
  void prefetch() const noexcept { __builtin_prefetch(std::atomic_ref<void*>(block_).load(std::memory_order_relaxed)); }

  template <typename Visit>
  void for_each(Visit&& visit) const {
    std::shared_lock guard(lock_);
    visit_all(visit);
  }

  // visit(entry) -> std::expected<void, E> or void, on the calling thread in
  // the set's order; stops at, and returns, the first failure.
  template <typename Visit>
  auto parallel_walk(Visit&& visit) const {
    using R = std::invoke_result_t<Visit&, const T&>;
    std::shared_lock guard(lock_);
    if constexpr (std::is_void_v<R>) {
      visit_all(visit);
    } else {
      using Done = std::remove_cvref_t<R>;
      auto walk = [&](const auto& entries) -> Done {
        for (const T& entry : entries) {
          Done status = visit(entry);
          if (!status) return status;
        }
        return Done();
      };
      return is_table() ? walk(*table()) : walk(array());
    }
  }

 private:
  static constexpr auto kLimit = static_cast<std::uint32_t>(kArrayLimit);
  // capacity_ of a set that has become a hash table.
  static constexpr std::uint32_t kTable = ~std::uint32_t{0};

  bool is_table() const noexcept { return capacity_ == kTable; }

  // Grows by small steps, as most sets stay a handful of entries, to sizes
  // that fill the allocator's blocks: malloc hands out blocks of 16-byte
  // steps with one word of its own, so an array of an odd number of 8-byte
  // entries wastes nothing where an even one leaves a word unused.
  static std::uint32_t next_capacity(std::uint32_t capacity) noexcept {
    if constexpr (sizeof(T) == 8) {
      return capacity < 3 ? 3 : std::min(capacity + 2, kLimit);
    } else {
      return capacity < 4 ? capacity + 2 : std::min(capacity + capacity / 2, kLimit);
    }
  }
  T* array_data() const noexcept { return static_cast<T*>(block_); }
  absl::flat_hash_set<T>* table() const noexcept { return static_cast<absl::flat_hash_set<T>*>(block_); }
  std::span<T> array() const noexcept { return {array_data(), size_}; }
  // Under the write lock; atomic for prefetch, which reads it without one.
  void set_block(void* block) noexcept { std::atomic_ref<void*>(block_).store(block, std::memory_order_relaxed); }

  // Moves the array to one of `capacity` slots; throws std::bad_alloc and
  // leaves the set as it was when there is no room. A new block and a copy,
  // not realloc: realloc locks the malloc arena of the thread that made the
  // block (for a loaded store, mostly one thread), and that thread's own
  // allocations then wait for every other thread's growing sets. A new
  // block comes from this thread's arena, and a small freed one mostly goes
  // back without a lock.
  void grow(std::uint32_t capacity) {
    void* grown = std::malloc(capacity * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    if (size_ != 0) std::memcpy(grown, block_, size_ * sizeof(T));
    void* const given_up = block_;
    set_block(grown);
    capacity_ = capacity;
    std::free(given_up);
  }

  template <typename Visit>
  void visit_all(Visit& visit) const {
    if (is_table()) {
      for (const T& entry : *table()) visit(entry);
    } else {
      for (const T& entry : array()) visit(entry);
    }
  }

  // 24 bytes in all: the lock, the array's size and capacity, and either
  // the array (malloc'd, as the entries are plain bytes) or the table.
  mutable SpinRwLock lock_;
  std::uint32_t size_ = 0;      // entries in the array while not a table
  std::uint32_t capacity_ = 0;  // slots of the array, or kTable
  alignas(std::atomic_ref<void*>::required_alignment) mutable void* block_ = nullptr;
};

}  // namespace quorvex
