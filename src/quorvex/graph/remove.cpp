// Removal of edges and nodes. Types and terms stay registered.

#include "quorvex/graph/graph.hpp"

namespace quorvex {

Result<std::optional<EdgeUid>> Graph::remove_edge(const EdgeUid& edge) {
  // Each removal from a map is atomic, so of concurrent removals of one edge
  // only one gets past the first step.
  if (!edge_index.remove(edge)) return std::nullopt;
  const auto type = edge_to_type_index.remove(edge);
  if (!type) return std::nullopt;
  if (!type_to_edge_index.remove(type->second)) {
    return fail(errors::IndexCorruption{"type_to_edge_index lacks a pair that is contained in the edge_to_type_index",
                                        "remove edge"});
  }
  // A row may be gone because its node is being removed at the same moment;
  // that node's removal takes its edges out itself, so a missing row of a
  // node that is no longer in the graph is no corruption.
  if (const std::optional<EdgeRow> row = row_of(edge.start, &NodeRows::start)) {
    (*row)->remove(edge);
  } else if (node_index.contains(edge.start)) {
    return fail(errors::IndexCorruption{"start_to_edge_index not initialized for some node already in the graph",
                                        "remove edge"});
  }
  if (const std::optional<EdgeRow> row = row_of(edge.end, &NodeRows::end)) {
    (*row)->remove(edge);
  } else if (node_index.contains(edge.end)) {
    return fail(
        errors::IndexCorruption{"end_to_edge_index not initialized for some node already in the graph", "remove edge"});
  }
  return edge;
}

Result<std::optional<Uid>> Graph::remove_node(const Uid& uid) {
  if (!node_index.remove(uid)) return std::nullopt;
  // Out-edges first, then in-edges; a snapshot, no guard held afterwards.
  std::vector<EdgeUid> edges;
  if (const std::optional<NodeRows> rows = row_index.get(uid)) {
    if (rows->start) edges = rows->start->keys();
    if (rows->end) {
      std::vector<EdgeUid> in_edges = rows->end->keys();
      edges.insert(edges.end(), in_edges.begin(), in_edges.end());
    }
  }
  for (const EdgeUid& edge : edges) {
    // A loop sits in both rows; its second removal finds nothing, no error.
    if (auto removed = remove_edge(edge); !removed) {
      return pass_on(removed, "graph - remove node [src\\graph\\base:343]");
    }
  }
  row_index.remove(uid);
  return uid;
}

}  // namespace quorvex
