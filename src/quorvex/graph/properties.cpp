// Property updates of nodes and edges, and the store side of subgraph views.

#include <span>

#include "quorvex/graph/graph.hpp"
#include "quorvex/utils/hex_to_uid.hpp"

namespace quorvex {
namespace {

// Puts copies of `entries` (a map's entries, copied out before) into the
// element's map `target`, held under its shard's write lock: in place of
// its map (overwrite) or into it (merge).
void update(PropertyMap& target, std::span<const PropertyMap::Entries::value_type> entries, bool overwrite) {
  if (overwrite) {
    target = PropertyMap::from_unsorted_entries(PropertyMap::Entries(entries.begin(), entries.end())).compacted();
    return;
  }
  if (entries.empty()) return;
  target.materialize();
  (void)target.insert_entries(entries);
}

// set_node_properties and set_edge_properties on `index`, whose maps'
// digests `digests` keeps (NodeDigests or NoDigests). A merge
// into a map of its own changes only the map's entries, under the map's
// lock, so the shard is only read-locked: updates of one shard's elements
// run side by side, and the read lock still keeps a removal of the element
// out until the update is done. Replacing the map (overwrite), or giving a
// bare one a map of its own, holds the shard's write lock.
template <typename Index, typename Digests, typename Key, typename Missing>
Status update_entry(Index& index, Digests&& digests, const Key& key,
                    std::span<const PropertyMap::Entries::value_type> entries, bool overwrite, Missing missing) {
  if (!overwrite) {
    const auto entry = index.find(key);
    if (!entry) return fail(missing());
    if (entries.empty()) return {};
    if (!entry->bare()) {
      // The bits first: a walk meanwhile may meet the entries only with them.
      digests.add(entry.slot(), entries);
      return entry->insert_entries(entries);
    }
  }
  auto entry = index.find_mut(key);
  if (!entry) return fail(missing());
  update(*entry, entries, overwrite);
  // A merge keeps what the cell has: a handle to the map may have been
  // handed out since the look above.
  if (overwrite) {
    digests.set(entry.slot(), entry->digest());
  } else {
    digests.add(entry.slot(), entry->digest());
  }
  return {};
}

}  // namespace

// The given map is read and released before the element's map is written,
// so passing an element's own map back is harmless; the given map itself is
// never stored.
Status Graph::set_node_properties(const Uid& uid, const PropertyMap& properties, bool overwrite) {
  return set_node_properties(uid, properties.entries(), overwrite);
}

Status Graph::set_edge_properties(const EdgeUid& edge, const PropertyMap& properties, bool overwrite) {
  return set_edge_properties(edge, properties.entries(), overwrite);
}

Status Graph::set_node_properties(const Uid& uid, const PropertyMap::Entries& properties, bool overwrite) {
  return update_entry(node_index, node_digests_, uid, properties, overwrite, [&] {
    return errors::NodeNotFound{uid, "graph - set node properties"};
  });
}

Status Graph::set_edge_properties(const EdgeUid& edge, const PropertyMap::Entries& properties, bool overwrite) {
  return update_entry(edge_index, NoDigests{}, edge, properties, overwrite, [&] {
    return errors::EdgeNotFound{edge, "graph - set node properties"};
  });
}

Status Graph::set_node_properties_entry(const Uid& uid, UpdatedEntries entries, bool overwrite) {
  return attach(update_entry(node_index, node_digests_, uid, entries, overwrite,
                             [&] {
                               return errors::NodeNotFound{uid, "graph - set node properties"};
                             }),
                "graph - set node properties [src\\graph\\base:1095]");
}

Status Graph::set_edge_properties_entry(const EdgeUid& edge, UpdatedEntries entries, bool overwrite) {
  return attach(update_entry(edge_index, NoDigests{}, edge, entries, overwrite,
                             [&] {
                               return errors::EdgeNotFound{edge, "graph - set node properties"};
                             }),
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
