// Property updates of nodes and edges, and the store side of subgraph views.

#include "quorvex/graph/graph.hpp"
#include "quorvex/utils/hex_to_uid.hpp"

namespace quorvex {
namespace {

// Puts copies of the entries of `properties` into `target`: in place of its
// map (overwrite) or into it (merge). The given map is read and released
// before the element's map is written, so passing an element's own map back
// is harmless; the given map itself is never stored.
void update(PropertyMap& target, const PropertyMap& properties, bool overwrite) {
  std::vector<std::pair<std::string, PropertyValue>> entries = properties.entries();
  if (overwrite) {
    PropertyValue::Map copy;
    for (auto& [key, value] : entries) copy.emplace_hint(copy.end(), std::move(key), std::move(value));
    target = PropertyMap::from_entries(std::move(copy)).compacted();
    return;
  }
  if (!entries.empty()) target.materialize();
  for (auto& [key, value] : entries) (void)target.insert(std::move(key), std::move(value));
}

}  // namespace

Status Graph::set_node_properties(const Uid& uid, const PropertyMap& properties, bool overwrite) {
  // The whole update runs under the entry's shard write lock, so updates and
  // removals of one node happen one after the other.
  auto entry = node_index.find_mut(uid);
  if (!entry) return fail(errors::NodeNotFound{uid, "graph - set node properties"});
  update(*entry, properties, overwrite);
  return {};
}

Status Graph::set_edge_properties(const EdgeUid& edge, const PropertyMap& properties, bool overwrite) {
  auto entry = edge_index.find_mut(edge);
  if (!entry) return fail(errors::EdgeNotFound{edge, "graph - set node properties"});
  update(*entry, properties, overwrite);
  return {};
}

Status Graph::set_node_properties_entry(const std::pair<Uid, PropertyMap>& entry, bool overwrite) {
  return attach(set_node_properties(entry.first, entry.second, overwrite),
                "graph - set node properties [src\\graph\\base:1095]");
}

Status Graph::set_edge_properties_entry(const std::pair<EdgeUid, PropertyMap>& entry, bool overwrite) {
  return attach(set_edge_properties(entry.first, entry.second, overwrite),
                "graph - set node properties [src\\graph\\base:1131]");
}

Result<NodeFilter> Graph::parse_node_filter(const std::vector<std::string>& texts) {
  NodeFilter filter = make_node_filter();
  for (const std::string& text : texts) {
    auto uid = hex_to_uid(text);
    if (!uid) return pass_on(uid, "graph - subgraph [src\\graph\\base:1020]");
    filter->insert(*uid);
  }
  return filter;
}

std::vector<EdgeUid> Graph::edges_in_filter(const NodeFilter& filter) const {
  const std::vector<std::optional<EdgeUid>> candidates =
      edge_index.parallel_collect([&filter](const EdgeUid& edge, const PropertyMap&) -> std::optional<EdgeUid> {
        if (filter->contains(edge.start) && filter->contains(edge.end)) return edge;
        return std::nullopt;
      });
  std::vector<EdgeUid> kept;
  for (const auto& edge : candidates) {
    if (edge) kept.push_back(*edge);
  }
  return kept;
}

}  // namespace quorvex
