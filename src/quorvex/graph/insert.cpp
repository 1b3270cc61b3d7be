// Node and edge insertion with the conclusions of the type theory: a term of
// an arrow type is an edge, an edge carries its start node's term to its end
// node, and a new term spreads along out-edges.

#include "quorvex/platform/parallel.hpp"
#include "quorvex/graph/graph.hpp"

namespace quorvex {
namespace {

constexpr const char* kPropagateStartTerm = "graph - add node [src\\graph\\base:193]";
constexpr const char* kPropagateEdgeTerm = "graph - add node [src\\graph\\base:200]";
constexpr const char* kPropagateApply = "graph - add node [src\\graph\\base:203]";
constexpr const char* kPropagateAddNode = "graph - add node [src\\graph\\base:205]";

EdgeRow new_row() { return std::make_shared<ShardedSet<EdgeUid>>(1); }

// A failure `depth` propagation steps below an add_node carries one
// add-node context text per step it passed on its way up.
ErrorReport through_steps(ErrorReport report, std::size_t depth) {
  for (std::size_t i = 0; i < depth; ++i) report.attach(kPropagateAddNode);
  return report;
}

}  // namespace

Result<Uid> Graph::add_node(TypePtr type, std::optional<Term> term, PropertyMap properties,
                            const CreatedFlag& created) {
  auto inserted = insert_node(std::move(type), std::move(term), std::move(properties), created);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (inserted->new_term) {
    if (Status status = propagate_from(inserted->uid, created, 0); !status) return std::unexpected(std::move(status.error()));
  }
  return inserted->uid;
}

Result<Graph::NodeInsertion> Graph::insert_node(TypePtr type, std::optional<Term> term, PropertyMap properties,
                                                const CreatedFlag& created) {
  const Uid uid = register_type(*type);
  bool new_term = false;
  if (term && !term_index.contains(uid)) {
    const Uid term_type = register_type(*term->type());
    if (term_type != uid) {
      register_term(*term);
      return fail(errors::InvalidTerm{"term provided is of a different type than the type provided"});
    }
    // Testing for a term and storing one is a single step per type, so that
    // of two terms reaching a node at once exactly one is kept and spread.
    new_term = register_term_impl(*term, true).second;
    if (new_term) {
      if (Status status = add_arrow_term_edge(std::move(*term), created); !status) {
        return std::unexpected(std::move(status.error()));
      }
    }
  }
  // An existing node keeps everything it has. A new one gets its rows
  // first, so that whoever finds the node finds its rows.
  if (!node_index.contains(uid)) {
    start_to_edge_index.try_insert_with(uid, new_row);
    end_to_edge_index.try_insert_with(uid, new_row);
    if (node_index.try_insert(uid, std::move(properties))) created->store(true);
  }
  return NodeInsertion{uid, new_term};
}

Status Graph::ensure_side_node(const TypePtr& side, const Uid& uid, const CreatedFlag& created) {
  if (node_index.contains(uid)) return {};
  auto inferred = infer_term(uid);
  if (!inferred) return std::unexpected(std::move(inferred.error()));
  auto node = add_node(side, std::move(*inferred), PropertyMap(), created);
  if (!node) return std::unexpected(std::move(node.error()));
  return {};
}

Result<EdgeUid> Graph::add_edge(Term term, PropertyMap properties, const CreatedFlag& created) {
  const Uid uid = register_term(term);
  const std::optional<TypeRepr> repr = type_index.get(uid);
  if (!repr) return fail(errors::RuntimeError{"unable to get term rep of a just initialized term", "new edge"});
  const TypeRepr::Arrow* arrow = repr->as_arrow();
  if (arrow == nullptr) return fail(errors::InvalidTerm{"to create an edge you must provide a term of an arrow type"});
  const EdgeUid edge{arrow->left, arrow->right};

  type_to_edge_index.insert(uid, edge);
  edge_to_type_index.insert(edge, uid);
  const std::optional<EdgeRow> out_row = start_to_edge_index.get(edge.start);
  if (!out_row) {
    return fail(errors::IndexCorruption{"start_to_edge_index not initialized for some node already in the graph",
                                        "add edge"});
  }
  (*out_row)->insert(edge);
  const std::optional<EdgeRow> in_row = end_to_edge_index.get(edge.end);
  if (!in_row) {
    return fail(
        errors::IndexCorruption{"end_to_edge_index not initialized for some node already in the graph", "add edge"});
  }
  (*in_row)->insert(edge);
  if (!edge_index.insert(edge, std::move(properties))) created->store(true);

  // The end node takes the edge's term applied to the start node's term, if
  // the start has one and the end has none; unlike add_node, no spread
  // follows.
  if (!term_index.contains(edge.start) || term_index.contains(edge.end)) return edge;
  auto start_term = term_box_from_uid(edge.start);
  if (!start_term) return std::unexpected(std::move(start_term.error()));
  auto end_term = Term::apply(std::make_shared<const Term>(term), std::move(*start_term));
  if (!end_term) return std::unexpected(std::move(end_term.error()));
  const auto [end_uid, took_term] = register_term_impl(*end_term, true);
  if (!took_term || type_to_edge_index.contains(end_uid)) return edge;
  // The end node's new term is an edge itself when its type is an arrow.
  auto stored = term_from_uid(end_uid);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (Status status = add_arrow_term_edge(std::move(*stored), created); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return edge;
}

Status Graph::add_arrow_term_edge(Term term, const CreatedFlag& created) {
  const Arrow* arrow = term.type()->as_arrow();
  if (arrow == nullptr) return {};
  // Both sides are registered before either node is made.
  const Uid left = register_type(*arrow->left);
  const Uid right = register_type(*arrow->right);
  if (Status status = ensure_side_node(arrow->left, left, created); !status) return status;
  if (Status status = ensure_side_node(arrow->right, right, created); !status) return status;
  if (auto edge = add_edge(std::move(term), PropertyMap(), created); !edge) return std::unexpected(std::move(edge.error()));
  return {};
}

Result<std::optional<Uid>> Graph::propagate_step(const Uid& start, const EdgeUid& edge, const CreatedFlag& created) {
  if (term_index.contains(edge.end)) return std::nullopt;
  // The stored boxes themselves: the new term shares both, so a chain's
  // terms hold one new box per step.
  auto start_term = term_box_from_uid(start);
  if (!start_term) return std::unexpected(std::move(start_term.error()).attach(kPropagateStartTerm));
  const std::optional<Uid> edge_type = edge_to_type_index.get(edge);
  if (!edge_type) {
    return fail(
        errors::IndexCorruption{"edge exists in EdgeIndex without appearing in EdgeToTypeIndex", "graph - add node"});
  }
  auto edge_term = term_box_from_uid(*edge_type);
  if (!edge_term) return std::unexpected(std::move(edge_term.error()).attach(kPropagateEdgeTerm));
  auto new_term = Term::apply(std::move(*edge_term), std::move(*start_term));
  if (!new_term) return std::unexpected(std::move(new_term.error()).attach(kPropagateApply));
  TypePtr type = new_term->type();
  auto inserted = insert_node(std::move(type), std::move(*new_term), PropertyMap(), created);
  if (!inserted) return std::unexpected(std::move(inserted.error()).attach(kPropagateAddNode));
  if (!inserted->new_term) return std::nullopt;
  return inserted->uid;
}

Status Graph::propagate_term(const Uid& start, const EdgeUid& edge, const CreatedFlag& created) {
  auto reached = propagate_step(start, edge, created);
  if (!reached) return std::unexpected(std::move(reached.error()));
  if (!*reached) return {};
  return propagate_from(**reached, created, 1);
}

Status Graph::propagate_from(const Uid& origin, const CreatedFlag& created, std::size_t origin_depth) {
  // One level of the spread at a time: the out-edges of every node that took
  // a term at the level before, each edge a parallel item. A node keeps the
  // first term it gets, so the spread ends, cycles included.
  struct Item {
    Uid start;
    EdgeUid edge;
  };
  std::vector<Uid> reached{origin};
  for (std::size_t depth = origin_depth;; ++depth) {
    std::vector<Item> items;
    for (const Uid& node : reached) {
      const std::optional<EdgeRow> row = start_to_edge_index.get(node);
      if (!row) {
        return std::unexpected(through_steps(
            ErrorReport(errors::IndexCorruption{"node exists without row in the StartToEdgeIndex", "graph - add node"}),
            depth));
      }
      for (const EdgeUid& edge : (*row)->keys()) items.push_back(Item{node, edge});
    }
    if (items.empty()) return {};

    std::vector<std::optional<Uid>> took_term(items.size());
    Status level = parallel_for_each(items.size(), [&](std::size_t index) -> Status {
      auto step = propagate_step(items[index].start, items[index].edge, created);
      if (!step) return std::unexpected(through_steps(std::move(step.error()), depth));
      took_term[index] = *step;
      return {};
    });
    if (!level) return level;
    reached.clear();
    for (const auto& node : took_term) {
      if (node) reached.push_back(*node);
    }
  }
}

}  // namespace quorvex
