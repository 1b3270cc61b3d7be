// Batch property updates and the listings the binding asks the store for.

#include "quorvex/graph/batch.hpp"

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

// Runs `apply(entry)` for every entry on the pool (inline for one entry);
// the error of the earliest failing entry is returned.
template <typename Entries, typename Apply>
Status apply_all(const Entries& entries, Apply apply) {
  if (entries.size() == 1) return apply(entries.front());
  return parallel_for_each(entries.size(), [&](std::size_t i) { return apply(entries[i]); });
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

Status NodePropertyUpdates::put_text(std::string_view text, bool distinct,
                                     absl::FunctionRef<Status(PropertyMap::Entries&)> fill) {
  Uid uid;
  bool lowercase = false;
  if (!decode_uid_hex(text, uid, lowercase)) {
    auto parsed = key(text);
    if (!parsed) return pass_on(parsed);
    uid = *parsed;
  }
  return attach(PropertyUpdates::put_filled(uid, fill, distinct && lowercase), kNodeValue);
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
  return apply_all(updates.entries(), [&](const NodePropertyUpdates::Entry& entry) {
    return set_node_properties_entry(entry.key, updates.map(entry), overwrite);
  });
}

Status Graph::set_edge_properties(const EdgePropertyUpdates& updates, bool overwrite) {
  return apply_all(updates.entries(), [&](const EdgePropertyUpdates::Entry& entry) {
    return set_edge_properties_entry(entry.key, updates.map(entry), overwrite);
  });
}

std::vector<Uid> Graph::node_uids() const { return node_index.keys(); }

std::vector<EdgeUid> Graph::edge_uids() const { return edge_index.keys(); }

bool Graph::has_term(const Uid& type) const { return term_index.contains(type); }

}  // namespace quorvex
