#pragma once
// Dense ids for the Uids of one store, and concurrent maps keyed by them.
//
// Every Uid a store keys a map by is interned once into a UidTable, which
// hands out consecutive 32-bit ids and keeps each Uid once, in an
// append-only array that is read without a lock. An InternedMap holds a
// 4-byte id (an EdgeUid: 8 bytes, the ids of its ends) where a ShardedMap
// would hold the 32- or 64-byte key, and answers lookups by the Uid itself:
// its hash is the Uid's, and a probe compares the Uid with the array's copy,
// so a lookup needs no interning and costs what a ShardedMap's does. Only
// insertion interns. A Uid this thread interned or read out of the store
// lately is looked up by its id (UidTable keeps a few per thread): probes
// then compare ids and read no Uid of the array, which at large tables is a
// cache miss per lookup. Ids are never given back; Uids of a store (types,
// nodes, the ends of edges) are never taken out of its type index either.
//
// Locks: the table's shards are ShardLocks (platform/sharded_map.hpp) held
// for one interning; an InternedMap follows the rules of ShardedMap. Any
// thread may call anything. An id read from a map was written to the array
// before its interning released its shard lock and before the id was stored
// anywhere, so whoever reads the id can read its Uid.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include "quorvex/platform/sharded_map.hpp"
#include "quorvex/utils/uid.hpp"

namespace quorvex {

class UidTable;

namespace interned_detail {

// The bytes are a SHA-256 digest: eight of them, mixed with the per-process
// seed, hash as well as all 32.
inline std::size_t hash_uid(const Uid& uid) noexcept {
  std::uint64_t prefix;
  std::memcpy(&prefix, uid.bytes.data(), sizeof prefix);
  return absl::Hash<std::uint64_t>{}(prefix);
}
inline std::size_t hash_edge(const Uid& start, const Uid& end) noexcept {
  std::uint64_t prefixes[2];
  std::memcpy(&prefixes[0], start.bytes.data(), sizeof(std::uint64_t));
  std::memcpy(&prefixes[1], end.bytes.data(), sizeof(std::uint64_t));
  return absl::Hash<std::pair<std::uint64_t, std::uint64_t>>{}({prefixes[0], prefixes[1]});
}

// A key that a table's prefetch is asked for by: hashed as the key, with
// an empty asm statement. GCC 12's mod/ref analysis takes a function that
// only prefetches for one without effects and drops the calls to it that it
// did not inline (abseil's prefetch, and so every prefetch of a lookup);
// the statement is an effect it cannot see through.
template <typename K>
struct AheadKey {
  const K* key;
};
template <typename Hash, typename K>
std::size_t hash_ahead(const Hash& hash, const AheadKey<K>& ahead) noexcept {
  asm volatile("");
  return hash(*ahead.key);
}
template <typename Table, typename K>
void prefetch_lookup(const Table& table, const K& key) {
  table.prefetch(AheadKey<K>{&key});
}

// The tables keep ids, hashed by what the id names (a Uid, a name), which
// lies anywhere in memory: a large table that grows itself rehashes entry
// after entry, each waiting first for its key's bytes, then for its new
// slot. grow_ahead moves the entries itself one insertion before the table
// would (to the capacity the table would take), with the keys' bytes asked
// for kKeys entries ahead and their new slots kSlots ahead. The caller
// holds the table's write lock and inserts a key the table lacks next.
// `prefetch_key(id)` starts loading what hashing `id` reads; the table's
// hash takes AheadKey of an id (see prefetch_lookup).
inline constexpr std::size_t kGrowAheadFrom = 4095;
template <typename Table>
bool due_to_grow(const Table& table) noexcept {
  const std::size_t capacity = table.capacity();
  return capacity >= kGrowAheadFrom && table.size() >= capacity - capacity / 8;
}
template <typename Table, typename PrefetchKey>
void grow_ahead(Table& table, PrefetchKey&& prefetch_key) {
  constexpr std::size_t kKeys = 16;
  constexpr std::size_t kSlots = 6;
  auto key_of = [](const auto& entry) -> const auto& {
    if constexpr (requires { entry.first; }) {
      return entry.first;
    } else {
      return entry;
    }
  };
  Table grown(0, table.hash_function(), table.key_eq(), table.get_allocator());
  grown.reserve(table.size() + 1);
  const auto end = table.end();
  auto keys = table.begin();
  auto slots = table.begin();
  for (std::size_t i = 0; i < kKeys && keys != end; ++i, ++keys) prefetch_key(key_of(*keys));
  for (std::size_t i = 0; i < kSlots && slots != end; ++i, ++slots) prefetch_lookup(grown, key_of(*slots));
  for (auto it = table.begin(); it != end; ++it) {
    if (keys != end) {
      prefetch_key(key_of(*keys));
      ++keys;
    }
    if (slots != end) {
      prefetch_lookup(grown, key_of(*slots));
      ++slots;
    }
    grown.insert(std::move(*it));
  }
  table.swap(grown);
}

// An append-only array of trivially copyable slots indexed by 32-bit ids
// and read without a lock. Segment s holds 2^(kFirstBits + s) slots from
// 2^kFirstBits * (2^s - 1) on: small stores allocate little, and no slot
// ever moves. Slots start zeroed; a segment is allocated by the first writer
// that needs it (calloc: the pages of a large one are only paid for once ids
// reach them). Each slot has one writer, before its id is published.
template <typename T, unsigned kFirstBits>
class SegmentedSlots {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SegmentedSlots() = default;
  ~SegmentedSlots() {
    for (auto& segment : segments_) std::free(segment.load(std::memory_order_relaxed));
  }
  SegmentedSlots(const SegmentedSlots&) = delete;
  SegmentedSlots& operator=(const SegmentedSlots&) = delete;

