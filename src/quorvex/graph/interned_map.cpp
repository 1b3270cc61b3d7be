#include "quorvex/graph/interned_map.hpp"

#include <array>
#include <cstdlib>
#include <memory>
#include <new>

#include "quorvex/platform/fault.hpp"

namespace quorvex {

namespace {

std::atomic<std::uint64_t> next_table_serial{1};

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
constexpr std::size_t kCachedIds = 64;
using IdCache = std::array<CachedId, kCachedIds>;

// The cache is on the heap, reached through one word of static TLS: a
// thread_local of a module loaded at run time is reached through a call to
// __tls_get_addr on every access, and the cache is read many times per
// store operation. The owner below frees it at thread exit; a lookup made
// after that (by a later thread-exit destructor) goes without a cache.
constinit thread_local IdCache* tls_id_cache __attribute__((tls_model("initial-exec"))) = nullptr;
constinit thread_local bool tls_id_cache_gone __attribute__((tls_model("initial-exec"))) = false;

struct IdCacheOwner {
  IdCache* cache = nullptr;
  IdCacheOwner() = default;
  IdCacheOwner(const IdCacheOwner&) = delete;
  IdCacheOwner& operator=(const IdCacheOwner&) = delete;
  ~IdCacheOwner() {
    tls_id_cache = nullptr;
    tls_id_cache_gone = true;
    delete cache;
  }
};
thread_local IdCacheOwner tls_id_cache_owner;

[[gnu::noinline]] IdCache* new_id_cache() noexcept {
  if (tls_id_cache_gone) return nullptr;
  auto* cache = new (std::nothrow) IdCache();
  if (cache == nullptr) return nullptr;
  tls_id_cache_owner.cache = cache;
  tls_id_cache = cache;
  return cache;
}

// The slot `uid` would be kept in; null when the thread has no cache.
CachedId* cache_slot(const Uid& uid) noexcept {
  IdCache* cache = tls_id_cache;
  if (cache == nullptr) [[unlikely]] {
    cache = new_id_cache();
    if (cache == nullptr) return nullptr;
  }
  // The bytes are a digest: any of them picks a slot evenly.
  return &(*cache)[uid.bytes[8] % kCachedIds];
}

}  // namespace

UidTable::UidTable()
    : serial_(next_table_serial.fetch_add(1, std::memory_order_relaxed)),
      ids_(default_shard_count(), IdHash{this}, IdEq{this}) {}

std::optional<std::uint32_t> UidTable::cached(const Uid& uid) const noexcept {
  const CachedId* slot = cache_slot(uid);
  if (slot != nullptr && slot->table == serial_ && slot->uid == uid) return slot->id;
  return std::nullopt;
}

void UidTable::remember(const Uid& uid, std::uint32_t id) const noexcept {
  if (CachedId* slot = cache_slot(uid)) *slot = CachedId{serial_, uid, id};
}

UidTable::~UidTable() = default;

std::optional<std::uint32_t> UidTable::find(const Uid& uid) const {
  if (const auto id = cached(uid)) return id;
  const auto& shard = ids_.shard_for(uid);
  const std::shared_lock lock(shard.lock);
  const auto it = shard.table.find(uid);
  if (it == shard.table.end()) return std::nullopt;
  remember(uid, *it);
  return *it;
}

std::uint32_t UidTable::intern(const Uid& uid) {
  if (const auto id = cached(uid)) return *id;
  auto& shard = ids_.shard_for(uid);
  {
    const std::shared_lock lock(shard.lock);
    if (const auto it = shard.table.find(uid); it != shard.table.end()) {
      remember(uid, *it);
      return *it;
    }
  }
  return intern_new(uid);
}

std::uint32_t UidTable::intern_new(const Uid& uid) {
  auto& shard = ids_.shard_for(uid);
  const std::unique_lock lock(shard.lock);
  if (const auto it = shard.table.find(uid); it != shard.table.end()) {
    remember(uid, *it);
    return *it;
  }
  const std::uint32_t id = next_.fetch_add(1, std::memory_order_relaxed);
  if (id == UINT32_MAX) internal_fault("more than 2^32 - 1 identifiers in one store");
  uids_.slot(id) = uid;
  if (interned_detail::due_to_grow(shard.table)) {
    interned_detail::grow_ahead(shard.table, [this](std::uint32_t ahead) { prefetch(ahead); });
  }
  shard.table.insert(id);
  remember(uid, id);
  return id;
}

}  // namespace quorvex

namespace quorvex {

NameTable::NameTable() : ids_(4, IdHash{this}, IdEq{this}) {}

NameTable::~NameTable() {
  names_.for_each_below(next_.load(std::memory_order_relaxed), [](const NameSlot& slot) {
    std::destroy_at(std::launder(reinterpret_cast<const std::string*>(slot.bytes)));
  });
}

void NameTable::pin(std::string_view name) {
  if (pinned_count_ == kPinned) return;
  const std::uint32_t id = intern(name);
  for (std::size_t i = 0; i < pinned_count_; ++i) {
    if (pinned_[i].second == id) return;
  }
  pinned_[pinned_count_++] = {this->name(id), id};
}

std::uint32_t NameTable::intern(std::string_view name) {
  for (std::size_t i = 0; i < pinned_count_; ++i) {
    if (pinned_[i].first == name) return pinned_[i].second;
  }
  // The name is hashed once, for its shard and for the read-locked probe.
  const std::size_t name_hash = hash(name);
  auto& shard = ids_.shard_at(ids_.index_for_hash(name_hash));
  {
    const std::shared_lock lock(shard.lock);
    if (const auto it = shard.table.find(name, name_hash); it != shard.table.end()) return *it;
  }
  // The name is made before the lock is taken and an id is given: a failed
  // allocation takes none.
  std::string owned(name);
  const std::unique_lock lock(shard.lock);
  if (interned_detail::due_to_grow(shard.table)) {
    interned_detail::grow_ahead(shard.table, [this](std::uint32_t ahead) { prefetch(ahead); });
  }
  // One probe finds a name another thread interned meanwhile, or the slot
  // the new id goes to; the id's name is in place before the slot holds it.
  return *shard.table.lazy_emplace(name, [&](const auto& construct) {
    const std::uint32_t id = next_.fetch_add(1, std::memory_order_relaxed);
    if (id == UINT32_MAX) internal_fault("more than 2^32 - 1 names in one store");
    new (names_.slot(id).bytes) std::string(std::move(owned));
    construct(id);
  });
}

}  // namespace quorvex
