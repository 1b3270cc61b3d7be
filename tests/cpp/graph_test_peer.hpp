#pragma once
// What the tests reach behind Graph's public surface: the maps (to build
// broken stores and to read what an operation wrote) and the steps the public
// operations are made of, each tested on its own. Only tests include this.
//
//   peer(graph).node_index().insert(uid, PropertyMap());
//   peer(graph).register_type(*type);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/graph/graph.hpp"

namespace quorvex {

// G is Graph or const Graph; a const store gives its maps as Graph's const
// members do (the mutable ones stay writable).
template <typename G>
class GraphTestPeer {
 public:
  explicit GraphTestPeer(G& graph) : graph_(graph) {}

  // The node index; an insertion sets the node's digest cell, as the
  // store's own insertions do.
  class NodeIndex {
   public:
    explicit NodeIndex(G& graph) : graph_(graph) {}
    void insert(const Uid& uid, const PropertyMap& properties) const {
      const std::uint32_t id = graph_.uids_.intern(uid);
      graph_.node_digests_.reserve(id);
      graph_.node_index.insert(uid, properties);
      graph_.node_digests_.set(id, properties.digest());
    }
    auto remove(const Uid& uid) const { return graph_.node_index.remove(uid); }
    bool contains(const Uid& uid) const { return graph_.node_index.contains(uid); }
    std::size_t size() const { return graph_.node_index.size(); }
    bool empty() const { return graph_.node_index.empty(); }

   private:
    G& graph_;
  };
  NodeIndex node_index() const { return NodeIndex(graph_); }
  decltype(auto) edge_index() const { return (graph_.edge_index); }
  decltype(auto) type_index() const { return (graph_.type_index); }
  decltype(auto) term_index() const { return (graph_.term_index); }
  decltype(auto) type_to_edge_index() const { return (graph_.type_to_edge_index); }
  decltype(auto) edge_to_type_index() const { return (graph_.edge_to_type_index); }
  // One side of the row index, read and written as a map of that side's
  // rows: a node whose entry lacks the row (a null one) has none.
  class RowSide {
   public:
    RowSide(G& graph, EdgeRow NodeRows::*side) : graph_(graph), side_(side) {}
    std::optional<EdgeRow> get(const Uid& node) const { return graph_.row_of(node, side_); }
    bool contains(const Uid& node) const { return get(node).has_value(); }
    // Puts `row` on this side of the node's entry, made if missing.
    void insert(const Uid& node, EdgeRow row) const {
      if (auto rows = graph_.row_index.find_mut(node)) {
        (*rows).*side_ = std::move(row);
        return;
      }
      NodeRows rows;
      rows.*side_ = std::move(row);
      graph_.row_index.insert(node, std::move(rows));
    }
    // Takes this side's row out of the node's entry, leaving the other.
    std::optional<EdgeRow> remove(const Uid& node) const {
      const auto rows = graph_.row_index.find_mut(node);
      if (!rows || !((*rows).*side_)) return std::nullopt;
      return std::exchange((*rows).*side_, EdgeRow());
    }
    template <typename F>
    void for_each(F&& fn) const {
      graph_.row_index.for_each([&](const Uid& node, const NodeRows& rows) {
        if (rows.*side_) fn(node, rows.*side_);
      });
    }
    std::size_t size() const {
      std::size_t count = 0;
      for_each([&](const Uid&, const EdgeRow&) { ++count; });
      return count;
    }

   private:
    G& graph_;
    EdgeRow NodeRows::*side_;
  };
  RowSide start_to_edge_index() const { return RowSide(graph_, &NodeRows::start); }
  RowSide end_to_edge_index() const { return RowSide(graph_, &NodeRows::end); }
  decltype(auto) constants() const { return (graph_.constants); }

// Forwards a call to the member of the same name.
#define QUORVEX_PEER_CALL(attribute, name)              \
  template <typename... Args>                           \
  attribute decltype(auto) name(Args&&... args) const { \
    return graph_.name(std::forward<Args>(args)...);    \
  }
  QUORVEX_PEER_CALL(, uids)
  QUORVEX_PEER_CALL(, make_edge_row)
  QUORVEX_PEER_CALL(, register_type)
  QUORVEX_PEER_CALL(, register_term)
  QUORVEX_PEER_CALL(, register_term_impl)
  QUORVEX_PEER_CALL([[nodiscard]], add_node)
  QUORVEX_PEER_CALL([[nodiscard]], add_edge)
  QUORVEX_PEER_CALL([[nodiscard]], type_from_uid)
  QUORVEX_PEER_CALL([[nodiscard]], term_from_uid)
  QUORVEX_PEER_CALL([[nodiscard]], term_box_from_uid)
  QUORVEX_PEER_CALL([[nodiscard]], type_schema_to_type)
  QUORVEX_PEER_CALL([[nodiscard]], term_schema_to_term)
  QUORVEX_PEER_CALL([[nodiscard]], infer_term)
  QUORVEX_PEER_CALL([[nodiscard]], check_type_matches)
  QUORVEX_PEER_CALL([[nodiscard]], check_term_matches)
  QUORVEX_PEER_CALL([[nodiscard]], match_type_schema)
  QUORVEX_PEER_CALL([[nodiscard]], match_term_schema)
  QUORVEX_PEER_CALL([[nodiscard]], match_node_pattern)
  QUORVEX_PEER_CALL([[nodiscard]], check_node_matches)
  QUORVEX_PEER_CALL([[nodiscard]], match_edge_pattern)
  QUORVEX_PEER_CALL([[nodiscard]], check_edge_matches)
#undef QUORVEX_PEER_CALL

  // Written out where tests pass braced lists, which a forwarding call
  // cannot take.
  [[nodiscard]] Status set_node_properties_entry(const std::pair<Uid, PropertyMap>& entry, bool overwrite) const {
    const PropertyMap::Entries entries = entry.second.entries();
    return graph_.set_node_properties_entry(entry.first, entries, overwrite);
  }
  [[nodiscard]] Status set_edge_properties_entry(const std::pair<EdgeUid, PropertyMap>& entry, bool overwrite) const {
    const PropertyMap::Entries entries = entry.second.entries();
    return graph_.set_edge_properties_entry(entry.first, entries, overwrite);
  }
  [[nodiscard]] Result<Term> get_constant_type(std::string_view name, const std::vector<TypeSchema>& type_arguments,
                                               const std::shared_ptr<Match>& match) const {
    return graph_.get_constant_type(name, type_arguments, match);
  }

 private:
  G& graph_;
};

template <typename G>
GraphTestPeer<G> peer(G& graph) {
  return GraphTestPeer<G>(graph);
}

}  // namespace quorvex