  // The slot of a published id.
  const T& operator[](std::uint32_t id) const noexcept {
    const unsigned segment = segment_of(id);
    return segments_[segment].load(std::memory_order_acquire)[id - segment_base(segment)];
  }

  // The slot of `id` for its writer; throws std::bad_alloc when its segment
  // cannot be allocated.
  T& slot(std::uint32_t id) {
    const unsigned segment = segment_of(id);
    T* slots = segments_[segment].load(std::memory_order_acquire);
    if (slots == nullptr) {
      // Whoever gets here first for a segment puts it in; the others drop theirs.
      auto* fresh = static_cast<T*>(std::calloc(segment_size(segment), sizeof(T)));
      if (fresh == nullptr) throw std::bad_alloc();
      if (segments_[segment].compare_exchange_strong(slots, fresh, std::memory_order_acq_rel,
                                                     std::memory_order_acquire)) {
        slots = fresh;
      } else {
        std::free(fresh);
      }
    }
    return slots[id - segment_base(segment)];
  }

  // fn(slot) for the slots of ids below `count` whose segment exists; only
  // while no one writes.
  template <typename F>
  void for_each_below(std::uint64_t count, F&& fn) const {
    for (unsigned segment = 0; segment < kSegments; ++segment) {
      const T* slots = segments_[segment].load(std::memory_order_relaxed);
      if (slots == nullptr) continue;
      for (std::uint64_t i = 0; i < segment_size(segment) && segment_base(segment) + i < count; ++i) fn(slots[i]);
    }
  }

 private:
  static constexpr unsigned kSegments = 32 - kFirstBits;
  static unsigned segment_of(std::uint32_t id) noexcept {
    return static_cast<unsigned>(std::bit_width((static_cast<std::uint64_t>(id) >> kFirstBits) + 1)) - 1;
  }
  static std::uint64_t segment_base(unsigned segment) noexcept {
    return (std::uint64_t{1} << kFirstBits) * ((std::uint64_t{1} << segment) - 1);
  }
  static std::uint64_t segment_size(unsigned segment) noexcept { return std::uint64_t{1} << (kFirstBits + segment); }

  std::array<std::atomic<T*>, kSegments> segments_{};
};

// Each thread remembers the ids it was given lately, per table: a store
// operation interns the same few Uids (a node, its rows, an edge's ends)
// several times in a row, and a hit costs a compare where the table costs a
// shard lock and a probe. An id never changes while its table lives, and a
// table's serial is never reused, so an entry is never wrong, only stale.
struct CachedId {
  std::uint64_t table = 0;
  Uid uid;
  std::uint32_t id = 0;
};
inline constexpr std::size_t kCachedIds = 64;
using IdCache = std::array<CachedId, kCachedIds>;

// The cache is on the heap, reached through one word of static TLS: a
// thread_local of a module loaded at run time is reached through a call to
// __tls_get_addr on every access, and the cache is read many times per
// store operation (inline, for the same reason). Null until the thread's
// first lookup, and again once the thread has freed it on exit.
extern constinit thread_local IdCache* tls_id_cache __attribute__((tls_model("initial-exec")));
// Makes the calling thread's cache; null when it cannot (see interned_map.cpp).
[[gnu::cold, gnu::noinline]] IdCache* new_id_cache() noexcept;

// The slot `uid` would be kept in; null when the thread has no cache.
inline CachedId* cache_slot(const Uid& uid) noexcept {
  IdCache* cache = tls_id_cache;
  if (cache == nullptr) [[unlikely]] {
    cache = new_id_cache();
    if (cache == nullptr) return nullptr;
  }
  // The bytes are a digest: any of them picks a slot evenly.
  return &(*cache)[uid.bytes[8] % kCachedIds];
}

}  // namespace interned_detail

// The names of a store's types and basic terms under 32-bit ids, with the
// same locking as UidTable. A basic term's name is kept once for all the
// entries that name it (every edge's term names a constant); a variable's
// name belongs to its one type entry and is kept for that entry alone.
class NameTable {
 public:
  NameTable();
  ~NameTable();
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  std::uint32_t intern(std::string_view name);
  // `name` under an id of its own, shared with nothing and found by no
  // lookup: a new id's slot, with no probe of the shared names (a store
  // names a new variable type for every new node, and no two variable
  // types share a name).
  std::uint32_t keep(std::string_view name);
  // Interns `name` and keeps it among the few names intern compares before
  // any lookup. Only while no other thread uses the table: a store pins its
  // first constants' names as it is built, since every edge's term names one.
  void pin(std::string_view name);
  const std::string& name(std::uint32_t id) const noexcept {
    return *std::launder(reinterpret_cast<const std::string*>(names_[id].bytes));
  }
  // Starts loading where the name of `id` is kept.
  void prefetch(std::uint32_t id) const noexcept { __builtin_prefetch(&names_[id]); }
  // The number of ids handed out.
  std::size_t size() const noexcept { return next_.load(std::memory_order_relaxed); }

