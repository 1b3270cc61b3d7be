// Path creation, first half: the per-row records and the inference loop that
// fills them from bindings, schemas, constants and neighbouring elements.

#include <utility>

#include "quorvex/graph/create.hpp"
#include "quorvex/graph/graph.hpp"
#include "quorvex/platform/fault.hpp"

namespace quorvex {
namespace {

constexpr const char* kNodeAlreadyMatched = "create path - node data inference - node already matched";
constexpr const char* kEdgeAlreadyMatched = "create path - edge data inference - edge already matched";

constexpr const char* kBoundNode = "graph - create path [src\\graph\\create:144]";
constexpr const char* kBoundNodeType = "graph - create path [src\\graph\\create:149]";
constexpr const char* kBoundNodeTerm = "graph - create path [src\\graph\\create:156]";
constexpr const char* kNodeTypeCheck = "graph - create path [src\\graph\\create:211]";
constexpr const char* kNodeTypeConvert = "graph - create path [src\\graph\\create:219]";
constexpr const char* kNodeTermCheck = "graph - create path [src\\graph\\create:258]";
constexpr const char* kNodeTermConvert = "graph - create path [src\\graph\\create:271]";
constexpr const char* kNodeConstant = "graph - create path [src\\graph\\create:293]";
constexpr const char* kApplyLeft = "graph - create path [src\\graph\\create:355]";
constexpr const char* kApplyRight = "graph - create path [src\\graph\\create:439]";
constexpr const char* kBoundEdge = "graph - create path [src\\graph\\create:526]";
constexpr const char* kBoundEdgeType = "graph - create path [src\\graph\\create:536]";
constexpr const char* kBoundEdgeTerm = "graph - create path [src\\graph\\create:541]";
constexpr const char* kEdgeTypeCheck = "graph - create path [src\\graph\\create:585]";
constexpr const char* kEdgeTypeConvert = "graph - create path [src\\graph\\create:591]";
constexpr const char* kEdgeTermCheck = "graph - create path [src\\graph\\create:625]";
constexpr const char* kEdgeTermConvert = "graph - create path [src\\graph\\create:636]";
constexpr const char* kEdgeConstant = "graph - create node [src\\graph\\create:712]";

constexpr const char* kEdgeWithoutType = "Edge exists in EdgeIndex without corresponding entry at EdgeToTypeIndex.";
constexpr const char* kEdgeNotArrow = "edge must have an arrow type";
constexpr const char* kEdgeTypeDiffers = "inferred type of an edge does not match the actual type of the edge";

// The 'any' direction is refused where a row first needs to know which end
// of an edge is which; each site keeps its own message.
constexpr const char* kAnyUnsupported = "not yet implemented: the 'any' direction is not supported yet";
constexpr const char* kAnyUnsupportedDot = "not yet implemented: the 'any' direction is not supported yet.";
constexpr const char* kAnyUnimplemented = "not yet implemented: the 'any' direction is not implemented yet.";

PropertyMap copy_properties(const std::optional<PropertyMap>& source) {
  // Nothing is ever inserted into a record's map: without a brace group it
  // is stored as the bare handle it would be compacted to anyway.
  if (!source) return PropertyMap::bare_handle();
  return source->copied();
}

using Candidates = PathInference::Candidates;

template <typename Record>
const TypePtr& known_type(const Record& record, const Candidates& found) {
  return record.type ? record.type : found.type;
}

template <typename Record>
const Term* known_term(const Record& record, const Candidates& found) {
  if (record.term) return &*record.term;
  return found.term ? &*found.term : nullptr;
}

// Writes what the visit found into the record; true when its type or term
// changed.
template <typename Record>
bool update_record(Record& record, Candidates& found, bool type_schema_ok, bool term_schema_ok) {
  bool changed = false;
  if (!record.type && found.type) {
    record.type = std::move(found.type);
    changed = true;
  }
  if (!record.term && found.term) {
    record.term = std::move(found.term);
    changed = true;
  }
  record.type_schema_ok = type_schema_ok;
  record.term_schema_ok = term_schema_ok;
  if (!record.type && record.term) {
    record.type = record.term->type();
    changed = true;
  }
  return changed;
}

// Whether the node is the end (true) or the start (false) of an adjacent
// edge: the edge on a node's left ends at it when it points forward.
bool node_is_end(Direction direction, bool edge_on_left) { return (direction == Direction::Forward) == edge_on_left; }

}  // namespace

NodeData::NodeData(const NodePattern& pattern)
    : variable(pattern.variable ? &*pattern.variable : nullptr), properties(copy_properties(pattern.properties)) {}

EdgeData::EdgeData(const EdgePattern& pattern)
    : variable(pattern.variable ? &*pattern.variable : nullptr),
      properties(copy_properties(pattern.properties)),
      direction(pattern.direction) {}

void WorkList::push(WorkItem item) {
  for (const WorkItem& present : items_) {
    if (present == item) return;
  }
  items_.push_back(item);
}

WorkItem WorkList::pop() {
  const WorkItem item = items_.back();
  items_.pop_back();
  return item;
}

PathInference::PathInference(Graph& graph, const PathPattern& pattern, std::shared_ptr<Match> scope)
    : graph_(graph), pattern_(pattern), scope_(std::move(scope)), work_(2 * pattern.nodes.size()) {
  nodes_.reserve(pattern.nodes.size());
  for (const NodePattern& node : pattern.nodes) nodes_.emplace_back(node);
  edges_.reserve(pattern.edges.size());
  for (const EdgePattern& edge : pattern.edges) edges_.emplace_back(edge);
  // At most one entry per record.
  inferred_.reserve(nodes_.size() + edges_.size());
}

void PathInference::read_ahead() {
  // The visits register one node after the other, and in a large store each
  // registration waits for misses of its own: the nodes named by a bare type
  // variable, which registration will look up by that variable's Uid, are
  // asked for together first, in two steps. Only loads: nothing the visits
  // decide depends on it.
  if (pattern_.nodes.size() < 2) return;
  constexpr std::size_t kNone = ~std::size_t{0};
  absl::InlinedVector<std::size_t, 3> index(pattern_.nodes.size(), kNone);
  for (std::size_t i = 0; i < pattern_.nodes.size(); ++i) {
    const NodePattern& node = pattern_.nodes[i];
    if (!node.type_schema) continue;
    const TypePattern::Variable* variable = node.type_schema->compiled.as_variable();
    if (variable == nullptr) continue;
    const Uid uid = TypeRepr::variable_uid(variable->name);
    graph_.read_ahead_node(uid);
    index[i] = ahead_.size();
    ahead_.emplace_back(&variable->name, uid);
  }
  // An edge between two of them has the arrow between their types unless
  // its own records say otherwise; its entries are asked for too.
  for (std::size_t i = 0; i < pattern_.edges.size(); ++i) {
    const Direction direction = pattern_.edges[i].direction;
    if (direction == Direction::Any || index[i] == kNone || index[i + 1] == kNone) continue;
    const bool forward = direction == Direction::Forward;
    const std::size_t left = forward ? index[i] : index[i + 1];
    const std::size_t right = forward ? index[i + 1] : index[i];
    const Uid uid = TypeRepr{TypeRepr::Arrow{ahead_[left].second, ahead_[right].second}}.uid();
    graph_.read_ahead_edge(uid, EdgeUid{ahead_[left].second, ahead_[right].second});
    ahead_arrows_.push_back(AheadArrow{left, right, uid});
  }
  for (const auto& [name, uid] : ahead_) graph_.read_ahead_node_keys(uid);
}

const Uid* PathInference::ahead_arrow_uid(const Type& type) const {
  const Arrow* arrow = type.as_arrow();
  if (arrow == nullptr || ahead_arrows_.empty()) return nullptr;
  const Variable* left = arrow->left->as_variable();
  const Variable* right = arrow->right->as_variable();
  if (left == nullptr || right == nullptr) return nullptr;
  for (const AheadArrow& ahead : ahead_arrows_) {
    if (*ahead_[ahead.left].first == left->name && *ahead_[ahead.right].first == right->name) return &ahead.uid;
  }
  return nullptr;
}

const Uid* PathInference::ahead_uid(const Type& type) const {
  const Variable* variable = type.as_variable();
  if (variable == nullptr) return nullptr;
  for (const auto& [name, uid] : ahead_) {
    if (*name == variable->name) return &uid;
  }
  return nullptr;
}

Status PathInference::run() {
  read_ahead();
  // Visited from the back: the last node first, then the last edge, and so on.
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    work_.push({i, true});
    if (i < edges_.size()) work_.push({i, false});
  }
  while (!work_.empty()) {
    const WorkItem item = work_.pop();
    Status status = item.is_node ? node_step(item.index) : edge_step(item.index);
    if (!status) return status;
  }
  return {};
}

