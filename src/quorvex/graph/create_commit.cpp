// Path creation, second half: the call over all rows, and for each row the
// budget pre-check, the checks of the inferred records, the creation permit,
// the commit of nodes and edges and the new row.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quorvex/graph/create.hpp"
#include "quorvex/graph/graph.hpp"
#include "quorvex/platform/parallel.hpp"

namespace quorvex {
namespace {

constexpr const char* kInvalidPath = "graph - create path [src\\graph\\create:85]";
constexpr const char* kPermit = "graph - create path [src\\graph\\create:806]";
constexpr const char* kAddBoundNode = "graph - create path [src\\graph\\create:816]";
constexpr const char* kBindNode = "graph - create path [src\\graph\\create:822]";
constexpr const char* kAddNode = "graph - create path [src\\graph\\create:833]";
constexpr const char* kAddBoundEdge = "graph - create path [src\\graph\\create:848]";
constexpr const char* kBindEdge = "graph - create path [src\\graph\\create:853]";
constexpr const char* kAddEdge = "graph - create path [src\\graph\\create:859]";

constexpr const char* kNodeWithoutType = "Unable to infer the type of a node contained in the pattern";
constexpr const char* kNodeTypeMismatch = "Inferred type for node does not match the provided schema";
constexpr const char* kNodeTermMismatch = "Inferred term for node does not match the provided schema";
constexpr const char* kEdgeWithoutTerm = "Unable to infer the term of an edge contained in the pattern";
constexpr const char* kEdgeTermTypeDiffers = "Inferred type for edge does not match the type of the term of the edge";
constexpr const char* kEdgeTermMismatch = "Inferred term for edge does not match the provided schema";
constexpr const char* kEdgeTypeMismatch = "Inferred type for edge does not match the provided schema";

}  // namespace

Status PathInference::check() const {
  auto invalid = [this](const char* reason) { return fail(errors::InvalidPattern{pattern_.pattern, reason}); };
  for (const NodeData& node : nodes_) {
    if (!node.type) return invalid(kNodeWithoutType);
    if (!node.type_schema_ok) return invalid(kNodeTypeMismatch);
    // A node without a term is committed without one, whatever its schema.
    if (node.term && !node.term_schema_ok) return invalid(kNodeTermMismatch);
  }
  for (const EdgeData& edge : edges_) {
    if (!edge.term) return invalid(kEdgeWithoutTerm);
    // The edge joins the sides of its term's type, which must be the type
    // inferred for it.
    if (!edge.type || !(*edge.term->type() == *edge.type)) return invalid(kEdgeTermTypeDiffers);
    if (!edge.term_schema_ok) return invalid(kEdgeTermMismatch);
    if (!edge.type_schema_ok) return invalid(kEdgeTypeMismatch);
  }
  return {};
}

Result<std::shared_ptr<MatchRows>> Graph::create_path(const PathPattern& pattern, std::shared_ptr<MatchRows> rows,
                                                      NodeFilter filter, bool keep_rows) {
  if (Status valid = pattern.validate(); !valid) return pass_on(valid, kInvalidPath);
  if (!rows) return keep_rows ? std::make_shared<MatchRows>(1) : nullptr;
  // Each input row yields at most one row: no more shards than input rows,
  // so a one-row query does not make and free a pool-sized shard array.
  // Rows nobody reads get no map at all.
  const std::size_t count = rows->size();
  const auto result = keep_rows ? std::make_shared<MatchRows>(std::min(count, default_shard_count())) : nullptr;
  MatchIdCounter ids;

  // One row (every query's first operation) runs here: no snapshot, no loop.
  if (count == 1) {
    const MatchRow* only = nullptr;
    rows->for_each([&](std::uint64_t, const MatchRow& row) { only = &row; });
    if (Status status = create_path_for_row(*only, pattern, filter, result.get(), ids); !status) {
      return pass_on(status);
    }
    return result;
  }

  // A snapshot in the rows' iteration order: no shard of the input stays
  // locked while a row waits for a permit, and the earliest failing index is
  // the earliest row in that order.
  const std::vector<MatchRow> input = rows->parallel_collect([](std::uint64_t, const MatchRow& row) { return row; });
  Status status = parallel_for_each(input.size(), [&](std::size_t index) {
    return create_path_for_row(input[index], pattern, filter, result.get(), ids);
  });
  if (!status) return pass_on(status);
  return result;
}

Result<std::shared_ptr<MatchRows>> Graph::create_path_from_root(const PathPattern& pattern, NodeFilter filter,
                                                                bool keep_rows) {
  if (Status valid = pattern.validate(); !valid) return pass_on(valid, kInvalidPath);
  const auto result = keep_rows ? std::make_shared<MatchRows>(1) : nullptr;
  MatchIdCounter ids;
  // The root row as MatchRows::root() holds it, without the map around it.
  const MatchRow root{Uid{}, Match::make()};
  if (Status status = create_path_for_row(root, pattern, filter, result.get(), ids); !status) return pass_on(status);
  return result;
}

Status Graph::create_path_for_row(const MatchRow& row, const PathPattern& pattern, const NodeFilter& filter,
                                  MatchRows* result, MatchIdCounter& ids) {
  // Budget pre-check: a used-up counter saves the whole row's work. Nothing
  // is drawn here; the counter may still run out before the permit step.
  const std::shared_ptr<CreationCounter> counter = row.match->nearest_counter();
  if (counter && counter->remaining() == 0) return {};

  // The visits only read the row's scope (checks bind into children of
  // it); the row's new scope is made at the end.
  PathInference inference(*this, pattern, row.match);
  if (Status status = inference.run(); !status) return status;
  if (Status status = inference.check(); !status) return status;

  // The flag lives as long as this row's insertions, which only borrow it:
  // a handle that owns nothing points at it, instead of a block per row.
  std::atomic<bool> created_here{false};
  const CreatedFlag created(std::shared_ptr<void>(), &created_here);
  // The permit comes from the row's own chain, after the checks: rows that
  // fail never take one. Held until the row ends; a permit dropped on a
  // failure path (or by an exception) goes back unspent.
  std::optional<CreationPermit> permit;
  // Counters are set by LIMIT, which never runs alongside a CREATE of the
  // same rows: a chain without one at the pre-check still has none.
  if (counter) {
    auto drawn = row.match->get_counter();
    if (drawn) {
      if (!*drawn) return {};  // used up while this row was inferring
      permit.emplace(std::move(**drawn));
    } else if (!drawn.error().current_error().is<errors::CreationCounterNotFound>()) {
      return pass_on(drawn, kPermit);
    }
    // Without a counter on the chain the row's creation is not limited.
  }

  // The scope the visits ended with: the row's, or the last check's child
  // of it. The new elements' bindings are gathered and put into a child of
  // it in one step once every element is in.
  const std::shared_ptr<Match>& scope = inference.scope();
  absl::InlinedVector<Match::Binding, 4> bindings;
  // Bound before the CREATE, or by an earlier occurrence of the variable in
  // this path. A variable the visits found unbound in the final scope is
  // not looked up again.
  auto bound = [&](const std::string& name, std::uint32_t unbound_in) {
    for (const Match::Binding& binding : bindings) {
      if (binding.first == name) return true;
    }
    return !inference.unbound_in_scope(unbound_in) && scope->contains(name);
  };
  Uid prev_uid{};
  for (NodeData& node : inference.nodes()) {
    if (node.variable && bound(*node.variable, node.unbound_in)) continue;
    // A node the visits found missing is stored without asking again.
    const bool absent = inference.node_found_absent(*node.type);
    auto uid = add_node(node.type, std::move(node.term), std::move(node.properties), created, absent);
    if (!uid) return pass_on(uid, node.variable ? kAddBoundNode : kAddNode);
    if (node.variable) bindings.emplace_back(*node.variable, MatchElement::node(*uid));
    if (filter) filter->insert(*uid);
    prev_uid = *uid;
  }
  for (EdgeData& edge : inference.edges()) {
    if (edge.variable && bound(*edge.variable, edge.unbound_in)) continue;
    auto uid = add_edge(std::move(*edge.term), std::move(edge.properties), created);
    if (!uid) return pass_on(uid, edge.variable ? kAddBoundEdge : kAddEdge);
    if (edge.variable) bindings.emplace_back(*edge.variable, MatchElement::edge(*uid));
  }
  // The permit is spent only when something new was inserted, nested
  // insertions included; otherwise it is given back after the row is in
  // place.
  const auto spend_permit = [&] {
    if (permit && created->load()) {
      permit->set_used();
      std::move(*permit).release();
      permit.reset();
    }
  };
  const auto give_back_permit = [&] {
    if (permit) {
      std::move(*permit).release();
      permit.reset();
    }
  };
  if (result == nullptr) {
    // Nobody reads the row: no scope is made for it.
    spend_permit();
    give_back_permit();
    return {};
  }
  std::shared_ptr<Match> row_scope = Match::make_bound(scope, bindings);
  if (!row_scope) {
    // Only a binding that appeared meanwhile refuses the list: inserted one
    // by one, the first it refuses reports it.
    row_scope = Match::make(scope);
    for (const auto& [name, element] : bindings) {
      if (Status inserted = row_scope->insert(name, element); !inserted) {
        return pass_on(inserted, element.kind() == MatchElement::Kind::Node ? kBindNode : kBindEdge);
      }
    }
  }
  spend_permit();
  result->insert(ids.next(), MatchRow{prev_uid, std::move(row_scope)});
  give_back_permit();
  return {};
}

}  // namespace quorvex