 private:
  static std::size_t hash(std::string_view name) noexcept {
    return absl::Hash<absl::string_view>{}(absl::string_view(name.data(), name.size()));
  }
  std::uint32_t intern_new(std::string_view name, std::size_t name_hash);
  // A new id with `name` in its slot (made by the caller, so that a failed
  // allocation takes no id).
  std::uint32_t place(std::string name);
  // The next id, whose slot exists before the id is taken: a failed
  // allocation throws with nothing taken.
  std::uint32_t take_id();

  struct IdHash {
    using is_transparent = void;
    const NameTable* table;
    std::size_t operator()(std::uint32_t id) const noexcept { return hash(table->name(id)); }
    std::size_t operator()(std::string_view name) const noexcept { return hash(name); }
    std::size_t operator()(const interned_detail::AheadKey<std::uint32_t>& ahead) const noexcept {
      return interned_detail::hash_ahead(*this, ahead);
    }
  };
  struct IdEq {
    using is_transparent = void;
    const NameTable* table;
    bool operator()(std::uint32_t a, std::uint32_t b) const noexcept { return a == b; }
    bool operator()(std::uint32_t a, std::string_view b) const noexcept { return table->name(a) == b; }
    bool operator()(std::string_view a, std::uint32_t b) const noexcept { return a == table->name(b); }
  };
  using Table = absl::flat_hash_set<std::uint32_t, IdHash, IdEq>;

  // Each slot holds its name, made in place before the id is published: a
  // store names its types by the hundred thousand, and a name in its slot
  // costs neither a pointer nor a block of its own.
  struct NameSlot {
    alignas(std::string) unsigned char bytes[sizeof(std::string)];
  };
  interned_detail::SegmentedSlots<NameSlot, 6> names_;
  // Taken for every new name, from any thread: on a line of its own, so
  // that the fields every lookup reads (the shards, the pinned names) are
  // not fetched back from the last thread that took one.
  alignas(sharded_detail::kCacheLine) std::atomic<std::uint32_t> next_{0};
  alignas(sharded_detail::kCacheLine) sharded_detail::Shards<Table> ids_;
  // Written only by pin; each view reads the name kept in its slot.
  static constexpr std::size_t kPinned = 4;
  std::array<std::pair<std::string_view, std::uint32_t>, kPinned> pinned_{};
  std::size_t pinned_count_ = 0;
};

class UidTable {
 public:
  UidTable();
  ~UidTable();
  UidTable(const UidTable&) = delete;
  UidTable& operator=(const UidTable&) = delete;

  // The id of `uid`, given it now if it has none. Inline as far as the
  // thread's recent ids: most internings are of a Uid just met.
  std::uint32_t intern(const Uid& uid) {
    if (const auto id = cached(uid)) return *id;
    return intern_uncached(uid);
  }
  // The same for a Uid that most likely has none yet (a type its index was
  // just found not to hold): the shard is write-locked and probed once,
  // without a read-locked lookup first.
  std::uint32_t intern_new(const Uid& uid);
  // The id of `uid`, if it has one.
  std::optional<std::uint32_t> find(const Uid& uid) const;
  // Starts loading where intern and find look `uid` up.
  void prefetch_id(const Uid& uid) const {
    const auto& shard = ids_.shard_for(uid);
    const std::shared_lock lock(shard.lock);
    interned_detail::prefetch_lookup(shard.table, uid);
  }
  // The number of ids handed out.
  std::size_t size() const noexcept { return next_.load(std::memory_order_relaxed); }
  // The names of the store's types and basic terms (see NameTable).
  NameTable& names() noexcept { return names_; }
  const NameTable& names() const noexcept { return names_; }

  // The Uid of an id this table handed out.
  const Uid& uid(std::uint32_t id) const noexcept { return uids_[id]; }
  // Starts loading the Uid of `id`. Its slot is aligned to 16 bytes only
  // (a large segment is mapped whole, 16 bytes into its page), so half of
  // the Uids straddle two lines: both ends are asked for.
  void prefetch(std::uint32_t id) const noexcept {
    const auto* bytes = reinterpret_cast<const char*>(&uids_[id]);
    __builtin_prefetch(bytes);
    __builtin_prefetch(bytes + sizeof(Uid) - 1);
  }
  // The same, kept among this thread's recent ids: a Uid read out of the
  // store is mostly looked up next.
  const Uid& recalled_uid(std::uint32_t id) const noexcept {
    const Uid& uid = uids_[id];
    remember(uid, id);
    return uid;
  }

 private:
  struct IdHash {
    using is_transparent = void;
    const UidTable* table;
    std::size_t operator()(std::uint32_t id) const noexcept { return interned_detail::hash_uid(table->uid(id)); }
    std::size_t operator()(const Uid& uid) const noexcept { return interned_detail::hash_uid(uid); }
    std::size_t operator()(const interned_detail::AheadKey<Uid>& ahead) const noexcept {
      return interned_detail::hash_ahead(*this, ahead);
    }
    std::size_t operator()(const interned_detail::AheadKey<std::uint32_t>& ahead) const noexcept {
      return interned_detail::hash_ahead(*this, ahead);
    }
  };
  struct IdEq {
    using is_transparent = void;
    const UidTable* table;
    bool operator()(std::uint32_t a, std::uint32_t b) const noexcept { return a == b; }
    bool operator()(std::uint32_t a, const Uid& b) const noexcept { return table->uid(a) == b; }
    bool operator()(const Uid& a, std::uint32_t b) const noexcept { return a == table->uid(b); }
  };
  using Table = absl::flat_hash_set<std::uint32_t, IdHash, IdEq>;

