#pragma once
// Property updates of many nodes or edges in one call: every key and map is
// converted before the first update runs, so a malformed entry changes
// nothing; the updates then run in parallel (Graph::set_node_properties and
// Graph::set_edge_properties taking an update list).
//
// A list is filled by one thread and only read once it is applied.

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "quorvex/errors.hpp"
#include "quorvex/properties.hpp"
#include "quorvex/utils/uid.hpp"

namespace quorvex {

// Entries in the order their keys first appear; a key that denotes an
// earlier one's identifier (the same digits in another letter case) replaces
// that entry's map. The maps' entries of all keys live in one vector, so a
// batch of ten thousand small maps is a few allocations, not ten thousand.
template <typename Key>
class PropertyUpdates {
 public:
  // One (name, value) of a map.
  using Value = PropertyMap::Entries::value_type;
  // One element's map: values()[begin, begin + count), in key order, each
  // key once.
  struct Entry {
    Key key;
    std::size_t begin;
    std::size_t count;
  };

  void put(const Key& key, const PropertyMap& map) {
    const std::size_t begin = values_.size();
    const PropertyMap::Entries entries = map.entries();
    values_.insert(values_.end(), entries.begin(), entries.end());
    place(key, begin);
  }
  // Puts the map that fill(values) appends to `values` (in key order, each
  // key once); when fill fails, its failure is returned and nothing is put.
  template <typename Fill>
  Status put_filled(const Key& key, Fill&& fill) {
    const std::size_t begin = values_.size();
    Status filled = fill(values_);
    if (!filled) {
      values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(begin), values_.end());
      return filled;
    }
    place(key, begin);
    return {};
  }
  void reserve(std::size_t count) {
    positions_.reserve(count);
    entries_.reserve(count);
    values_.reserve(count);
  }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  // The map of one of entries().
  std::span<const Value> map(const Entry& entry) const noexcept { return {values_.data() + entry.begin, entry.count}; }

 private:
  // The values from `begin` on are the map of `key`. A replaced map's values
  // stay in the vector, unused.
  void place(const Key& key, std::size_t begin) {
    const Entry entry{key, begin, values_.size() - begin};
    const auto [it, inserted] = positions_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.push_back(entry);
    } else {
      entries_[it->second] = entry;
    }
  }

  absl::flat_hash_map<Key, std::size_t> positions_;
  std::vector<Entry> entries_;
  std::vector<Value> values_;
};

class NodePropertyUpdates : public PropertyUpdates<Uid> {
 public:
  // The node Uid a key text denotes; a failure carries
  // "graph - set node properties [src\graph\base:1080]".
  [[nodiscard]] static Result<Uid> key(std::string_view text);
  // Puts the converted map of `uid`, or passes the conversion's failure on
  // with "graph - set node properties [src\graph\base:1083]".
  [[nodiscard]] Status put(const Uid& uid, Result<PropertyMap> map);
  // Puts the map that fill(values) appends (see PropertyUpdates::put_filled),
  // passing its failure on as put does.
  [[nodiscard]] Status put_filled(const Uid& uid, absl::FunctionRef<Status(PropertyMap::Entries&)> fill);
};

class EdgePropertyUpdates : public PropertyUpdates<EdgeUid> {
 public:
  // The EdgeUid of a (start, end) key; a failure of the start carries
  // "graph - set node properties [src\graph\base:1113]", of the end "...:1116]"
  // (the edge texts name node properties too).
  [[nodiscard]] static Result<EdgeUid> key(std::string_view start, std::string_view end);
  // As NodePropertyUpdates::put, with "graph - set node properties [src\graph\base:1119]".
  [[nodiscard]] Status put(const EdgeUid& edge, Result<PropertyMap> map);
  [[nodiscard]] Status put_filled(const EdgeUid& edge, absl::FunctionRef<Status(PropertyMap::Entries&)> fill);
};

}  // namespace quorvex