void PathInference::push_unchecked_types() {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i].type_schema_ok) work_.push({i, true});
  }
  for (std::size_t j = 0; j < edges_.size(); ++j) {
    if (!edges_[j].type_schema_ok) work_.push({j, false});
  }
}

void PathInference::push_unchecked_terms() {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i].term_schema_ok) work_.push({i, true});
  }
  for (std::size_t j = 0; j < edges_.size(); ++j) {
    if (!edges_[j].term_schema_ok) work_.push({j, false});
  }
}

template <typename Record>
Result<bool> PathInference::type_schema_step(const Record& record, const std::optional<TypeSchema>& schema,
                                             Candidates& found, const char* check_context,
                                             const char* convert_context) {
  if (record.type_schema_ok || !schema) return true;
  if (const TypePtr& type = known_type(record, found)) {
    const Uid uid = graph_.register_type(*type);
    auto fit = graph_.check_type_matches(uid, schema->compiled, scope_);
    if (!fit) return pass_on(fit, check_context);
    // A known type that does not fit stays; the checks report it.
    if (!*fit) return false;
    scope_ = std::move(**fit);
    ++scope_changes_;
    push_unchecked_types();
    return true;
  }
  auto type = graph_.type_schema_to_type(*schema, scope_);
  if (!type) return pass_on(type, convert_context);
  found.type = std::move(*type);
  return true;
}