  // The id of `uid` if this thread met it lately in this table (see
  // interned_detail::IdCache).
  std::optional<std::uint32_t> cached(const Uid& uid) const noexcept {
    const interned_detail::CachedId* slot = interned_detail::cache_slot(uid);
    if (slot != nullptr && slot->table == serial_ && slot->uid == uid) return slot->id;
    return std::nullopt;
  }
  // intern for a Uid the thread's recent ids lack.
  std::uint32_t intern_uncached(const Uid& uid);
  void remember(const Uid& uid, std::uint32_t id) const noexcept {
    if (interned_detail::CachedId* slot = interned_detail::cache_slot(uid)) {
      *slot = interned_detail::CachedId{serial_, uid, id};
    }
  }

  interned_detail::SegmentedSlots<Uid, 8> uids_;
  // Unique in the process, never 0: names this table in the threads' caches.
  const std::uint64_t serial_;
  NameTable names_;
  // Taken for every new id, from any thread: on a line of its own, as the
  // name table's counter is (see there).
  alignas(sharded_detail::kCacheLine) std::atomic<std::uint32_t> next_{0};
  alignas(sharded_detail::kCacheLine) sharded_detail::Shards<Table> ids_;

  friend struct UidKey;
  friend struct EdgeKey;
};

// How an InternedMap keeps a key of type K.
struct UidKey {
  using Key = Uid;
  using Slot = std::uint32_t;
  static Slot encode(UidTable& table, const Uid& uid) { return table.intern(uid); }
  static const Uid& decode(const UidTable& table, Slot slot) noexcept { return table.recalled_uid(slot); }
  // The same, not kept among the thread's recent ids: for scans, which meet
  // each key once.
  static const Uid& peek(const UidTable& table, Slot slot) noexcept { return table.uid(slot); }
  // The key's id if this thread knows it without a lookup.
  static std::optional<Slot> known(const UidTable& table, const Uid& uid) noexcept { return table.cached(uid); }
  static std::size_t hash(const UidTable& table, Slot slot) noexcept {
    return interned_detail::hash_uid(table.uid(slot));
  }
  static std::size_t hash(const UidTable&, const Uid& uid) noexcept { return interned_detail::hash_uid(uid); }
  static bool equal(const UidTable& table, Slot slot, const Uid& uid) noexcept { return table.uid(slot) == uid; }
  static void prefetch(const UidTable& table, Slot slot) noexcept { table.prefetch(slot); }
  // Keeps the id of a key just found among this thread's recent ones.
  static void remember(const UidTable& table, const Uid& uid, Slot slot) noexcept { table.remember(uid, slot); }
};

// An edge as the ids of its ends. Aligned as one id, so that a table slot
// pairing it with an id takes 12 bytes, not 16.
struct EdgeIds {
  std::uint32_t start;
  std::uint32_t end;
  friend bool operator==(const EdgeIds&, const EdgeIds&) = default;
  template <typename H>
  friend H AbslHashValue(H state, const EdgeIds& ids) {
    return H::combine(std::move(state), ids.start, ids.end);
  }
};

struct EdgeKey {
  using Key = EdgeUid;
  using Slot = EdgeIds;
  static Slot encode(UidTable& table, const EdgeUid& edge) {
    const std::uint32_t start = table.intern(edge.start);
    return EdgeIds{start, table.intern(edge.end)};
  }
  static EdgeUid decode(const UidTable& table, Slot slot) noexcept {
    return EdgeUid{table.recalled_uid(slot.start), table.recalled_uid(slot.end)};
  }
  static std::optional<Slot> known(const UidTable& table, const EdgeUid& edge) noexcept {
    const std::optional<std::uint32_t> start = table.cached(edge.start);
    if (!start) return std::nullopt;
    const std::optional<std::uint32_t> end = table.cached(edge.end);
    if (!end) return std::nullopt;
    return EdgeIds{*start, *end};
  }
  static std::size_t hash(const UidTable& table, Slot slot) noexcept {
    return interned_detail::hash_edge(table.uid(slot.start), table.uid(slot.end));
  }
  static std::size_t hash(const UidTable&, const EdgeUid& edge) noexcept {
    return interned_detail::hash_edge(edge.start, edge.end);
  }
  static void prefetch(const UidTable& table, Slot slot) noexcept {
    table.prefetch(slot.start);
    table.prefetch(slot.end);
  }
  static bool equal(const UidTable& table, Slot slot, const EdgeUid& edge) noexcept {
    return table.uid(slot.start) == edge.start && table.uid(slot.end) == edge.end;
  }
  static void remember(const UidTable& table, const EdgeUid& edge, Slot slot) noexcept {
    table.remember(edge.start, slot.start);
    table.remember(edge.end, slot.end);
  }
};

// A value kept as it is.
template <typename V>
struct PlainValue {
  using Stored = V;
  static V encode(UidTable&, V value) { return value; }
  static const V& decode(const UidTable&, const V& value) noexcept { return value; }
};

// A Uid or EdgeUid value kept as ids, like a key.
template <typename Codec>
struct InternedValue {
  using Stored = typename Codec::Slot;
  static Stored encode(UidTable& table, const typename Codec::Key& value) { return Codec::encode(table, value); }
  static auto decode(const UidTable& table, Stored value) noexcept { return Codec::decode(table, value); }
};

// A concurrent map from Uid (Codec UidKey) or EdgeUid (EdgeKey) to V, with
// the interface and locking rules of ShardedMap; keys handed to callbacks
// and returned are rebuilt from the table. Values are kept as VCodec says:
// as they are, or (InternedValue) as ids, rebuilt when read; find and
// find_mut give the value as kept. A VCodec that declares
// kKeepsWhatItEncodes keeps something in the table for good with each
// encoding (a name of its own): try_insert and try_insert_or_get encode its
// values only when they write them.
template <typename Codec, typename V, typename VCodec = PlainValue<V>>
class InternedMap {
  using K = typename Codec::Key;
  using Slot = typename Codec::Slot;
  using Stored = typename VCodec::Stored;

