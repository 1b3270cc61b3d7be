#pragma once
// Sharded concurrent hash maps and sets.
//
// A map is split into a power-of-two number of shards; each shard is an
// Abseil Swiss table under its own reader-writer lock, on cache lines of its
// own. A key's shard is chosen from the top bits of the table's hash, which
// Abseil seeds per process, so iteration order differs between runs and
// nothing may depend on it.
//
// Locks: every operation takes exactly one shard lock at a time, and only for
// that operation, except the guards (find, find_mut), which keep their shard
// locked until they are dropped, and the walks (for_each, parallel_walk,
// parallel_collect), which keep a shard read-locked while that shard's
// entries are visited, nested parallel loops included. Shard locks take part
// in no deadlock detection. Any thread may call any operation.
//
// What callers may rely on: the shard lock prefers readers (see ShardLock),
// so a thread that holds a shard's read lock may take it again (for
// example from a nested walk or lookup) even while a writer waits; the writer
// waits until every reader has left. A thread must never ask for a write
// lock, or a read lock, of a shard whose write lock it holds: a guard from
// find_mut must be dropped before the same map is touched again.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/string_view.h>

#include "quorvex/platform/fault.hpp"
#include "quorvex/platform/parallel.hpp"
#include "quorvex/platform/word_lock.hpp"

namespace quorvex {

// The reader-writer lock of one shard (see the file comment for what it
// promises): a WordRwLock, usable with std::unique_lock and std::shared_lock.
// The writer's thread is noted beside the word: a thread asking again for a
// lock whose write lock it holds is a bug of the caller, reported as an
// internal fault instead of waiting forever.
//
// Shard locks take part in no deadlock detection. ThreadSanitizer sees the
// word's acquire and release operations, not a lock, so it keeps them out
// of its lock-order check too: that check does not know that a read lock of
// this kind never waits for a waiting writer, and would report orders such
// as "walk rows (read), insert into the result (write)" against "walk the
// result (read), read the filter (read)" that cannot deadlock.
class ShardLock {
 public:
  ShardLock() noexcept = default;
  ShardLock(const ShardLock&) = delete;
  ShardLock& operator=(const ShardLock&) = delete;

  void lock() {
    if (!word_.try_lock()) {
      refuse_own_writer();
      word_.lock();
    }
    owner_.store(self(), std::memory_order_relaxed);
  }
  bool try_lock() noexcept {
    if (!word_.try_lock()) return false;
    owner_.store(self(), std::memory_order_relaxed);
    return true;
  }
  void unlock() noexcept {
    owner_.store(0, std::memory_order_relaxed);
    word_.unlock();
  }

  void lock_shared() {
    if (!word_.try_lock_shared()) {
      refuse_own_writer();
      word_.lock_shared();
    }
  }
  bool try_lock_shared() noexcept { return word_.try_lock_shared(); }
  void unlock_shared() noexcept { word_.unlock_shared(); }

 private:
  // A value unique to the calling thread while it runs, never 0. In static
  // TLS: every write lock reads it, and a module loaded at run time reaches
  // its other thread_locals through a call.
  static std::uintptr_t self() noexcept {
    static thread_local const char tag __attribute__((tls_model("initial-exec"))) = 0;
    return reinterpret_cast<std::uintptr_t>(&tag);
  }
  // Only the writer itself stores its mark, and clears it before releasing:
  // reading our own mark means this thread holds the write lock.
  void refuse_own_writer() const {
    if (owner_.load(std::memory_order_relaxed) == self()) {
      internal_fault("shard lock taken again by the thread that holds it for writing");
    }
  }