template <typename Record>
Result<bool> PathInference::term_schema_step(const Record& record, const std::optional<TermSchema>& schema,
                                             Candidates& found, const char* check_context,
                                             const char* convert_context) {
  if (record.term_schema_ok || !schema) return true;
  if (const Term* term = known_term(record, found)) {
    const Uid uid = graph_.register_term(*term);
    auto fit = graph_.check_term_matches(uid, schema->compiled, scope_);
    if (!fit) return pass_on(fit, check_context);
    if (!*fit) return false;
    scope_ = std::move(**fit);
    ++scope_changes_;
    push_unchecked_terms();
    return true;
  }
  auto term = graph_.term_schema_to_term(*schema, scope_);
  if (!term) {
    // A variable of the schema that nothing binds yet: try again on a later
    // visit, after a check may have bound it.
    if (term.error().current_error().is<errors::VariableNotFound>()) return false;
    return pass_on(term, convert_context);
  }
  found.term = std::move(*term);
  return true;
}

Status PathInference::constant_step(const TypePtr& type, bool is_node, Candidates& found, const char* context) {
  // The work list visits a record again whenever a neighbour changes, and
  // what the constants give a type cannot change meanwhile (constants and
  // types are never written after they are stored): each type is asked
  // about once. A record's type box, once set, stays, so a box asked about
  // already is not even registered again.
  for (const Inferred& known : inferred_) {
    if (known.box == type) {
      if (known.term) found.term = *known.term;
      return {};
    }
  }
  // A type read ahead takes the Uid computed there instead of hashing it
  // again (a Uid depends on the type alone).
  const Uid* ahead_arrow = is_node ? nullptr : ahead_arrow_uid(*type);
  if (ahead_arrow != nullptr) type->remember_uid(*ahead_arrow);
  bool node_absent = false;
  const Uid* ahead = is_node ? ahead_uid(*type) : nullptr;
  const Uid uid = is_node ? graph_.register_node_type(*type, ahead, &node_absent) : graph_.register_type(*type);
  if (node_absent && ahead != nullptr && inferred_.empty()) {
    // The first node registered is new: the path's other nodes then mostly
    // are too, and registering a new node reads its type's entries, asked
    // for now, ahead of their visits (only loads, which a stored node makes
    // in vain).
    for (const auto& [name, other] : ahead_) {
      if (&other != ahead) graph_.read_ahead_type(other);
    }
  }
  if (!is_node) graph_.prefetch_edge(*type, ahead_arrow != nullptr);
  // Another box of a type asked about already.
  for (const Inferred& known : inferred_) {
    if (known.uid == uid) {
      std::optional<Term> term = known.term;
      if (term) found.term = *term;
      inferred_.push_back(Inferred{type, uid, std::move(term)});
      return {};
    }
  }
  // The caller's type is the one the rebuild would give.
  auto inferred = graph_.infer_term(uid, type);
  if (!inferred) return pass_on(inferred, context);
  inferred_.push_back(Inferred{type, uid, *inferred, node_absent});
  if (*inferred) found.term = std::move(**inferred);
  return {};
}