  // A key with its id: hashed as the key, compared as the id.
  struct Known {
    const K* key;
    Slot slot;
  };
  // A key whose lookup compares nothing: each slot it would compare is
  // asked for instead (see prefetch_slots).
  struct Probe {
    const K* key;
  };
  // The step after Probe: a lookup that compares nothing but starts loading
  // the Uid each candidate slot names (a cache miss of its own at large
  // tables), and with kValue the value the slot holds as well.
  template <bool kValue>
  struct KeyProbe {
    const K* key;
  };
  struct Hash {
    using is_transparent = void;
    const UidTable* table;
    std::size_t operator()(Slot slot) const noexcept { return Codec::hash(*table, slot); }
    std::size_t operator()(const K& key) const noexcept { return Codec::hash(*table, key); }
    std::size_t operator()(const Known& known) const noexcept { return Codec::hash(*table, *known.key); }
    // The lookups that only prefetch hash through hash_ahead, whose empty
    // asm statement keeps GCC from dropping them (see AheadKey).
    std::size_t operator()(const Probe& probe) const noexcept {
      return interned_detail::hash_ahead(*this, interned_detail::AheadKey<K>{probe.key});
    }
    std::size_t operator()(const interned_detail::AheadKey<K>& ahead) const noexcept {
      return interned_detail::hash_ahead(*this, ahead);
    }
    std::size_t operator()(const interned_detail::AheadKey<Slot>& ahead) const noexcept {
      return interned_detail::hash_ahead(*this, ahead);
    }
    template <bool kValue>
    std::size_t operator()(const KeyProbe<kValue>& probe) const noexcept {
      return interned_detail::hash_ahead(*this, interned_detail::AheadKey<K>{probe.key});
    }
  };
  struct Eq {
    using is_transparent = void;
    const UidTable* table;
    bool operator()(Slot a, Slot b) const noexcept { return a == b; }
    bool operator()(Slot a, const K& b) const noexcept { return Codec::equal(*table, a, b); }
    bool operator()(const K& a, Slot b) const noexcept { return Codec::equal(*table, b, a); }
    bool operator()(Slot a, const Known& b) const noexcept { return a == b.slot; }
    bool operator()(const Known& a, Slot b) const noexcept { return a.slot == b; }
    // `slot` is the table's own key, at the start of its entry.
    bool operator()(const Slot& slot, const Probe&) const noexcept {
      const auto* entry = reinterpret_cast<const char*>(&slot);
      __builtin_prefetch(entry);
      __builtin_prefetch(entry + sizeof(std::pair<const Slot, Stored>) - 1);
      return false;
    }
    template <bool kValue>
    bool operator()(const Slot& slot, const KeyProbe<kValue>&) const noexcept {
      Codec::prefetch(*table, slot);
      if constexpr (kValue) {
        const auto* entry = reinterpret_cast<const std::pair<const Slot, Stored>*>(&slot);
        if constexpr (requires { entry->second.prefetch(); }) entry->second.prefetch();
      }
      return false;
    }
  };
  using Table = absl::flat_hash_map<Slot, Stored, Hash, Eq>;
  using Core = sharded_detail::Shards<Table>;
  using Shard = typename Core::Shard;

 public:
  using key_type = K;
  using mapped_type = V;

  // Access to one entry's stored value (see sharded_detail::ValueGuard),
  // and to its key's id.
  template <bool kWrite>
  class Guard : public sharded_detail::ValueGuard<kWrite, std::conditional_t<kWrite, Stored, const Stored>> {
    using Base = sharded_detail::ValueGuard<kWrite, std::conditional_t<kWrite, Stored, const Stored>>;

   public:
    Guard() noexcept = default;
    template <typename Entry>
    Guard(ShardLock* locked, Entry& entry) noexcept : Base(locked, &entry.second), slot_(entry.first) {}
    Slot slot() const noexcept { return slot_; }

   private:
    Slot slot_{};
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  explicit InternedMap(UidTable& table, std::size_t shard_count = default_shard_count())
      : table_(&table), core_(shard_count, Hash{&table}, Eq{&table}) {}
  InternedMap(const InternedMap&) = delete;
  InternedMap& operator=(const InternedMap&) = delete;