  WordRwLock word_;
  std::atomic<std::uintptr_t> owner_{0};  // the writer's self(), 0 when none
};

namespace sharded_detail {

inline constexpr std::size_t kCacheLine = 64;

// Lookups of std::string keys take a std::string_view; Debian's Abseil has
// its own string_view type, which the tables' transparent hash takes.
template <typename K>
struct KeyArg {
  using type = const K&;
  static const K& table_key(const K& key) noexcept { return key; }
};
template <>
struct KeyArg<std::string> {
  using type = std::string_view;
  static absl::string_view table_key(std::string_view key) noexcept { return {key.data(), key.size()}; }
};

// A shard lock that a guard holds, read-locked or write-locked, until it is
// released or dropped; moving it hands the lock over.
template <bool kWrite>
class ShardHold {
 public:
  ShardHold() noexcept = default;  // holds nothing
  explicit ShardHold(ShardLock* locked) noexcept : lock_(locked) {}
  ShardHold(ShardHold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ShardHold& operator=(ShardHold&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ShardHold(const ShardHold&) = delete;
  ShardHold& operator=(const ShardHold&) = delete;
  ~ShardHold() { release(); }

  explicit operator bool() const noexcept { return lock_ != nullptr; }
  void release() noexcept {
    if (lock_ == nullptr) return;
    ShardLock* const lock = std::exchange(lock_, nullptr);
    if constexpr (kWrite) {
      lock->unlock();
    } else {
      lock->unlock_shared();
    }
  }

 private:
  ShardLock* lock_ = nullptr;
};

// Access to the value of one entry of a map: its shard stays locked until
// the guard is dropped or released, read-locked for a read guard and
// write-locked for a write guard, through which the value may change.
template <bool kWrite, typename Value>
class ValueGuard {
 public:
  ValueGuard() noexcept = default;  // empty: no entry, nothing locked
  // Takes over `locked`, held as kWrite says, which guards `value`.
  ValueGuard(ShardLock* locked, Value* value) noexcept : hold_(locked), value_(value) {}

  // False for the empty guard of a key that was absent.
  explicit operator bool() const noexcept { return static_cast<bool>(hold_); }
  bool has_value() const noexcept { return static_cast<bool>(hold_); }
  Value& value() const noexcept { return *value_; }
  Value& operator*() const noexcept { return *value_; }
  Value* operator->() const noexcept { return value_; }
  // Unlocks early and empties the guard.
  void release() noexcept { hold_.release(); }

 private:
  ShardHold<kWrite> hold_;
  Value* value_ = nullptr;
};

// The shards of one map or set, and the walks that both share. `Table` is an
// Abseil flat table; its entries are visited as Table::value_type.
template <typename Table>
class Shards {
 public:
  struct alignas(kCacheLine) Shard {
    mutable ShardLock lock;
    Table table;
  };

  // `hash` and `equal` are given to every shard's table; the shard of a key
  // is chosen by the same hash.
  explicit Shards(std::size_t shard_count, typename Table::hasher hash = {}, typename Table::key_equal equal = {})
      : count_(std::bit_ceil(std::max<std::size_t>(shard_count, 1))),
        shift_(64 - static_cast<unsigned>(std::countr_zero(count_))),
        shards_(std::make_unique<Shard[]>(count_)),
        hash_(hash) {
    for (std::size_t i = 0; i < count_; ++i) shards_[i].table = Table(0, hash, equal);
  }

  std::size_t count() const noexcept { return count_; }

  template <typename Key>
  Shard& shard_for(const Key& key) const {
    return shards_[index_for(key)];
  }
  // The index of shard_for(key), in [0, count()).
  template <typename Key>
  std::size_t index_for(const Key& key) const {
    return index_for_hash(hash_(key));
  }
  // The same for a key whose hash the caller has taken already.
  std::size_t index_for_hash(std::size_t key_hash) const noexcept {
    // The table itself probes with the low bits; take the shard from the top.
    return count_ == 1 ? 0 : static_cast<std::size_t>(static_cast<std::uint64_t>(key_hash) >> shift_);
  }
  Shard& shard_at(std::size_t index) const noexcept { return shards_[index]; }

  std::size_t size() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      const std::shared_lock lock(shards_[i].lock);
      total += shards_[i].table.size();
    }
    return total;
  }

  void clear() {
    for (std::size_t i = 0; i < count_; ++i) {
      Table dropped(0, shards_[i].table.hash_function(), shards_[i].table.key_eq());
      {
        const std::unique_lock lock(shards_[i].lock);
        dropped.swap(shards_[i].table);
      }
    }
  }

  // Read-locks every shard, in order, until unlock_all_shared.
  void lock_all_shared() const {
    for (std::size_t i = 0; i < count_; ++i) shards_[i].lock.lock_shared();
  }
  void unlock_all_shared() const noexcept {
    for (std::size_t i = 0; i < count_; ++i) shards_[i].lock.unlock_shared();
  }

  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t i = 0; i < count_; ++i) {
      const std::shared_lock lock(shards_[i].lock);
      for (const auto& entry : shards_[i].table) visit(entry);
    }
  }

  // The shards that hold entries now, with their sizes then: parallel walks
  // hand out only these, which keeps walks of small maps from paying for
  // empty shards.
  struct Occupied {
    std::size_t shard;
    std::size_t size;
  };
  std::vector<Occupied> occupied() const {
    std::vector<Occupied> found;
    for (std::size_t i = 0; i < count_; ++i) {
      const std::shared_lock lock(shards_[i].lock);
      if (!shards_[i].table.empty()) found.push_back({i, shards_[i].table.size()});
    }
    return found;
  }
  // While one lives, the walk of `shards` runs on the calling thread if it
  // is too small to be worth the pool (kEntriesWalkedHere).
  class HereIfFew {
   public:
    explicit HereIfFew(const std::vector<Occupied>& shards) {
      std::size_t entries = 0;
      for (const Occupied& shard : shards) entries += shard.size;
      if (entries <= kEntriesWalkedHere) here_.emplace();
    }