bool PathInference::node_found_absent(const Type& type) const noexcept {
  const Uid* uid = type.known_uid();
  if (uid == nullptr) return false;
  for (const Inferred& known : inferred_) {
    if (known.node_absent && known.uid == *uid) return true;
  }
  return false;
}

Status PathInference::node_from_edge(const NodeData& node, const EdgeData& edge, const NodeData& other,
                                     bool edge_on_left, Candidates& found) {
  const bool is_end = node_is_end(edge.direction, edge_on_left);
  if (!known_type(node, found) && edge.type) {
    const Arrow* arrow = edge.type->as_arrow();
    if (arrow == nullptr) return fail(errors::InvalidType{kEdgeNotArrow});
    if (edge.direction == Direction::Any) internal_fault(edge_on_left ? kAnyUnsupported : kAnyUnsupportedDot);
    found.type = is_end ? arrow->right : arrow->left;
  }
  if (known_term(node, found) == nullptr && edge.term && other.term) {
    if (edge.direction == Direction::Any) internal_fault(kAnyUnimplemented);
    if (is_end) {
      auto applied = Term::apply(*edge.term, *other.term);
      if (!applied) return pass_on(applied, edge_on_left ? kApplyLeft : kApplyRight);
      found.term = std::move(*applied);
    } else if (const Application* application = other.term->as_application();
               application != nullptr && *application->function == *edge.term) {
      // The other node's term is this edge applied to something: that
      // something is this node's term.
      found.term = *application->argument;
    }
  }
  return {};
}

Status PathInference::node_step(std::size_t t) {
  NodeData& node = nodes_[t];
  const NodePattern& pattern = pattern_.nodes[t];
  Candidates found;

  // A variable found unbound is not looked up again until the scope changes.
  if (node.variable && node.unbound_in != scope_changes_) {
    if (const auto element = scope_->get(*node.variable); !element) {
      node.unbound_in = scope_changes_;
    } else {
      auto uid = element->as_node(*node.variable, kNodeAlreadyMatched);
      if (!uid) return pass_on(uid, kBoundNode);
      // A node's type never changes, and a record keeps what it has: a
      // revisit asks only for a term the record still lacks, and a node
      // without one (most bound nodes) gives no TermNotFound report to drop.
      if (!node.type) {
        auto type = graph_.type_from_uid(*uid);
        if (!type) return pass_on(type, kBoundNodeType);
        found.type = std::move(*type);
      }
      if (!node.term && graph_.term_index.contains(*uid)) {
        auto term = graph_.term_from_uid(*uid);
        if (term) {
          found.term = std::move(*term);
        } else if (!term.error().current_error().is<errors::TermNotFound>()) {
          return pass_on(term, kBoundNodeTerm);
        }
      }
    }
  }

  auto type_ok = type_schema_step(node, pattern.type_schema, found, kNodeTypeCheck, kNodeTypeConvert);
  if (!type_ok) return pass_on(type_ok);
  auto term_ok = term_schema_step(node, pattern.term_schema, found, kNodeTermCheck, kNodeTermConvert);
  if (!term_ok) return pass_on(term_ok);

  if (known_term(node, found) == nullptr) {
    if (const TypePtr& type = known_type(node, found)) {
      if (Status status = constant_step(type, true, found, kNodeConstant); !status) return status;
    }
  }

  const std::size_t last = nodes_.size() - 1;
  if (t > 0) {
    if (Status status = node_from_edge(node, edges_[t - 1], nodes_[t - 1], true, found); !status) return status;
  }
  if (t < last) {
    if (Status status = node_from_edge(node, edges_[t], nodes_[t + 1], false, found); !status) return status;
  }

  if (update_record(node, found, *type_ok, *term_ok)) {
    if (t > 0) {
      work_.push({t - 1, false});
      work_.push({t - 1, true});
    }
    if (t < last) {
      work_.push({t, false});
      work_.push({t + 1, true});
    }
  }
  return {};
}

