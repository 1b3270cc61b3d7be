#include "quorvex/query/query.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "quorvex/graph/graph.hpp"
#include "quorvex/platform/text.hpp"

namespace quorvex {
namespace {

// Overload set for std::visit.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

const char* set_operator(bool overwrite) { return overwrite ? "=" : "+="; }

constexpr const char* kCannotRemoveTerms = "You cannot remove terms from the graph";
constexpr const char* kCannotRemoveTypes = "You cannot remove types from the graph";
constexpr const char* kCannotSetProperties = "You cannot set the properties of a type, types do not have properties";

// The fallible per-row loops (REMOVE, SET) walk slices of the rows on the
// pool; the error kept is the earliest in the rows' iteration order.
template <typename F>
Status for_each_row(const MatchRows& rows, F&& fn) {
  return rows.parallel_walk([&](std::uint64_t, const MatchRow& row) -> Status { return fn(row); });
}

// A merging SET of at least this many rows goes through the store's
// grouped merge (Graph::merge_node_properties) when every row binds its
// variable to a node: shard by shard, with each node's entry looked up a
// few rows ahead, where one row after the other waits for each lookup.
constexpr std::size_t kGroupedSetRows = 64;
constexpr const char* kSetNode = "query - execute set [src\\query\\base:231]";

// The node each row binds `variable` to, in the rows' iteration order; none
// when some row binds it to something else or not at all (the row-by-row
// SET words that).
std::optional<std::vector<Uid>> bound_nodes(const MatchRows& rows, std::string_view variable) {
  const std::vector<std::optional<Uid>> bound =
      rows.parallel_collect([&](std::uint64_t, const MatchRow& row) -> std::optional<Uid> {
        const std::optional<MatchElement> element = row.match->get(variable);
        if (!element || element->kind() != MatchElement::Kind::Node) return std::nullopt;
        return *element->as_node(variable);
      });
  std::vector<Uid> nodes;
  nodes.reserve(bound.size());
  for (const std::optional<Uid>& uid : bound) {
    if (!uid) return std::nullopt;
    nodes.push_back(*uid);
  }
  return nodes;
}

// One operation on the current rows; the inner and outer context texts are
// the caller's.
Status run_remove(const QueryOperation::Remove& remove, const MatchRows& rows, const Query& query) {
  for (const std::string& name : remove.variables) {
    Status status = for_each_row(rows, [&](const MatchRow& row) { return execute_remove(row, name, query); });
    if (!status) return status;
  }
  return {};
}

// The operations without the LIMITs that no later CREATE reads: a LIMIT
// only sets the budget that CREATE steps draw from, so one with no CREATE
// after it changes nothing but costs a counter per row (and keeps the MATCH
// before it from streaming its rows).
OperationList::Ordered effective(OperationList::Ordered ordered) {
  bool create_follows = false;
  std::size_t kept = ordered.size();
  for (std::size_t i = ordered.size(); i-- > 0;) {
    const auto& value = ordered[i]->value;
    if (std::holds_alternative<QueryOperation::Create>(value)) create_follows = true;
    if (std::holds_alternative<QueryOperation::Limit>(value) && !create_follows) continue;
    ordered[--kept] = ordered[i];
  }
  ordered.erase(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(kept));
  return ordered;
}

}  // namespace

std::string QueryOperation::to_string() const {
  return std::visit(Overloaded{
                        [](const Create& op) { return cat("CREATE ", op.pattern.display()); },
                        [](const Match& op) { return cat("MATCH ", op.pattern.display()); },
                        [](const Remove& op) { return cat("REMOVE ", joined(op.variables)); },
                        [](const Set& op) {
                          return cat("SET ", op.variable, " ", set_operator(op.overwrite), " ",
                                     op.properties.to_string());
                        },
                        [](const Limit& op) { return cat("LIMIT ", op.count); },
                    },
                    value);
}

OperationList::OperationList(std::vector<QueryOperation> operations) {
  for (QueryOperation& operation : operations) *this = with(std::move(operation));
}

OperationList OperationList::with(QueryOperation operation) const {
  OperationList extended;
  extended.last_ = std::make_shared<Node>(last_, std::move(operation), size() + 1);
  return extended;
}

OperationList::Ordered OperationList::ordered() const {
  Ordered out(size());
  std::size_t index = out.size();
  for (const Node* node = last_.get(); node != nullptr; node = node->previous.get()) out[--index] = &node->operation;
  return out;
}

OperationList::Node::~Node() {
  // Unlinks the nodes that only this chain holds one by one, instead of
  // letting each destructor run the next one's.
  std::shared_ptr<Node> next = std::move(previous);
  while (next && next.use_count() == 1) next = std::move(next->previous);
}

std::string Query::to_string() const {
  std::string out;
  for (const QueryOperation* operation : operations.ordered()) append(out, operation->to_string(), "\n");
  return out;
}

Reference reference_from_element(const MatchElement& element) {
  // The getters cannot fail for the element's own kind.
  switch (element.kind()) {
    case MatchElement::Kind::Node: return Reference{Reference::Node{*element.as_node("")}};
    case MatchElement::Kind::Edge: return Reference{Reference::Edge{*element.as_edge("")}};
    case MatchElement::Kind::Term: return Reference{Reference::Term{*element.as_term("")}};
    case MatchElement::Kind::Type: break;
  }
  return Reference{Reference::Type{*element.as_type("")}};
}

Status execute_remove(const MatchRow& row, std::string_view variable, const Query& query) {
  // One atomic removal from the scope's map: of several rows that share the
  // binding, exactly one gets the element.
  const std::optional<MatchElement> removed = row.match->remove(variable);
  if (!removed) return fail(errors::VariableNotFound{std::string(variable), "execute remove"});
  switch (removed->kind()) {
    case MatchElement::Kind::Node: {
      const Uid uid = *removed->as_node(variable);
      if (query.filter) {
        // A view only forgets the node; the store and other views keep it.
        query.filter->remove(uid);
        return {};
      }
      auto result = query.graph->remove_node(uid);
      if (!result) return pass_on(result);
      return {};
    }
    case MatchElement::Kind::Edge: {
      auto result = query.graph->remove_edge(*removed->as_edge(variable));
      if (!result) return pass_on(result);
      return {};
    }
    case MatchElement::Kind::Term:
      return fail(errors::InvalidQuery{query.to_string(), kCannotRemoveTerms, "execute remove"});
    case MatchElement::Kind::Type: break;
  }
  return fail(errors::InvalidQuery{query.to_string(), kCannotRemoveTypes, "execute remove"});
}

Status execute_set(const MatchRow& row, std::string_view variable, const PropertyMap::Entries& properties,
                   bool overwrite, const Query& query) {
  const std::optional<MatchElement> bound = row.match->get(variable);
  if (!bound) return fail(errors::VariableNotFound{std::string(variable), "execute set"});
  switch (bound->kind()) {
    case MatchElement::Kind::Node:
      return attach(query.graph->set_node_properties(*bound->as_node(variable), properties, overwrite), kSetNode);
    case MatchElement::Kind::Edge:
      return attach(query.graph->set_edge_properties(*bound->as_edge(variable), properties, overwrite),
                    "query - execute set [src\\query\\base:238]");
    case MatchElement::Kind::Term:
    case MatchElement::Kind::Type: break;
  }
  return fail(errors::InvalidQuery{query.to_string(), kCannotSetProperties, "execute set"});
}

void apply_limit(const MatchRow& row, std::uint32_t limit) {
  // The first LIMIT that reaches a scope wins; set_counter refuses the rest.
  if (row.match->counter() == nullptr) row.match->set_counter(CreationCounter::make(limit));
}

Result<ReturnData> collect_return_data(const MatchRow& row, std::span<const std::string> variables) {
  ReturnData data;
  for (const std::string& name : variables) {
    const std::optional<MatchElement> bound = row.match->get(name);
    if (!bound) {
      return fail(errors::VariableNotFound{name, "query return - data collection [src\\query\\base:377]"});
    }
    data.insert_or_assign(name, reference_from_element(*bound));
  }
  return data;
}

Result<std::shared_ptr<MatchRows>> Query::execute_operations(RowSink* sink, bool keep_rows) const {
  // The run starts from the root row, whose map is made only for an
  // operation that reads one: a first CREATE (every one-row create query)
  // takes the root row without it. A CREATE whose rows nobody reads returns
  // no map either.
  std::shared_ptr<MatchRows> rows;
  const auto current = [&]() -> MatchRows& {
    if (!rows) rows = MatchRows::root();
    return *rows;
  };
  const OperationList::Ordered ordered = effective(operations.ordered());
  if (ordered.empty()) return MatchRows::root();
  for (const QueryOperation* operation : ordered) {
    // The inner context text and the line of the outer one, or none for an
    // operation that succeeded.
    struct Failure {
      ErrorReport report;
      std::string inner;
      const char* outer_line;
    };
    std::optional<Failure> failure = std::visit(
        Overloaded{
            [&](const QueryOperation::Create& op) -> std::optional<Failure> {
              const bool keep = keep_rows || operation != ordered.back();
              auto created = rows ? graph->create_path(op.pattern, std::move(rows), filter, keep)
                                  : graph->create_path_from_root(op.pattern, filter, keep);
              if (!created) {
                return Failure{std::move(created.error()),
                               cat("query - execute create - ", op.pattern.display(), " [src\\query\\base:143]"),
                               "101"};
              }
              rows = std::move(*created);
              return std::nullopt;
            },
            [&](const QueryOperation::Match& op) -> std::optional<Failure> {
              auto matched = sink != nullptr && operation == ordered.back()
                                 ? graph->match_path_pieces(op.pattern, current(), filter, *sink)
                                 : graph->match_path_pattern(op.pattern, current(), filter);
              if (!matched) {
                return Failure{std::move(matched.error()),
                               cat("query - execute match - ", op.pattern.display(), " [src\\query\\base:149]"), "107"};
              }
              rows = std::move(*matched);
              return std::nullopt;
            },
            [&](const QueryOperation::Remove& op) -> std::optional<Failure> {
              Status status = run_remove(op, current(), *this);
              if (!status) {
                return Failure{std::move(status.error()),
                               cat("query - execute remove - ", joined(op.variables), " [src\\query\\base:205]"),
                               "113"};
              }
              return std::nullopt;
            },
            [&](const QueryOperation::Set& op) -> std::optional<Failure> {
              const PropertyMap::Entries entries = op.properties.entries();
              std::optional<std::vector<Uid>> nodes;
              const MatchRows& set_rows = current();
              if (!op.overwrite && set_rows.size() >= kGroupedSetRows) nodes = bound_nodes(set_rows, op.variable);
              Status status = nodes ? graph->merge_node_properties(*nodes, entries, kSetNode)
                                    : for_each_row(set_rows, [&](const MatchRow& row) {
                                        return execute_set(row, op.variable, entries, op.overwrite, *this);
                                      });
              if (!status) {
                return Failure{std::move(status.error()),
                               cat("query - execute set - ", op.variable, " ", set_operator(op.overwrite), " ",
                                   op.properties.to_string(), " [src\\query\\base:269]"),
                               "121"};
              }
              return std::nullopt;
            },
            [&](const QueryOperation::Limit& op) -> std::optional<Failure> {
              current().parallel_walk([&](std::uint64_t, const MatchRow& row) { apply_limit(row, op.count); });
              return std::nullopt;
            },
        },
        operation->value);
    if (failure) {
      ErrorReport report = std::move(failure->report);
      report.attach(std::move(failure->inner));
      report.attach(cat("query - execute operation - ", to_string(), " [src\\query\\base:", failure->outer_line, "]"));
      return pass_on(std::move(report));
    }
  }
  return rows;
}

Status Query::execute() const {
  auto rows = execute_operations(nullptr, false);
  if (!rows) return pass_on(rows, "query - execute [src\\query\\base:333]");
  return {};
}

Result<std::shared_ptr<MatchRows>> Query::return_rows(RowSink* sink) const {
  auto rows = execute_operations(sink);
  if (!rows) return pass_on(rows, "query - return [src\\query\\base:346]");
  return rows;
}

Result<std::vector<ReturnData>> Query::return_data(std::span<const std::string> variables) const {
  auto rows = return_rows();
  if (!rows) return pass_on(rows);
  return (*rows)->parallel_collect(
      [&](std::uint64_t, const MatchRow& row) { return collect_return_data(row, variables); });
}

}  // namespace quorvex
