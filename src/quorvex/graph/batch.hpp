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
    place(key, begin, values_.size() - begin, false);
  }
  // Puts the map that fill(values) appends to `values` (in key order, each
  // key once); when fill fails, its failure is returned and nothing is put.
  // `fresh`: the caller knows that no earlier key put as fresh is `key` (as
  // lowercase texts of distinct dict keys are), so that it is looked for
  // only among keys put otherwise.
  template <typename Fill>
  Status put_filled(const Key& key, Fill&& fill, bool fresh = false) {
    const std::size_t begin = values_.size();
    Status filled = fill(values_);
    if (!filled) {
      values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(begin), values_.end());
      return filled;
    }
    place(key, begin, values_.size() - begin, fresh);
    return {};
  }
  // Puts `key` with the map put last (there must be one), sharing its
  // values: a batch giving many keys one map holds it once. `fresh` as for
  // put_filled.
  void put_again(const Key& key, bool fresh = false) { place(key, last_begin_, last_count_, fresh); }
  PropertyUpdates() = default;
  PropertyUpdates(const PropertyUpdates&) = delete;
  PropertyUpdates& operator=(const PropertyUpdates&) = delete;
  // Leaves the emptied buffers to the thread's next batch (see Spare).
  ~PropertyUpdates() {
    if (entries_.capacity() * sizeof(Entry) + values_.capacity() * sizeof(Value) > kSpareBytes) return;
    entries_.clear();
    values_.clear();
    Spare& spare = spare_of_thread();
    if (entries_.capacity() > spare.entries.capacity()) spare.entries.swap(entries_);
    if (values_.capacity() > spare.values.capacity()) spare.values.swap(values_);
  }
  void reserve(std::size_t count) {
    if (entries_.capacity() == 0 && values_.capacity() == 0) {
      Spare& spare = spare_of_thread();
      entries_.swap(spare.entries);
      values_.swap(spare.values);
    }
    entries_.reserve(count);
    values_.reserve(count);
  }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  // The map of one of entries().
  std::span<const Value> map(const Entry& entry) const noexcept { return {values_.data() + entry.begin, entry.count}; }

 private:
  // values_[begin, begin + count) are the map of `key`. A replaced map's
  // values stay in the vector, unused.
  void place(const Key& key, std::size_t begin, std::size_t count, bool fresh) {
    const Entry entry{key, begin, count};
    last_begin_ = begin;
    last_count_ = count;
    // Fresh keys only so far: none can repeat, and no index is needed (a
    // batch of ten thousand keys spends more on indexing than on parsing).
    if (fresh && !indexed_) {
      entries_.push_back(entry);
      return;
    }
    if (!indexed_) {
      positions_.reserve(entries_.capacity());
      for (std::size_t i = 0; i < entries_.size(); ++i) positions_.try_emplace(entries_[i].key, i);
      indexed_ = true;
    }
    const auto [it, inserted] = positions_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.push_back(entry);
    } else {
      entries_[it->second] = entry;
    }
  }

  // The buffers of the thread's last batch, emptied: a batch of ten
  // thousand entries needs about a megabyte, which the allocator maps anew
  // for every call and the kernel then zeroes page by page as it is filled,
  // costing more than filling it. Buffers above kSpareBytes are let go.
  struct Spare {
    std::vector<Entry> entries;
    std::vector<Value> values;
  };
  static constexpr std::size_t kSpareBytes = std::size_t{32} << 20;
  static Spare& spare_of_thread() {
    static thread_local Spare spare;
    return spare;
  }

  // Whether positions_ indexes entries_: from the first key put not fresh on.
  bool indexed_ = false;
  // The map put last, for put_again.
  std::size_t last_begin_ = 0;
  std::size_t last_count_ = 0;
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
  // key(text), then put_filled of its Uid, failing as they do. `distinct`:
  // no earlier text given here with `distinct` equals `text` (the keys of
  // one dict of exact strs): a lowercase one then needs no lookup of
  // earlier keys.
  [[nodiscard]] Status put_text(std::string_view text, bool distinct,
                                absl::FunctionRef<Status(PropertyMap::Entries&)> fill);
  // key(text), then put_again of its Uid (`distinct` as for put_text).
  [[nodiscard]] Status put_text_again(std::string_view text, bool distinct);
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
  // key(start, end), then put_filled, as NodePropertyUpdates::put_text (a
  // pair is distinct as one text).
  [[nodiscard]] Status put_texts(std::string_view start, std::string_view end, bool distinct,
                                 absl::FunctionRef<Status(PropertyMap::Entries&)> fill);
};

}  // namespace quorvex