  // Every shard read-locked for as long as it lives, so that lookups
  // through it take no lock each: a walk that looks up one key for every
  // entry of another map would otherwise pay an atomic read-modify-write on
  // a lock line shared by all threads per key. Writers wait for it as they
  // wait for a walk; its thread may take the read locks again meanwhile, and
  // so may the pool threads it hands work to, which may also use it.
  class Pin {
   public:
    explicit Pin(const InternedMap& map) : map_(&map) { map.core_.lock_all_shared(); }
    ~Pin() { map_->core_.unlock_all_shared(); }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    // The stored value of `key`, valid while the pin lives; null when absent.
    const Stored* find(const K& key) const {
      const Shard& shard = map_->core_.shard_for(key);
      const auto it = map_->locate(shard.table, key);
      return it == shard.table.end() ? nullptr : &it->second;
    }
    // The same for a key whose id the caller holds: probes compare ids only,
    // and the thread's recent ids are neither asked nor written.
    const Stored* find(const K& key, Slot slot) const {
      const Shard& shard = map_->core_.shard_for(key);
      const auto it = shard.table.find(Known{&key, slot});
      return it == shard.table.end() ? nullptr : &it->second;
    }
    // As InternedMap::prefetch and prefetch_slots.
    void prefetch(const K& key) const { interned_detail::prefetch_lookup(map_->core_.shard_for(key).table, key); }
    void prefetch_slots(const K& key) const { static_cast<void>(map_->core_.shard_for(key).table.find(Probe{&key})); }

   private:
    const InternedMap* map_;
  };

  ReadGuard find(const K& key) const {
    Shard& shard = core_.shard_for(key);
    std::shared_lock lock(shard.lock);
    const auto it = locate(shard.table, key);
    if (it == shard.table.end()) return ReadGuard();
    return ReadGuard(lock.release(), *it);
  }

  WriteGuard find_mut(const K& key) {
    Shard& shard = core_.shard_for(key);
    std::unique_lock lock(shard.lock);
    const auto it = locate(shard.table, key);
    if (it == shard.table.end()) return WriteGuard();
    return WriteGuard(lock.release(), *it);
  }

  std::optional<V> get(const K& key) const {
    const Shard& shard = core_.shard_for(key);
    const std::shared_lock lock(shard.lock);
    const auto it = locate(shard.table, key);
    if (it == shard.table.end()) return std::nullopt;
    return V(VCodec::decode(*table_, it->second));
  }

  // Starts loading what a lookup of `key` reads, so that lookups known
  // ahead overlap their cache misses instead of paying them one by one.
  void prefetch(const K& key) const {
    const Shard& shard = core_.shard_for(key);
    const std::shared_lock lock(shard.lock);
    interned_detail::prefetch_lookup(shard.table, key);
  }

  // The second half of prefetch: once the lines it asked for are loaded,
  // starts loading the entries a lookup of `key` would compare (prefetch
  // asks for the first of a probe's slots only, mostly not the one that
  // holds the key).
  void prefetch_slots(const K& key) const {
    const Shard& shard = core_.shard_for(key);
    const std::shared_lock lock(shard.lock);
    static_cast<void>(shard.table.find(Probe{&key}));
  }

  // The step after prefetch for a lookup by the Uid itself: once the
  // entries it asked for are loaded, starts loading the Uids a lookup of
  // `key` would compare them with (a cache miss of its own at large tables).
  void prefetch_keys(const K& key) const {
    const Shard& shard = core_.shard_for(key);
    const std::shared_lock lock(shard.lock);
    static_cast<void>(shard.table.find(KeyProbe<false>{&key}));
  }

  // For batches of lookups: the shard of a key, in [0, shard_count()).
  std::size_t shard_count() const noexcept { return core_.count(); }
  std::size_t shard_of(const K& key) const { return core_.index_for(key); }

  // Calls visit(i, stored, slot) for i in [0, count) in order, where
  // key_of(i) are keys of the shard with index `shard`, `stored` points at
  // the key's value (null when absent) and `slot` is the key's id (when
  // present), with that shard read-locked once for all.
  // The lookups run a few keys ahead of visit, so that the cache misses of
  // many keys overlap rather than come one by one. visit must not lock the
  // shard (no other call on this map) and sees the value only while it runs.
  template <typename KeyOf, typename Visit>
  void visit_in_shard(std::size_t shard, std::size_t count, KeyOf&& key_of, Visit&& visit) const {
    const Shard& locked = core_.shard_at(shard);
    const std::shared_lock lock(locked.lock);
    const Table& table = locked.table;
    constexpr std::size_t kControl = 24;  // the key's group of control bytes
    constexpr std::size_t kSlots = 16;    // the slots that group points at
    constexpr std::size_t kValues = 8;    // the ids' keys and the values
    constexpr std::size_t kInside = 4;    // what the values point at
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kControl < count) interned_detail::prefetch_lookup(table, key_of(i + kControl));
      if (i + kSlots < count) static_cast<void>(table.find(Probe{&key_of(i + kSlots)}));
      if (i + kValues < count) static_cast<void>(table.find(KeyProbe<true>{&key_of(i + kValues)}));
      if constexpr (requires(const Stored& value) { value.prefetch_entries(); }) {
        if (i + kInside < count) {
          // Batches seldom repeat a key: no use asking the thread's cache of recent ids.
          const auto ahead = table.find(key_of(i + kInside));
          if (ahead != table.end()) ahead->second.prefetch_entries();
        }
      }
      const auto it = table.find(key_of(i));
      if (it == table.end()) {
        visit(i, static_cast<const Stored*>(nullptr), Slot{});
      } else {
        visit(i, &it->second, it->first);
      }
    }
  }

