// Edge matching: extends each row across the edges that leave its node in a
// pattern's direction and fit the pattern; the new row stands at the edge's
// other end.
//
// Only the edges incident to the row's node are read, never the whole edge
// index. A bound edge variable is followed as it is, without the filter.

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <utility>

#include "quorvex/graph/graph.hpp"
#include "quorvex/platform/fault.hpp"

namespace quorvex {
namespace {

constexpr const char* kBoundKind = R"(graph - match edge pattern [src\graph\matches\edge:39])";
constexpr const char* kBoundCheck = R"(graph - match edge pattern [src\graph\matches\edge:59])";
constexpr const char* kSearchBinding = R"(graph - match edge pattern [src\graph\matches\edge:97])";
constexpr const char* kSearchCheck = R"(graph - match edge pattern [src\graph\matches\edge:115])";
constexpr const char* kCheckType = R"(check edge matches [src\graph\matches\edge:163])";
constexpr const char* kCheckTerm = R"(check edge matches [src\graph\matches\edge:175])";
constexpr const char* kCheckProperties = R"(check edge matches [src\graph\matches\edge:184])";

constexpr const char* kMissingRowContext = "graph - match edge pattern";
constexpr const char* kMissingStartRow =
    "prev_uid should be pointing at a valid node, and it dos not have an entry in the StartToEdgeIndex";
constexpr const char* kMissingEndRow =
    "prev_uid should be pointing at a valid node, and it dos not have an entry in the end_to_edge_index";
constexpr const char* kMissingType = "missing type for edge in edge_to_type_index";
constexpr const char* kMissingTypeContext = "check edge matches";

constexpr const char* kAnyDirection = "not yet implemented: any direction not supported yet";

// Matching has no meaning for an edge without an arrow head yet; reaching one
// is a fault of the caller, not an error of the data.
[[noreturn]] void refuse_any_direction(std::source_location where = std::source_location::current()) {
  internal_fault(kAnyDirection, where);
}

// The node a row continues at after crossing `edge`.
const Uid& far_end(const EdgeUid& edge, Direction direction) {
  return direction == Direction::Backward ? edge.start : edge.end;
}

}  // namespace

Result<std::shared_ptr<MatchRows>> Graph::match_edge_pattern(const EdgePattern& pattern, const MatchRows& rows,
                                                             const NodeFilter& filter) const {
  auto result = std::make_shared<MatchRows>();
  MatchIdCounter ids;
  // Each part of the walk draws its rows' ids a block at a time (a row's
  // edges are walked on its part's thread).
  struct Part {
    const Graph& graph;
    const EdgePattern& pattern;
    const NodeFilter& filter;
    MatchRows& result;
    RowIds ids;
    Status operator()(std::uint64_t, const MatchRow& row) {
      return graph.match_edge_row(pattern, row, filter, result, ids);
    }
    Status finish() { return {}; }
  };
  Status status = rows.parallel_walk([&] { return Part{*this, pattern, filter, *result, RowIds(ids)}; });
  if (!status) return pass_on(status);
  return result;
}

Status Graph::match_edge_row(const EdgePattern& pattern, const MatchRow& row, const NodeFilter& filter,
                             MatchRows& result, RowIds& ids) const {
  if (pattern.variable) {
    if (const std::optional<MatchElement> element = row.match->get(*pattern.variable)) {
      Result<EdgeUid> bound = element->as_edge(*pattern.variable);
      if (!bound) return pass_on(bound, kBoundKind);
      auto fit = check_edge_matches(row.prev_uid, *bound, pattern, row.match);
      if (!fit) return pass_on(fit, kBoundCheck);
      if (!*fit) return {};
      result.insert(ids.next(), MatchRow{far_end(*bound, pattern.direction), std::move(**fit)});
      return {};
    }
  }

  EdgeRow edges;
  switch (pattern.direction) {
    case Direction::Forward: {
      auto found = row_of(row.prev_uid, &NodeRows::start);
      if (!found) return fail(errors::IndexCorruption{kMissingStartRow, kMissingRowContext});
      edges = std::move(*found);
      break;
    }
    case Direction::Backward: {
      auto found = row_of(row.prev_uid, &NodeRows::end);
      if (!found) return fail(errors::IndexCorruption{kMissingEndRow, kMissingRowContext});
      edges = std::move(*found);
      break;
    }
    case Direction::Any: refuse_any_direction();
  }
  // Every edge's check looks up its type entry.
  return edges->parallel_walk(
      [&](const EdgeUid& edge) { edge_to_type_index.prefetch(edge); },
      [&](const EdgeUid& edge) { return match_edge_candidate(pattern, edge, row, filter, result, ids); });
}

Status Graph::match_edge_candidate(const EdgePattern& pattern, const EdgeUid& edge, const MatchRow& row,
                                   const NodeFilter& filter, MatchRows& result, RowIds& ids) const {
  if (filter && (!filter->contains(edge.start) || !filter->contains(edge.end))) return {};
  auto fit = check_edge_matches(row.prev_uid, edge, pattern, row.match);
  if (!fit) return pass_on(fit, kSearchCheck);
  if (!*fit) return {};
  std::shared_ptr<Match> current = std::move(**fit);
  if (pattern.variable) {
    // Fails only when one of this pattern's own schemas bound the same name.
    Status bound = current->insert(*pattern.variable, MatchElement::edge(edge));
    if (!bound) return pass_on(bound, kSearchBinding);
  }
  result.insert(ids.next(), MatchRow{far_end(edge, pattern.direction), std::move(current)});
  return {};
}

Result<std::optional<std::shared_ptr<Match>>> Graph::check_edge_matches(const Uid& prev_uid, const EdgeUid& edge,
                                                                        const EdgePattern& pattern,
                                                                        std::shared_ptr<Match> scope) const {
  switch (pattern.direction) {
    case Direction::Forward:
      if (edge.start != prev_uid) return std::nullopt;
      break;
    case Direction::Backward:
      if (edge.end != prev_uid) return std::nullopt;
      break;
    case Direction::Any: refuse_any_direction();
  }
  // The edge's type is read only for a schema to test; without one the
  // entry is still asked for, as every edge of a sound index has one.
  std::optional<Uid> type;
  if (pattern.type_schema || pattern.term_schema) {
    type = edge_to_type_index.get(edge);
    if (!type) return fail(errors::IndexCorruption{kMissingType, kMissingTypeContext});
  } else if (!edge_to_type_index.contains(edge)) {
    return fail(errors::IndexCorruption{kMissingType, kMissingTypeContext});
  }

  std::shared_ptr<Match> current = Match::make(std::move(scope));
  if (pattern.type_schema) {
    auto fit = check_type_matches(*type, pattern.type_schema->compiled, current);
    if (!fit) return pass_on(fit, kCheckType);
    if (!*fit) return std::nullopt;
    current = std::move(**fit);
  }
  if (pattern.term_schema) {
    // The edge's term is the one stored under its arrow type.
    auto fit = check_term_matches(*type, pattern.term_schema->compiled, current);
    if (!fit) return pass_on(fit, kCheckTerm);
    if (!*fit) return std::nullopt;
    current = std::move(**fit);
  }
  if (pattern.properties) {
    auto fits = check_edge_matches_properties(edge, *pattern.properties);
    if (!fits) return pass_on(fits, kCheckProperties);
    if (!*fits) return std::nullopt;
  }
  return current;
}

}  // namespace quorvex
