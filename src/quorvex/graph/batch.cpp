// Batch property updates and the listings the binding asks the store for.

#include "quorvex/graph/batch.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quorvex/graph/graph.hpp"
#include "quorvex/platform/parallel.hpp"
#include "quorvex/utils/hex_to_uid.hpp"

namespace quorvex {
namespace {

constexpr const char* kNodeKey = "graph - set node properties [src\\graph\\base:1080]";
constexpr const char* kNodeValue = "graph - set node properties [src\\graph\\base:1083]";
constexpr const char* kEdgeStart = "graph - set node properties [src\\graph\\base:1113]";
constexpr const char* kEdgeEnd = "graph - set node properties [src\\graph\\base:1116]";
constexpr const char* kEdgeValue = "graph - set node properties [src\\graph\\base:1119]";
// As Graph::set_node_properties_entry and set_edge_properties_entry word an update's failure.
constexpr const char* kNodeApply = "graph - set node properties [src\\graph\\base:1095]";
constexpr const char* kEdgeApply = "graph - set node properties [src\\graph\\base:1131]";

// Runs `apply(entry)` for every entry on the pool (inline for one entry);
// the error of the earliest failing entry is returned.
template <typename Entries, typename Apply>
Status apply_all(const Entries& entries, Apply apply) {
  if (entries.size() == 1) return apply(entries.front());
  return parallel_for_each(entries.size(), [&](std::size_t i) { return apply(entries[i]); });
}

// Merges of at least this many entries go shard by shard (merge_grouped).
constexpr std::size_t kGroupedMerge = 64;

// Merges the map map_of(i) into the element key_of(i) of `index`, for i in
// [0, count), as `single(i)` does, but with the elements grouped by their
// shard of the index: each group runs as one pool item holding its shard
// read-locked once and looking its keys up a few ahead (see
// InternedMap::visit_in_shard), where one lock and a few cache misses in a
// row for every element would bound a large batch. A merge into a map of
// its own needs nothing more than that read lock (see update_entry); an
// element that is missing or has a bare map takes `single` afterwards,
// outside the shard's lock. `digests` keeps the digests of the index's
// maps (NodeDigests or NoDigests). As apply_all: no element
// starts after a failure, and the error of the earliest failing i is
// returned.
template <typename Index, typename Digests, typename KeyOf, typename MapOf, typename Single>
Status merge_grouped(const Index& index, Digests&& digests, std::size_t count, KeyOf key_of, MapOf map_of,
                     const char* context, Single single) {
  const std::size_t shards = index.shard_count();
  // Counting sort of the positions by shard, in their order within one.
  std::vector<std::uint32_t> shard_of(count);
  std::vector<std::size_t> starts(shards + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    shard_of[i] = static_cast<std::uint32_t>(index.shard_of(key_of(i)));
    ++starts[shard_of[i] + 1];
  }
  for (std::size_t s = 0; s < shards; ++s) starts[s + 1] += starts[s];
  std::vector<std::uint32_t> order(count);
  {
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < count; ++i) order[next[shard_of[i]]++] = static_cast<std::uint32_t>(i);
  }
  parallel_detail::EarliestError<ErrorReport> errors;
  auto group = [&](std::size_t shard) {
    const std::size_t first = starts[shard];
    const std::size_t size = starts[shard + 1] - first;
    if (size == 0) return;
    // Positions whose element has no map of its own yet (or is missing).
    absl::InlinedVector<std::uint32_t, 8> later;
    index.visit_in_shard(
        shard, size, [&](std::size_t i) -> const auto& { return key_of(order[first + i]); },
        [&](std::size_t i, const PropertyMap* map, const auto& slot) {
          const std::uint32_t position = order[first + i];
          if (errors.stopped()) return;
          if (map == nullptr || map->bare()) {
            later.push_back(position);
            return;
          }
          const auto entries = map_of(position);
          if (entries.empty()) return;
          // The bits first, as update_entry.
          digests.add(slot, entries);
          Status merged = map->insert_entries(entries);
          if (!merged) errors.record(position, std::move(attach(std::move(merged), context).error()));
        });
    for (const std::uint32_t position : later) {
      if (errors.stopped()) return;
      Status done = single(position);
      if (!done) errors.record(position, std::move(done.error()));
    }
  };
  parallel_detail::run(shards, parallel_detail::IndexFn(group), errors.stop_flag());
  return errors.take();
}

// merge_grouped of every entry of `updates`.
template <typename Index, typename Digests, typename Updates, typename Single>
Status merge_updates(const Index& index, Digests&& digests, const Updates& updates, const char* context,
                     Single single) {
  const auto& entries = updates.entries();
  return merge_grouped(
      index, digests, entries.size(), [&](std::size_t i) -> const auto& { return entries[i].key; },
      [&](std::size_t i) { return updates.map(entries[i]); }, context,
      [&](std::size_t i) { return single(entries[i]); });
}

}  // namespace