Status PathInference::edge_step(std::size_t t) {
  EdgeData& edge = edges_[t];
  const EdgePattern& pattern = pattern_.edges[t];
  const NodeData& left = nodes_[t];
  const NodeData& right = nodes_[t + 1];
  Candidates found;

  // A variable found unbound is not looked up again until the scope changes.
  if (edge.variable && edge.unbound_in != scope_changes_) {
    if (const auto element = scope_->get(*edge.variable); !element) {
      edge.unbound_in = scope_changes_;
    } else {
      auto uid = element->as_edge(*edge.variable, kEdgeAlreadyMatched);
      if (!uid) return pass_on(uid, kBoundEdge);
      const std::optional<Uid> type_uid = graph_.edge_to_type_index.get(*uid);
      if (!type_uid) return fail(errors::IndexCorruption{kEdgeWithoutType, kEdgeAlreadyMatched});
      auto type = graph_.type_from_uid(*type_uid);
      if (!type) return pass_on(type, kBoundEdgeType);
      found.type = std::move(*type);
      // A stored edge always has a term: here a missing one is an error.
      auto term = graph_.term_from_uid(*type_uid);
      if (!term) return pass_on(term, kBoundEdgeTerm);
      found.term = std::move(*term);
    }
  }

  auto type_ok = type_schema_step(edge, pattern.type_schema, found, kEdgeTypeCheck, kEdgeTypeConvert);
  if (!type_ok) return pass_on(type_ok);
  auto term_ok = term_schema_step(edge, pattern.term_schema, found, kEdgeTermCheck, kEdgeTermConvert);
  if (!term_ok) return pass_on(term_ok);

  const bool forward = edge.direction == Direction::Forward;
  if (left.type && right.type) {
    if (edge.direction == Direction::Any) internal_fault(kAnyUnsupportedDot);
    TypePtr arrow = forward ? make_arrow(left.type, right.type) : make_arrow(right.type, left.type);
    if (const TypePtr& type = known_type(edge, found)) {
      if (!(*type == *arrow)) return fail(errors::InvalidType{kEdgeTypeDiffers});
    } else {
      found.type = std::move(arrow);
    }
  }

  if (known_term(edge, found) == nullptr && left.term && right.term) {
    if (edge.direction == Direction::Any) internal_fault(kAnyUnsupported);
    const Term& start = forward ? *left.term : *right.term;
    const Term& end = forward ? *right.term : *left.term;
    if (const Application* application = end.as_application();
        application != nullptr && *application->argument == start) {
      found.term = *application->function;
    }
  }

  if (known_term(edge, found) == nullptr) {
    if (const TypePtr& type = known_type(edge, found)) {
      if (Status status = constant_step(type, false, found, kEdgeConstant); !status) return status;
    }
  }

  if (update_record(edge, found, *type_ok, *term_ok)) {
    work_.push({t, true});
    work_.push({t + 1, true});
  }
  return {};
}

}  // namespace quorvex
