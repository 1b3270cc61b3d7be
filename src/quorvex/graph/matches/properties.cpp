// Property tests of node and edge matching: does a stored element carry every
// entry of a pattern's property map?

#include "quorvex/graph/graph.hpp"

namespace quorvex {

// The index entry's shard stays read-locked while the comparison's parallel
// loop runs, so the element's map cannot be swapped out under it. That is
// sound only because nothing writes to the store while a match runs.
Result<bool> Graph::check_node_matches_properties(const Uid& uid, const PropertyMap& properties) const {
  const auto node = node_index.find(uid);
  if (!node) return fail(errors::NodeNotFound{uid, "check node matches properties"});
  return properties.try_par_compare_node(*node);
}

Result<bool> Graph::check_edge_matches_properties(const EdgeUid& edge, const PropertyMap& properties) const {
  const auto entry = edge_index.find(edge);
  if (!entry) return fail(errors::EdgeNotFound{edge, "check edge matches properties"});
  return properties.try_par_compare_edge(*entry);
}

}  // namespace quorvex