   private:
    std::optional<RunHere> here_;
  };

  // visit(entry) -> std::expected<void, E> or void, shard by shard on the pool.
  template <typename Visit>
  auto parallel_walk(Visit&& visit) const {
    using Entry = typename Table::value_type;
    using R = std::invoke_result_t<Visit&, const Entry&>;
    if (count_ == 1) {
      // One shard is one item: walked here, as the pool would run it.
      const std::shared_lock lock(shards_[0].lock);
      if constexpr (std::is_void_v<R>) {
        for (const auto& entry : shards_[0].table) visit(entry);
        return;
      } else {
        for (const auto& entry : shards_[0].table) {
          std::remove_cvref_t<R> status = visit(entry);
          if (!status) return status;
        }
        return std::remove_cvref_t<R>();
      }
    }
    const std::vector<Occupied> shards = occupied();
    const HereIfFew here(shards);
    return parallel_detail::walk_parts<Entry>(shards.size(), each_in(shards), visit);
  }

  // As parallel_walk, with near(entry) called kNear entries and far(entry)
  // kFar entries (kFar > kNear) before visit(entry), on the same thread under
  // the same shard lock: a walk whose entries point elsewhere prefetches
  // what they point to, so that the misses of many entries overlap. A near
  // that returns bool screens the entries: one it returns false for is not
  // visited. `visit` may also be a maker of visitors, one per shard.
  template <std::size_t kFar, std::size_t kNear, typename Far, typename Near, typename Visit>
  auto parallel_walk_ahead(Far&& far, Near&& near, Visit&& visit) const {
    static_assert(kFar > kNear && kNear > 0);
    using Entry = typename Table::value_type;
    constexpr bool kScreens = std::is_same_v<std::invoke_result_t<Near&, const Entry&>, bool>;
    const std::vector<Occupied> shards = occupied();
    const HereIfFew here(shards);
    const auto each = [this, &shards, &far, &near](std::size_t part, auto&& step) {
      const Shard& shard = shards_[shards[part].shard];
      const std::shared_lock lock(shard.lock);
      // One pass of the table's iterator: the entries met and not yet
      // visited wait in a ring, entry i at i % kFar (stepping through a
      // table costs more than the few loads of a step, so it is done once
      // per entry, not once per stage).
      std::array<const Entry*, kFar> ring;
      std::array<bool, kFar> passed;
      const auto near_at = [&](std::size_t i) {
        if constexpr (kScreens) {
          passed[i % kFar] = near(*ring[i % kFar]);
        } else {
          near(*ring[i % kFar]);
        }
      };
      const auto step_at = [&](std::size_t i) {
        if constexpr (kScreens) {
          if (!passed[i % kFar]) return true;
        }
        return static_cast<bool>(step(*ring[i % kFar]));
      };
      std::size_t met = 0;
      for (const auto& entry : shard.table) {
        far(entry);
        // Entry `met - kFar` leaves the ring before this one takes its place.
        if (met >= kFar && !step_at(met - kFar)) return;
        ring[met % kFar] = &entry;
        if (met >= kFar - kNear) near_at(met - (kFar - kNear));
        ++met;
      }
      // The last entries: near for those it has not reached, then the visits.
      for (std::size_t i = met > kFar - kNear ? met - (kFar - kNear) : 0; i < met; ++i) near_at(i);
      for (std::size_t i = met > kFar ? met - kFar : 0; i < met; ++i) {
        if (!step_at(i)) return;
      }
    };
    // A visit that takes no entry makes a visitor per shard, which may hold
    // entries back (see walk_parts_held).
    if constexpr (std::is_invocable_v<Visit&>) {
      return parallel_detail::walk_parts_held<Entry>(shards.size(), each, visit);
    } else {
      return parallel_detail::walk_parts<Entry>(shards.size(), each, visit);
    }
  }

  // fn(entry) -> T or std::expected<T, E>; the values in shard order, each
  // shard in its table's order. A failure: the first one recorded in time.
  template <typename Fn>
  auto parallel_collect(Fn&& fn) const {
    const std::vector<Occupied> shards = occupied();
    const HereIfFew here(shards);
    return parallel_detail::collect_parts<typename Table::value_type>(
        shards.size(), each_in(shards), [&](std::size_t part) { return shards[part].size; }, fn);
  }