  bool contains(const K& key) const {
    const Shard& shard = core_.shard_for(key);
    const std::shared_lock lock(shard.lock);
    return locate(shard.table, key) != shard.table.end();
  }

  // Inserts or replaces; returns the value replaced.
  std::optional<V> insert(const K& key, V value) {
    const Slot slot = Codec::encode(*table_, key);
    return insert_encoded(key, slot, VCodec::encode(*table_, std::move(value)));
  }

  // As insert, for a caller that has interned what the entry keeps already
  // (an edge's writes intern its ends and type once for all its maps):
  // `slot` and `stored` are what encoding the key and the value gives.
  std::optional<V> insert_encoded(const K& key, Slot slot, Stored stored) {
    Shard& shard = core_.shard_for(key);
    std::optional<Stored> replaced;
    {
      const std::unique_lock lock(shard.lock);
      auto [it, inserted] = emplace(shard.table, key, slot, stored);
      if (inserted) return std::nullopt;
      replaced.emplace(std::move(it->second));
      it->second = std::move(stored);
    }
    return V(VCodec::decode(*table_, std::move(*replaced)));
  }

  // Inserts only when `key` is absent, as one step; true when it inserted.
  bool try_insert(const K& key, V value) { return try_insert(key, std::move(value), NothingPlaced{}); }
  // The same, calling placed(slot, stored) for the entry it inserts while
  // the entry's shard is still write-locked, so that nobody finds the entry
  // before `placed` is done. `placed` must not fail or use this map.
  template <typename Placed>
  bool try_insert(const K& key, V value, Placed&& placed) {
    return insert_absent(
        key, value, [](const Stored&) {}, placed);
  }

  // As try_insert, giving back the value kept under `key` (and writing
  // nothing) when there is one: a lookup and an insertion in one step.
  std::optional<V> try_insert_or_get(const K& key, V value) {
    std::optional<V> kept;
    insert_absent(key, value, [&](const Stored& stored) { kept.emplace(VCodec::decode(*table_, stored)); });
    return kept;
  }

  // Takes the entry of `key` out.
  std::optional<std::pair<K, V>> remove(const K& key) {
    Shard& shard = core_.shard_for(key);
    typename Table::node_type node;
    {
      const std::unique_lock lock(shard.lock);
      const auto it = locate(shard.table, key);
      if (it == shard.table.end()) return std::nullopt;
      node = shard.table.extract(it);
    }
    return std::pair<K, V>(key, V(VCodec::decode(*table_, std::move(node.mapped()))));
  }

  std::size_t size() const { return core_.size(); }
  bool empty() const { return size() == 0; }
  void clear() { core_.clear(); }

  // As ShardedMap's walks, with fn(key, value).
  template <typename F>
  void for_each(F&& fn) const {
    core_.for_each(
        [&](const auto& entry) { fn(Codec::decode(*table_, entry.first), VCodec::decode(*table_, entry.second)); });
  }
  template <typename F>
  auto parallel_walk(F&& fn) const {
    return core_.parallel_walk([&](const auto& entry) {
      return fn(Codec::decode(*table_, entry.first), VCodec::decode(*table_, entry.second));
    });
  }
  // As parallel_walk, with far(value) and near(value) called for each value
  // ahead of fn (see Shards::parallel_walk_ahead; far(slot, value) and
  // near(slot, value) when they take the key's id), and fn called only for
  // the values keep(value) accepts: the key is rebuilt for those alone, as
  // rebuilding it reads the table's copy of the Uid, a miss per entry that a
  // walk testing the values need not pay for the entries it drops. A near
  // that returns bool screens the values first: keep is asked only where it
  // returned true. `fn` may also be a maker of visitors, one per part of
  // the walk, each called v(key, value) and v.finish() as in
  // parallel_walk_keys_held.
  template <std::size_t kFar, std::size_t kNear, typename Far, typename Near, typename Keep, typename F>
  auto parallel_walk_ahead(Far&& far, Near&& near, Keep&& keep, F&& fn) const {
    const auto far_entry = [&](const auto& entry) {
      if constexpr (std::is_invocable_v<Far&, Slot, const Stored&>) {
        far(entry.first, entry.second);
      } else {
        far(entry.second);
      }
    };
    const auto near_entry = [&](const auto& entry) {
      if constexpr (std::is_invocable_v<Near&, Slot, const Stored&>) {
        return near(entry.first, entry.second);
      } else {
        return near(entry.second);
      }
    };
    using Kept = std::remove_reference_t<Keep>;
    if constexpr (std::is_invocable_v<F&>) {
      return core_.template parallel_walk_ahead<kFar, kNear>(far_entry, near_entry, [&] {
        return KeepingVisitor<std::invoke_result_t<F&>, Kept>{fn(), &keep, table_};
      });
    } else {
      return core_.template parallel_walk_ahead<kFar, kNear>(far_entry, near_entry,
                                                             KeepingVisitor<F&, Kept>{fn, &keep, table_});
    }
  }
  // As parallel_walk, with a visitor per part of the walk made by start():
  // each is called v(slot, key, value) for its part's entries and
  // v.finish() after them (see parallel_detail::walk_parts_held). `key` is
  // the table's copy, which stays put, read without keeping it among the
  // thread's recent ids (a scan meets each key once); `slot` is its id,
  // by which the key's entries in the store's other maps are found
  // comparing ids only (see Pin::find). The keys' Uids are prefetched
  // kAhead entries before their visit; what the visits read besides is the
  // visitors' to ask for.
  template <std::size_t kAhead, typename Start>
  auto parallel_walk_keys_held(Start&& start) const {
    return core_.template parallel_walk_ahead<kAhead, 1>(
        [&](const auto& entry) { Codec::prefetch(*table_, entry.first); }, [](const auto&) {},
        [&] {
          return DecodingVisitor<std::invoke_result_t<Start&>>{start(), table_};
        });
  }
  template <typename F>
  auto parallel_collect(F&& fn) const {
    return core_.parallel_collect([&](const auto& entry) {
      return fn(Codec::decode(*table_, entry.first), VCodec::decode(*table_, entry.second));
    });
  }

