#pragma once
// The per-row records of path creation (Graph::create_path): one record per
// node and edge of the path, filled by the inference loop and committed once
// every check has passed, and the visit stack that drives the loop.
//
// A row owns its records and its work list alone; nothing here is shared
// between threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quorvex/errors.hpp"
#include "quorvex/graph/handles.hpp"
#include "quorvex/matches.hpp"
#include "quorvex/patterns/edge.hpp"
#include "quorvex/patterns/node.hpp"
#include "quorvex/patterns/path.hpp"
#include "quorvex/properties.hpp"
#include "quorvex/typing/term.hpp"
#include "quorvex/typing/types.hpp"

namespace quorvex {

// What the row knows of one node of the path. `type` and `term`, once set,
// are never replaced; the two flags, once true, never become false. A flag is
// true when the pattern has no such schema, the value was taken from the
// schema, or the known value was found to match it.
struct NodeData {
  const std::string* variable = nullptr;  // the pattern's, which outlives the record; null for none
  TypePtr type;                           // null while unknown
  std::optional<Term> term;
  // The record's own map (bare without a brace group); the pattern's map is
  // never stored.
  PropertyMap properties = PropertyMap::bare_handle();
  bool type_schema_ok = false;
  bool term_schema_ok = false;
  // The scope (PathInference's count of scope changes) in which `variable`
  // was last found unbound; 0 for none.
  std::uint32_t unbound_in = 0;

  // A record for `pattern`, holding copies of its properties (made in
  // place: the records of a path live inside the inference).
  explicit NodeData(const NodePattern& pattern);
};

// As NodeData, for one edge; `direction` names its start and end: forward
// runs from the node before it in the path to the node after it, backward
// the other way.
struct EdgeData {
  const std::string* variable = nullptr;
  TypePtr type;  // null while unknown
  std::optional<Term> term;
  PropertyMap properties = PropertyMap::bare_handle();
  bool type_schema_ok = false;
  bool term_schema_ok = false;
  std::uint32_t unbound_in = 0;  // as NodeData's
  Direction direction = Direction::Any;

  explicit EdgeData(const EdgePattern& pattern);
};

// One record to visit: node `index` or edge `index`.
struct WorkItem {
  std::uint64_t index = 0;
  bool is_node = false;

  friend bool operator==(const WorkItem&, const WorkItem&) = default;
};

// A stack of records to visit that never holds an item twice: pushing an item
// that is already anywhere in it changes nothing. For a path of n nodes it
// never holds more than 2n - 1 items, so its room is reserved once (inside
// the list for the short paths most queries create).
class WorkList {
 public:
  explicit WorkList(std::size_t capacity) { items_.reserve(capacity); }

  // Appends `item` unless it is already in the list (a linear scan: the list
  // is as short as the path).
  void push(WorkItem item);
  // Takes off the last item; the list must not be empty.
  WorkItem pop();
  bool empty() const noexcept { return items_.empty(); }
  // The items, bottom first.
  std::vector<WorkItem> items() const { return {items_.begin(), items_.end()}; }

 private:
  absl::InlinedVector<WorkItem, 8> items_;
};

// The inference loop of one row: fills one record per node and edge of the
// path, visiting records from the work list until it is empty. A visit reads
// the neighbouring records only, never a neighbour's unsaved findings. The
// only writes to the store are registrations of the types and terms met.
// Successful schema checks replace the current scope with the one they
// return, so later lookups, conversions and the commit see their bindings.
class PathInference {
 public:
  // Candidates of one visit: what it found before writing it into the
  // record.
  struct Candidates {
    TypePtr type;
    std::optional<Term> term;
  };

  // Records for every element of `pattern` (which must be valid: one node
  // more than edges); `scope` is the row's Match, which the visits only
  // read: a check that binds makes a child of it.
  PathInference(Graph& graph, const PathPattern& pattern, std::shared_ptr<Match> scope);