 private:
  // Steps through one occupied shard under its read lock (see walk_parts).
  auto each_in(const std::vector<Occupied>& shards) const {
    return [this, &shards](std::size_t part, auto&& step) {
      const Shard& shard = shards_[shards[part].shard];
      const std::shared_lock lock(shard.lock);
      for (const auto& entry : shard.table) {
        if (!step(entry)) return;
      }
    };
  }

  std::size_t count_;
  unsigned shift_;
  std::unique_ptr<Shard[]> shards_;
  typename Table::hasher hash_;
};

}  // namespace sharded_detail

// A concurrent map from K to V (see the file comment for the locking rules).
template <typename K, typename V>
class ShardedMap {
  using Table = absl::flat_hash_map<K, V>;
  using Core = sharded_detail::Shards<Table>;
  using Shard = typename Core::Shard;
  using Keys = sharded_detail::KeyArg<K>;

 public:
  using key_type = K;
  using mapped_type = V;
  // What lookups take: the key, or a std::string_view for text keys.
  using Lookup = typename Keys::type;

  // Access to one entry (see ValueGuard), which also names the entry's key.
  template <bool kWrite>
  class Guard : public sharded_detail::ValueGuard<kWrite, std::conditional_t<kWrite, V, const V>> {
    using Base = sharded_detail::ValueGuard<kWrite, std::conditional_t<kWrite, V, const V>>;

   public:
    Guard() noexcept = default;  // empty: no entry, nothing locked
    const K& key() const noexcept { return *key_; }

   private:
    friend class ShardedMap;
    template <typename Entry>
    Guard(ShardLock* lock, Entry* entry) noexcept : Base(lock, &entry->second), key_(&entry->first) {}
    const K* key_ = nullptr;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  explicit ShardedMap(std::size_t shard_count = default_shard_count()) : core_(shard_count) {}
  ShardedMap(ShardedMap&&) noexcept = default;
  ShardedMap& operator=(ShardedMap&&) noexcept = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::size_t shard_count() const noexcept { return core_.count(); }

  // The entry of `key`, read-locked until the guard is dropped; an empty
  // guard when `key` is absent.
  ReadGuard find(Lookup key) const {
    const auto table_key = Keys::table_key(key);
    Shard& shard = core_.shard_for(table_key);
    std::shared_lock lock(shard.lock);
    const auto it = shard.table.find(table_key);
    if (it == shard.table.end()) return ReadGuard();
    return ReadGuard(lock.release(), &*it);
  }

  // The entry of `key`, write-locked until the guard is dropped; an empty
  // guard when `key` is absent.
  WriteGuard find_mut(Lookup key) {
    const auto table_key = Keys::table_key(key);
    Shard& shard = core_.shard_for(table_key);
    std::unique_lock lock(shard.lock);
    const auto it = shard.table.find(table_key);
    if (it == shard.table.end()) return WriteGuard();
    return WriteGuard(lock.release(), &*it);
  }

  // A copy of the value of `key`.
  std::optional<V> get(Lookup key) const {
    const auto table_key = Keys::table_key(key);
    const Shard& shard = core_.shard_for(table_key);
    const std::shared_lock lock(shard.lock);
    const auto it = shard.table.find(table_key);
    if (it == shard.table.end()) return std::nullopt;
    return it->second;
  }

  bool contains(Lookup key) const {
    const auto table_key = Keys::table_key(key);
    const Shard& shard = core_.shard_for(table_key);
    const std::shared_lock lock(shard.lock);
    return shard.table.contains(table_key);
  }

