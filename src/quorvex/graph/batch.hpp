#pragma once
// Property updates of many nodes or edges in one call: every key and map is
// converted before the first update runs, so a malformed entry changes
// nothing; the updates then run in parallel (Graph::set_node_properties and
// Graph::set_edge_properties taking an update list).
//
// A list is filled by one thread and only read once it is applied.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quorvex/errors.hpp"
#include "quorvex/properties.hpp"
#include "quorvex/utils/uid.hpp"

namespace quorvex {

// Entries in the order their keys first appear; a key that denotes an
// earlier one's identifier (the same digits in another letter case) replaces
// that entry's map.
template <typename Key>
class PropertyUpdates {
 public:
  using Entry = std::pair<Key, PropertyMap>;

  void put(const Key& key, PropertyMap map) {
    const auto [it, inserted] = positions_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.emplace_back(key, std::move(map));
    } else {
      entries_[it->second].second = std::move(map);
    }
  }
  void reserve(std::size_t count) {
    positions_.reserve(count);
    entries_.reserve(count);
  }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  absl::flat_hash_map<Key, std::size_t> positions_;
  std::vector<Entry> entries_;
};

class NodePropertyUpdates : public PropertyUpdates<Uid> {
 public:
  // The node Uid a key text denotes; a failure carries
  // "graph - set node properties [src\graph\base:1080]".
  [[nodiscard]] static Result<Uid> key(std::string_view text);
  // Puts the converted map of `uid`, or passes the conversion's failure on
  // with "graph - set node properties [src\graph\base:1083]".
  [[nodiscard]] Status put(const Uid& uid, Result<PropertyMap> map);
};

class EdgePropertyUpdates : public PropertyUpdates<EdgeUid> {
 public:
  // The EdgeUid of a (start, end) key; a failure of the start carries
  // "graph - set node properties [src\graph\base:1113]", of the end "...:1116]"
  // (the edge texts name node properties too).
  [[nodiscard]] static Result<EdgeUid> key(std::string_view start, std::string_view end);
  // As NodePropertyUpdates::put, with "graph - set node properties [src\graph\base:1119]".
  [[nodiscard]] Status put(const EdgeUid& edge, Result<PropertyMap> map);
};

}  // namespace quorvex