  // Every key, collected in parallel (a snapshot, in shard order).
  std::vector<K> keys() const {
    return parallel_collect([](const K& key, const V&) { return key; });
  }

 private:
  // A visitor of keys and values as one of entries (see parallel_walk_keys_held).
  template <typename Visitor>
  struct DecodingVisitor {
    Visitor visitor;
    const UidTable* table;
    template <typename Entry>
    auto operator()(const Entry& entry) {
      return visitor(entry.first, Codec::peek(*table, entry.first), VCodec::decode(*table, entry.second));
    }
    auto finish() { return visitor.finish(); }
  };
  // A visitor of keys and values, called for the values keep(value) accepts,
  // as one of entries (see parallel_walk_ahead).
  template <typename Visitor, typename Keep>
  struct KeepingVisitor {
    Visitor visitor;
    Keep* keep;
    const UidTable* table;
    template <typename Entry>
    auto operator()(const Entry& entry) {
      using R = std::remove_cvref_t<decltype(visitor(Codec::decode(*table, entry.first),
                                                     VCodec::decode(*table, entry.second)))>;
      if (!(*keep)(VCodec::decode(*table, entry.second))) return R();
      return visitor(Codec::decode(*table, entry.first), VCodec::decode(*table, entry.second));
    }
    auto finish() { return visitor.finish(); }
  };

  // The entry of `key`, by its id when this thread knows the id. An entry
  // found by the Uid itself has just compared the table's copy: its id is
  // kept, so that the next lookups and internings of the key (an edge's
  // ends are looked up, then interned, several times) compare ids only.
  template <typename T>
  auto locate(T& table, const K& key) const {
    if (const std::optional<Slot> slot = Codec::known(*table_, key)) return table.find(Known{&key, *slot});
    const auto it = table.find(key);
    if (it != table.end()) Codec::remember(*table_, key, it->first);
    return it;
  }
  // The `placed` of an insertion that has nothing to do then.
  struct NothingPlaced {
    void operator()(Slot, const Stored&) const noexcept {}
  };
  // Writes `value` under `key` unless the key has an entry, which is given
  // to present() instead, as one step. A value is encoded before the lock,
  // held the shorter for it; one whose encoding keeps what it encodes (see
  // kKeepsWhatItEncodes) only once it is to be written, under the lock, so
  // that nothing is kept for an entry not written. It is encoded between
  // the lookup and the insertion, not inside the insertion's making of the
  // slot: an encoding that throws then leaves the table as it was.
  // `placed` as try_insert's.
  template <typename Present, typename Placed = NothingPlaced>
  bool insert_absent(const K& key, V& value, Present&& present, Placed&& placed = {}) {
    const Slot slot = Codec::encode(*table_, key);
    Shard& shard = core_.shard_for(key);
    if constexpr (requires { requires VCodec::kKeepsWhatItEncodes; }) {
      const std::unique_lock lock(shard.lock);
      if (const auto it = shard.table.find(Known{&key, slot}); it != shard.table.end()) {
        present(it->second);
        return false;
      }
      Stored stored = VCodec::encode(*table_, std::move(value));
      const auto it = emplace(shard.table, key, slot, stored).first;
      placed(slot, std::as_const(it->second));
      return true;
    } else {
      Stored stored = VCodec::encode(*table_, std::move(value));
      const std::unique_lock lock(shard.lock);
      const auto [it, inserted] = emplace(shard.table, key, slot, stored);
      if (inserted) {
        placed(slot, std::as_const(it->second));
      } else {
        present(it->second);
      }
      return inserted;
    }
  }
  // try_emplace(slot, stored) that hashes `key` instead of reading the
  // table's copy of it; `stored` is moved from only when it is inserted.
  static std::pair<typename Table::iterator, bool> emplace(Table& table, const K& key, Slot slot, Stored& stored) {
    if (interned_detail::due_to_grow(table) && table.find(Known{&key, slot}) == table.end()) {
      const UidTable& uids = *table.hash_function().table;
      interned_detail::grow_ahead(table, [&uids](Slot ahead) { Codec::prefetch(uids, ahead); });
    }
    bool inserted = false;
    const auto it = table.lazy_emplace(Known{&key, slot}, [&](const typename Table::constructor& make) {
      inserted = true;
      make(slot, std::move(stored));
    });
    return {it, inserted};
  }

  UidTable* table_;
  Core core_;
};

}  // namespace quorvex
