#pragma once
// The property digests of a store's nodes, packed by the nodes' ids.

#include <atomic>
#include <cstdint>
#include <span>

#include "quorvex/graph/interned_map.hpp"
#include "quorvex/properties.hpp"

namespace quorvex {

// What a walk over every node asks of each node first: may its properties
// include the pattern's (PropertyMap::may_include)? A map's own digest is
// in its header, which lies anywhere in the heap: a cache miss for every
// node, most of which the digest turns down. Here the digests lie side by
// side, four bytes a node at the node's id, so a walk reads one line for
// many nodes.
//
// A node's cell holds at least every bit of its map's digest while the node
// is stored; extra bits only cost a look at the map. The store keeps it so
// under the node's shard lock: it sets the cell when it stores or replaces
// the map, and adds an update's bits before it merges the update in. A
// handle to the stored map handed out to write through passes the store by,
// so handing one out opens the cell (every bit set): the node's map is then
// asked itself. Cells of ids that are no stored nodes are never read.
class NodeDigests {
 public:
  using Digest = PropertyMap::Digest;

  // Makes the cell of `id`, before a node of that id is stored. Throws
  // std::bad_alloc when it cannot.
  void reserve(std::uint32_t id) { static_cast<void>(cells_.slot(id)); }

  // For a stored (or reserved) node: its cell takes `digest`, gains its
  // bits, or takes every bit.
  void set(std::uint32_t id, Digest digest) noexcept { cell(id).store(digest, std::memory_order_relaxed); }
  void add(std::uint32_t id, Digest digest) noexcept { cell(id).fetch_or(digest, std::memory_order_relaxed); }
  // ... gains the bits of `entries`, about to be merged into its map.
  void add(std::uint32_t id, std::span<const PropertyMap::Entries::value_type> entries) noexcept {
    add(id, PropertyMap::digest_of(entries));
  }
  void open(std::uint32_t id) noexcept { set(id, ~Digest{0}); }

  // False when stored node `id` certainly lacks one of the entries that gave
  // `wanted` (PropertyMap::digest_of).
  bool may_include(std::uint32_t id, Digest wanted) const noexcept {
    return (cell(id).load(std::memory_order_relaxed) & wanted) == wanted;
  }
  void prefetch(std::uint32_t id) const noexcept { __builtin_prefetch(&cells_[id]); }

 private:
  // Cells are read by walks while updates of other entries of a shard write
  // theirs under the shard's read lock.
  std::atomic_ref<Digest> cell(std::uint32_t id) const noexcept {
    return std::atomic_ref<Digest>(const_cast<Digest&>(cells_[id]));
  }

  interned_detail::SegmentedSlots<Digest, 12> cells_;
};

// What the code shared by the node and edge indexes keeps in NodeDigests'
// stead for the edge index, whose maps no walk screens by their digests.
struct NoDigests {
  template <typename Slot>
  void set(const Slot&, PropertyMap::Digest) noexcept {}
  template <typename Slot>
  void add(const Slot&, PropertyMap::Digest) noexcept {}
  template <typename Slot>
  void add(const Slot&, std::span<const PropertyMap::Entries::value_type>) noexcept {}
  template <typename Slot>
  void open(const Slot&) noexcept {}
};

}  // namespace quorvex