  // Inserts or replaces; returns the value replaced.
  std::optional<V> insert(K key, V value) {
    Shard& shard = core_.shard_for(key);
    const std::unique_lock lock(shard.lock);
    auto [it, inserted] = shard.table.try_emplace(std::move(key), std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> replaced(std::move(it->second));
    it->second = std::move(value);
    return replaced;
  }

  // Inserts only when `key` is absent, as one step; true when it inserted.
  // Otherwise `value` is dropped.
  bool try_insert(K key, V value) {
    Shard& shard = core_.shard_for(key);
    const std::unique_lock lock(shard.lock);
    return shard.table.try_emplace(std::move(key), std::move(value)).second;
  }

  // As try_insert, but the value is made by make() only when `key` is absent,
  // with the shard write-locked: make() must not touch this map.
  template <typename Make>
  bool try_insert_with(K key, Make&& make) {
    Shard& shard = core_.shard_for(key);
    const std::unique_lock lock(shard.lock);
    if (shard.table.contains(key)) return false;
    shard.table.emplace(std::move(key), make());
    return true;
  }

  // Takes the entry of `key` out.
  std::optional<std::pair<K, V>> remove(Lookup key) {
    const auto table_key = Keys::table_key(key);
    Shard& shard = core_.shard_for(table_key);
    typename Table::node_type node;
    {
      const std::unique_lock lock(shard.lock);
      const auto it = shard.table.find(table_key);
      if (it == shard.table.end()) return std::nullopt;
      node = shard.table.extract(it);
    }
    return std::pair<K, V>(std::move(node.key()), std::move(node.mapped()));
  }

  // The sum of the shards' sizes, each read under its lock in turn.
  std::size_t size() const { return core_.size(); }
  bool empty() const { return size() == 0; }
  void clear() { core_.clear(); }

  // fn(key, value) for every entry, shard by shard on the calling thread.
  template <typename F>
  void for_each(F&& fn) const {
    core_.for_each([&](const auto& entry) { fn(entry.first, entry.second); });
  }

  // fn(key, value) -> std::expected<void, E> (or void) for every entry: whole
  // shards go to pool threads, each shard read-locked while its entries are
  // visited. After the first failure no entry is visited; the failure
  // returned is the earliest in shard order among those that occurred.
  template <typename F>
  auto parallel_walk(F&& fn) const {
    return core_.parallel_walk([&](const auto& entry) { return fn(entry.first, entry.second); });
  }

  // fn(key, value) -> T, or -> std::expected<T, E>, for every entry in
  // parallel; the values in shard order, each shard in its table's order. A
  // failure stops the collection; the one returned is the first recorded in
  // time.
  template <typename F>
  auto parallel_collect(F&& fn) const {
    return core_.parallel_collect([&](const auto& entry) { return fn(entry.first, entry.second); });
  }

  // Every key, collected in parallel (a snapshot, in shard order).
  std::vector<K> keys() const {
    return parallel_collect([](const K& key, const V&) { return key; });
  }

 private:
  Core core_;
};

// A concurrent set of K, with the locking rules of ShardedMap.
template <typename K>
class ShardedSet {
  using Table = absl::flat_hash_set<K>;
  using Core = sharded_detail::Shards<Table>;
  using Shard = typename Core::Shard;
  using Keys = sharded_detail::KeyArg<K>;

 public:
  using key_type = K;
  using Lookup = typename Keys::type;

  explicit ShardedSet(std::size_t shard_count = default_shard_count()) : core_(shard_count) {}
  ShardedSet(ShardedSet&&) noexcept = default;
  ShardedSet& operator=(ShardedSet&&) noexcept = default;
  ShardedSet(const ShardedSet&) = delete;
  ShardedSet& operator=(const ShardedSet&) = delete;

  std::size_t shard_count() const noexcept { return core_.count(); }

  // True when `key` was absent and is now in the set.
  bool insert(K key) {
    Shard& shard = core_.shard_for(key);
    const std::unique_lock lock(shard.lock);
    return shard.table.insert(std::move(key)).second;
  }

  bool contains(Lookup key) const {
    const auto table_key = Keys::table_key(key);
    const Shard& shard = core_.shard_for(table_key);
    const std::shared_lock lock(shard.lock);
    return shard.table.contains(table_key);
  }

  // True when `key` was in the set and is now taken out.
  bool remove(Lookup key) {
    const auto table_key = Keys::table_key(key);
    Shard& shard = core_.shard_for(table_key);
    const std::unique_lock lock(shard.lock);
    return shard.table.erase(table_key) == 1;
  }

  std::size_t size() const { return core_.size(); }
  bool empty() const { return size() == 0; }
  void clear() { core_.clear(); }

  // fn(key) for every key, shard by shard on the calling thread.
  template <typename F>
  void for_each(F&& fn) const {
    core_.for_each([&](const K& key) { fn(key); });
  }

  // As ShardedMap::parallel_walk, with fn(key).
  template <typename F>
  auto parallel_walk(F&& fn) const {
    return core_.parallel_walk([&](const K& key) { return fn(key); });
  }

  // As ShardedMap::parallel_collect, with fn(key).
  template <typename F>
  auto parallel_collect(F&& fn) const {
    return core_.parallel_collect([&](const K& key) { return fn(key); });
  }

  // Every key, collected in parallel (a snapshot, in shard order).
  std::vector<K> keys() const {
    return parallel_collect([](const K& key) { return key; });
  }

 private:
  Core core_;
};

}  // namespace quorvex
