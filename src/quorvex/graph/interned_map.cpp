#include "quorvex/graph/interned_map.hpp"

#include <array>
#include <cstdlib>
#include <memory>
#include <new>

#include "quorvex/platform/fault.hpp"

namespace quorvex {

namespace {

std::atomic<std::uint64_t> next_table_serial{1};

// A thread's cache (see IdCache) is made on first use and freed at thread
// exit by the owner below; a lookup made after that (by a later thread-exit
// destructor) goes without a cache.
constinit thread_local bool tls_id_cache_gone __attribute__((tls_model("initial-exec"))) = false;

struct IdCacheOwner {
  interned_detail::IdCache* cache = nullptr;
  IdCacheOwner() = default;
  IdCacheOwner(const IdCacheOwner&) = delete;
  IdCacheOwner& operator=(const IdCacheOwner&) = delete;
  ~IdCacheOwner() {
    interned_detail::tls_id_cache = nullptr;
    tls_id_cache_gone = true;
    delete cache;
  }
};
thread_local IdCacheOwner tls_id_cache_owner;

}  // namespace

namespace interned_detail {

constinit thread_local IdCache* tls_id_cache __attribute__((tls_model("initial-exec"))) = nullptr;

IdCache* new_id_cache() noexcept {
  if (tls_id_cache_gone) return nullptr;
  auto* cache = new (std::nothrow) IdCache();
  if (cache == nullptr) return nullptr;
  tls_id_cache_owner.cache = cache;
  tls_id_cache = cache;
  return cache;
}

}  // namespace interned_detail

UidTable::UidTable()
    : serial_(next_table_serial.fetch_add(1, std::memory_order_relaxed)),
      ids_(default_shard_count(), IdHash{this}, IdEq{this}) {}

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

std::uint32_t UidTable::intern_uncached(const Uid& uid) {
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
  {
    const auto& shard = ids_.shard_at(ids_.index_for_hash(name_hash));
    const std::shared_lock lock(shard.lock);
    if (const auto it = shard.table.find(name, name_hash); it != shard.table.end()) return *it;
  }
  return intern_new(name, name_hash);
}

std::uint32_t NameTable::keep(std::string_view name) { return place(std::string(name)); }

std::uint32_t NameTable::intern_new(std::string_view name, std::size_t name_hash) {
  auto& shard = ids_.shard_at(ids_.index_for_hash(name_hash));
  // The name is made before the lock is taken and an id is given: a failed
  // allocation takes none.
  std::string owned(name);
  const std::unique_lock lock(shard.lock);
  if (interned_detail::due_to_grow(shard.table)) {
    interned_detail::grow_ahead(shard.table, [this](std::uint32_t ahead) { prefetch(ahead); });
  }
  if (const auto it = shard.table.find(name, name_hash); it != shard.table.end()) return *it;
  // The name is in place before the table holds its id: a failure at any
  // step leaves no slot of the table claimed without an id.
  const std::uint32_t id = place(std::move(owned));
  shard.table.insert(id);
  return id;
}

std::uint32_t NameTable::place(std::string name) {
  // The id's slot exists before the id is taken: no id is left whose name
  // is not made.
  const std::uint32_t id = take_id();
  new (names_.slot(id).bytes) std::string(std::move(name));
  return id;
}

std::uint32_t NameTable::take_id() {
  std::uint32_t id = next_.load(std::memory_order_relaxed);
  do {
    if (id == UINT32_MAX) internal_fault("more than 2^32 - 1 names in one store");
    names_.slot(id);
  } while (!next_.compare_exchange_weak(id, id + 1, std::memory_order_relaxed));
  return id;
}

}  // namespace quorvex

// Where a Swiss table puts a new entry is chosen by find_first_non_full,
// which Abseil's header declares an extern template: calls the compiler
// does not inline go to the copy in the system's Abseil library, and
// Debian's is built without NDEBUG. That copy puts half of the entries at
// the far end of their probe group at random (to shake out order
// dependence in debug builds), after reading a thread_local seed through
// __tls_get_addr: such an entry lies up to three lines past the slot the
// table's prefetch loads, so a large map's insertion waits for a miss the
// read-ahead was meant to spare it. The module's own copy, compiled with
// NDEBUG like the rest of it, is found first and takes the first free slot,
// as Abseil's release builds do. Where entries go is no part of any result
// (iteration order is random per process already).
template absl::container_internal::FindInfo absl::container_internal::find_first_non_full<void>(
    const absl::container_internal::ctrl_t*, std::size_t, std::size_t);