  // Runs the loop to its end; the first failing visit ends it. Records may
  // still lack values afterwards: the checks decide what that means.
  [[nodiscard]] Status run();

  // The first record that cannot be committed, as InvalidPattern {the path's
  // text, the reason}: nodes in order, then edges in order.
  [[nodiscard]] Status check() const;

  // The records of a path of a few elements live inside the inference: a
  // one-row CREATE allocates none.
  using Nodes = absl::InlinedVector<NodeData, 3>;
  using Edges = absl::InlinedVector<EdgeData, 2>;
  const Nodes& nodes() const noexcept { return nodes_; }
  const Edges& edges() const noexcept { return edges_; }
  Nodes& nodes() noexcept { return nodes_; }
  Edges& edges() noexcept { return edges_; }
  const std::shared_ptr<Match>& scope() const noexcept { return scope_; }
  // Whether a record's variable was last found unbound in scope(), which
  // then still lacks it.
  bool unbound_in_scope(std::uint32_t unbound_in) const noexcept { return unbound_in == scope_changes_; }
  // Whether the visits found the store without a node of the type variable
  // `type` (the box a node record holds).
  bool node_found_absent(const Type& type) const noexcept;

 private:
  [[nodiscard]] Status node_step(std::size_t t);
  [[nodiscard]] Status edge_step(std::size_t t);
  // The new value of a record's schema flag; a fit replaces the scope and
  // queues every record whose flag of that kind is still false.
  template <typename Record>
  [[nodiscard]] Result<bool> type_schema_step(const Record& record, const std::optional<TypeSchema>& schema,
                                              Candidates& found, const char* check_context,
                                              const char* convert_context);
  template <typename Record>
  [[nodiscard]] Result<bool> term_schema_step(const Record& record, const std::optional<TermSchema>& schema,
                                              Candidates& found, const char* check_context,
                                              const char* convert_context);
  // `is_node`: the record is a node's, which the commit stores.
  [[nodiscard]] Status constant_step(const TypePtr& type, bool is_node, Candidates& found, const char* context);
  // A node's type and term from an adjacent edge and the node at its other
  // end.
  [[nodiscard]] Status node_from_edge(const NodeData& node, const EdgeData& edge, const NodeData& other,
                                      bool edge_on_left, Candidates& found);
  void push_unchecked_types();
  void push_unchecked_terms();
  // Asks the store for the entries of the nodes the path names by a bare
  // type variable, all of them before the visits look any up.
  void read_ahead();
  // The Uid read_ahead computed for the type variable `type`, if any.
  const Uid* ahead_uid(const Type& type) const;
  // The same for an arrow between two such variables.
  const Uid* ahead_arrow_uid(const Type& type) const;

  Graph& graph_;
  const PathPattern& pattern_;
  std::shared_ptr<Match> scope_;
  Nodes nodes_;
  Edges edges_;
  WorkList work_;
  // The scope changes so far, counted from 1: the row's scope binds
  // nothing new while it is unchanged (only its row writes to it, and only
  // after the visits), so a variable found unbound in it stays unbound.
  std::uint32_t scope_changes_ = 1;
  // What infer_term gave each type asked about so far (a path has few), by
  // the type's Uid and by the box asked about, which the entry keeps.
  struct Inferred {
    TypePtr box;
    Uid uid;
    std::optional<Term> term;
    bool node_absent = false;  // a node's type, which no node had when asked
  };
  absl::InlinedVector<Inferred, 4> inferred_;
  // The names read_ahead found (in the pattern) with their types' Uids.
  absl::InlinedVector<std::pair<const std::string*, Uid>, 3> ahead_;
  // The arrows between them that the path's edges will have, as the
  // indexes in ahead_ of their sides, with their Uids.
  struct AheadArrow {
    std::size_t left;
    std::size_t right;
    Uid uid;
  };
  absl::InlinedVector<AheadArrow, 2> ahead_arrows_;
};

}  // namespace quorvex
