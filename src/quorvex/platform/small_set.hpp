#pragma once
// A concurrent set sized for the many small sets of a store, such as the
// edges at one node: a few entries sit in one plain array, and only a set
// that outgrows kArrayLimit moves to a hash table. An empty set allocates
// nothing; the whole object is 40 bytes.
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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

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
  void lock_shared() noexcept {
    for (unsigned tries = 0;; ++tries) {
      std::uint32_t seen = state_.load(std::memory_order_relaxed);
      if (seen != kWriter &&
          state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      pause(tries);
    }
  }
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriter = ~std::uint32_t{0};

  // Holders keep the lock for one small operation: spin briefly, then give
  // the processor away.
  static void pause(unsigned tries) noexcept {
    if (tries < 16) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }

  std::atomic<std::uint32_t> state_{0};
};

template <typename T>
class SmallSet {
 public:
  // Entries kept in the plain array before the set becomes a hash table; a
  // membership test scans the array, which up to here costs less than
  // hashing.
  static constexpr std::size_t kArrayLimit = 16;

  SmallSet() = default;
  SmallSet(const SmallSet&) = delete;
  SmallSet& operator=(const SmallSet&) = delete;

  // True when `value` was not in the set.
  bool insert(const T& value) {
    std::unique_lock guard(lock_);
    if (table_) return table_->insert(value).second;
    for (const T& entry : array_) {
      if (entry == value) return false;
    }
    if (array_.size() < kArrayLimit) {
      // Grows by small steps: most sets stay a handful of entries.
      if (array_.size() == array_.capacity()) array_.reserve(array_.size() < 4 ? array_.size() + 2 : array_.size() * 2);
      array_.push_back(value);
      return true;
    }
    auto table = std::make_unique<absl::flat_hash_set<T>>(array_.begin(), array_.end());
    table->insert(value);
    table_ = std::move(table);
    std::vector<T>().swap(array_);
    return true;
  }

  // True when `value` was in the set.
  bool remove(const T& value) {
    std::unique_lock guard(lock_);
    if (table_) return table_->erase(value) != 0;
    for (std::size_t i = 0; i < array_.size(); ++i) {
      if (array_[i] == value) {
        array_[i] = array_.back();
        array_.pop_back();
        if (array_.empty()) std::vector<T>().swap(array_);
        return true;
      }
    }
    return false;
  }

  bool contains(const T& value) const {
    std::shared_lock guard(lock_);
    if (table_) return table_->contains(value);
    for (const T& entry : array_) {
      if (entry == value) return true;
    }
    return false;
  }

  std::size_t size() const {
    std::shared_lock guard(lock_);
    return table_ ? table_->size() : array_.size();
  }
  bool empty() const { return size() == 0; }

  // A snapshot of the entries, in no fixed order.
  std::vector<T> keys() const {
    std::shared_lock guard(lock_);
    if (table_) return std::vector<T>(table_->begin(), table_->end());
    return array_;
  }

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
      return table_ ? walk(*table_) : walk(array_);
    }
  }

 private:
  template <typename Visit>
  void visit_all(Visit& visit) const {
    if (table_) {
      for (const T& entry : *table_) visit(entry);
    } else {
      for (const T& entry : array_) visit(entry);
    }
  }

  mutable SpinRwLock lock_;
  std::vector<T> array_;  // the entries while table_ is null
  std::unique_ptr<absl::flat_hash_set<T>> table_;
};

}  // namespace quorvex