Result<Uid> NodePropertyUpdates::key(std::string_view text) { return attach(hex_to_uid(text), kNodeKey); }

Status NodePropertyUpdates::put(const Uid& uid, Result<PropertyMap> map) {
  if (!map) return pass_on(map, kNodeValue);
  PropertyUpdates::put(uid, *map);
  return {};
}

Status NodePropertyUpdates::put_filled(const Uid& uid, absl::FunctionRef<Status(PropertyMap::Entries&)> fill) {
  return attach(PropertyUpdates::put_filled(uid, fill), kNodeValue);
}

namespace {

// The Uid of a node key text and whether the text is lowercase (see
// decode_uid_hex), failing as NodePropertyUpdates::key does.
Result<std::pair<Uid, bool>> node_key(std::string_view text) {
  std::pair<Uid, bool> out{Uid{}, false};
  if (decode_uid_hex(text, out.first, out.second)) return out;
  auto parsed = NodePropertyUpdates::key(text);
  if (!parsed) return pass_on(parsed);
  return std::pair<Uid, bool>{*parsed, false};
}

}  // namespace

Status NodePropertyUpdates::put_text(std::string_view text, bool distinct,
                                     absl::FunctionRef<Status(PropertyMap::Entries&)> fill) {
  auto uid = node_key(text);
  if (!uid) return pass_on(uid);
  return attach(PropertyUpdates::put_filled(uid->first, fill, distinct && uid->second), kNodeValue);
}

Status NodePropertyUpdates::put_text_again(std::string_view text, bool distinct) {
  auto uid = node_key(text);
  if (!uid) return pass_on(uid);
  PropertyUpdates::put_again(uid->first, distinct && uid->second);
  return {};
}

Result<EdgeUid> EdgePropertyUpdates::key(std::string_view start, std::string_view end) {
  auto start_uid = hex_to_uid(start);
  if (!start_uid) return pass_on(start_uid, kEdgeStart);
  auto end_uid = hex_to_uid(end);
  if (!end_uid) return pass_on(end_uid, kEdgeEnd);
  return EdgeUid{*start_uid, *end_uid};
}

Status EdgePropertyUpdates::put(const EdgeUid& edge, Result<PropertyMap> map) {
  if (!map) return pass_on(map, kEdgeValue);
  PropertyUpdates::put(edge, *map);
  return {};
}

Status EdgePropertyUpdates::put_filled(const EdgeUid& edge, absl::FunctionRef<Status(PropertyMap::Entries&)> fill) {
  return attach(PropertyUpdates::put_filled(edge, fill), kEdgeValue);
}

Status EdgePropertyUpdates::put_texts(std::string_view start, std::string_view end, bool distinct,
                                      absl::FunctionRef<Status(PropertyMap::Entries&)> fill) {
  EdgeUid edge;
  bool start_lowercase = false;
  bool end_lowercase = false;
  if (!decode_uid_hex(start, edge.start, start_lowercase) || !decode_uid_hex(end, edge.end, end_lowercase)) {
    auto parsed = key(start, end);
    if (!parsed) return pass_on(parsed);
    edge = *parsed;
  }
  return attach(PropertyUpdates::put_filled(edge, fill, distinct && start_lowercase && end_lowercase), kEdgeValue);
}

Status Graph::set_node_properties(const NodePropertyUpdates& updates, bool overwrite) {
  const auto single = [&](const NodePropertyUpdates::Entry& entry) {
    return set_node_properties_entry(entry.key, updates.map(entry), overwrite);
  };
  if (overwrite || updates.entries().size() < kGroupedMerge) return apply_all(updates.entries(), single);
  return merge_updates(node_index, node_digests_, updates, kNodeApply, single);
}

Status Graph::set_edge_properties(const EdgePropertyUpdates& updates, bool overwrite) {
  const auto single = [&](const EdgePropertyUpdates::Entry& entry) {
    return set_edge_properties_entry(entry.key, updates.map(entry), overwrite);
  };
  if (overwrite || updates.entries().size() < kGroupedMerge) return apply_all(updates.entries(), single);
  return merge_updates(edge_index, NoDigests{}, updates, kEdgeApply, single);
}

Status Graph::merge_node_properties(std::span<const Uid> nodes, const PropertyMap::Entries& entries,
                                    const char* context) {
  return merge_grouped(
      node_index, node_digests_, nodes.size(), [&](std::size_t i) -> const Uid& { return nodes[i]; },
      [&](std::size_t) { return UpdatedEntries(entries); }, context,
      [&](std::size_t i) { return attach(set_node_properties(nodes[i], entries, false), context); });
}

std::vector<Uid> Graph::node_uids() const { return node_index.keys(); }

std::vector<EdgeUid> Graph::edge_uids() const { return edge_index.keys(); }

bool Graph::has_term(const Uid& type) const { return term_index.contains(type); }

}  // namespace quorvex
