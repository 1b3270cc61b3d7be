#pragma once
// Queries: an operation list built on a graph view, and the executor that
// runs it over the match rows of one run.
//
// A run starts from MatchRows::root() and replaces its rows with those that
// every CREATE and MATCH returns; REMOVE, SET and LIMIT act on the scopes of
// the current rows, one parallel loop per operation (per name for REMOVE),
// each loop finished before the next starts. Rows share scopes, so REMOVE
// (which unbinds in the scope that holds a binding) and LIMIT (which fills an
// empty counter cell) change what every row sharing that scope sees.
//
// A Query is a plain value: the executor only reads it, so one query may be
// run again, each run from a fresh root row. The store and the filter are
// shared handles; what a run adds to or removes from the filter changes it
// for the view and for every query made from it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "quorvex/errors.hpp"
#include "quorvex/graph/handles.hpp"
#include "quorvex/matches.hpp"
#include "quorvex/patterns/path.hpp"
#include "quorvex/properties.hpp"
#include "quorvex/query/reference.hpp"

namespace quorvex {

// One step of a query. Copies share a Set's PropertyMap handle; nothing in an
// operation changes after it is built (stored elements get copies of maps).
struct QueryOperation {
  struct Create {
    PathPattern pattern;
  };
  struct Match {
    PathPattern pattern;
  };
  struct Remove {
    std::vector<std::string> variables;  // as given: may be empty, duplicates kept
  };
  struct Set {
    std::string variable;
    PropertyMap properties;
    bool overwrite;
  };
  struct Limit {
    std::uint32_t count;
  };

  // Tags in this order: Create 0, Match 1, Remove 2, Set 3, Limit 4.
  std::variant<Create, Match, Remove, Set, Limit> value;

  // "CREATE {pattern}", "MATCH {pattern}", "REMOVE a, b" ("REMOVE " without
  // names), "SET {variable} = {map}" ("+=" when merging), "LIMIT {count}".
  std::string to_string() const;

  // ---- builders (query/builders.cpp) ----------------------------------------
  // The operation of one builder call, from arguments the caller has already
  // checked for kind. A failure carries the builder's context text, and the
  // caller appends nothing.

  // The pattern is parsed at once: a syntax error fails with
  // "query - create [src\query\base:293]" / "query - match [src\query\base:303]".
  [[nodiscard]] static Result<QueryOperation> create(std::string pattern);
  [[nodiscard]] static Result<QueryOperation> match(std::string pattern);
  // Names as given: no name rule, duplicates kept, none at all allowed.
  static QueryOperation remove(std::vector<std::string> variables);
  // `properties` is the converted map argument or the failure of its
  // conversion, which is passed on with "query - set [src\query\base:323]".
  [[nodiscard]] static Result<QueryOperation> set(std::string variable, Result<PropertyMap> properties, bool overwrite);
  static QueryOperation limit(std::uint32_t count);
};

// A query's operations: a persistent list in which every query made by a
// builder call shares its receiver's operations and adds one of its own, so
// building a query of k operations costs O(k). Immutable once made; copies
// share everything. Long lists are released without recursion.
class OperationList {
 public:
  OperationList() = default;
  OperationList(std::vector<QueryOperation> operations);  // NOLINT: lists convert implicitly

  // This list with `operation` added at the end; this list is unchanged.
  OperationList with(QueryOperation operation) const;
  // with(QueryOperation::create(pattern)) and with(QueryOperation::match(
  // pattern)), the same failures included, with the pattern parsed where the
  // new entry keeps it (query/builders.cpp).
  [[nodiscard]] Result<OperationList> with_create(std::string pattern) const;
  [[nodiscard]] Result<OperationList> with_match(std::string pattern) const;

  std::size_t size() const noexcept { return last_ ? last_->size : 0; }
  bool empty() const noexcept { return !last_; }
  // The operations in list order (most queries have a few: kept inline).
  using Ordered = absl::InlinedVector<const QueryOperation*, 4>;
  Ordered ordered() const;

 private:
  struct Node {
    Node(std::shared_ptr<Node> before, QueryOperation added, std::size_t count)
        : previous(std::move(before)), operation(std::move(added)), size(count) {}
    // An entry whose operation is an `Alternative` with nothing set yet.
    template <typename Alternative>
    Node(std::shared_ptr<Node> before, std::in_place_type_t<Alternative> alternative, std::size_t count)
        : previous(std::move(before)), operation{decltype(QueryOperation::value)(alternative)}, size(count) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node();

    std::shared_ptr<Node> previous;
    QueryOperation operation;
    std::size_t size;  // operations up to and including this one
  };

  // The list with a CREATE or MATCH (`Alternative`) of `pattern` added; a
  // failure carries `context` last.
  template <typename Alternative>
  Result<OperationList> with_pattern(std::string pattern, const char* context) const;

  std::shared_ptr<Node> last_;
};

// The values of one result row by variable name. Its iteration order is the
// table's own (randomly seeded), and so is the order of the dict built from it.
using ReturnData = absl::flat_hash_map<std::string, Reference>;

struct Query {
  OperationList operations;
  GraphPtr graph;
  NodeFilter filter;  // the view's own set, shared; null for the whole graph

  // Every operation's text followed by "\n"; empty for no operations.
  std::string to_string() const;

  // This query with `operation` appended, sharing this one's operations;
  // this query is unchanged (query/builders.cpp). A builder makes the
  // receiver take the new list only once the new query's object exists.
  Query extended(QueryOperation operation) const;

  // Runs the operations in order from a fresh root row and returns the final
  // rows. The first failing operation ends the run with its error, carrying
  // the operation's text and then the whole query's text as context texts;
  // what earlier operations and rows did to the store stays.
  // With a sink, a last operation that is a MATCH may hand its rows to the
  // sink instead (Graph::match_path_pieces). `keep_rows` false: the caller
  // drops the rows, so a last CREATE keeps none and returns no map (null;
  // Graph::create_path).
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> execute_operations(RowSink* sink = nullptr,
                                                                      bool keep_rows = true) const;

  // execute_operations, its failure with "query - execute [src\query\base:333]".
  [[nodiscard]] Status execute() const;

  // execute_operations (its failure with "query - return [src\query\base:346]"),
  // then collect_return_data for every final row in parallel, in the rows'
  // iteration order. A row that fails ends the call with the first failure
  // recorded in time, without a further context text.
  [[nodiscard]] Result<std::vector<ReturnData>> return_data(std::span<const std::string> variables) const;

  // The first step of return_data alone: the final rows, or the failure
  // with "query - return [src\query\base:346]". For callers that read the
  // bindings row by row themselves (the Python result is built on the
  // calling thread anyway, so its rows are read there).
  // With a sink, the rows of a last MATCH may go to it in pieces as they
  // are made instead (see Graph::match_path_pieces).
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> return_rows(RowSink* sink = nullptr) const;
};

// The Reference of a bound element, by its kind.
Reference reference_from_element(const MatchElement& element);

// Unbinds `variable` in the scope that holds it, then removes what it was
// bound to: a node from the query's filter (or from the store when there is
// none), an edge from the store. Terms and types cannot be removed.
[[nodiscard]] Status execute_remove(const MatchRow& row, std::string_view variable, const Query& query);

// Sets the properties of the node or edge that `variable` is bound to on the
// row; each element receives its own copies of the entries (the SET map's
// entries, copied out once for all rows).
[[nodiscard]] Status execute_set(const MatchRow& row, std::string_view variable, const PropertyMap::Entries& properties,
                                 bool overwrite, const Query& query);

// Gives the row's own scope a counter of `limit` permits unless it has one.
void apply_limit(const MatchRow& row, std::uint32_t limit);

// The References bound to `variables` on the row; VariableNotFound for the
// first name that is not bound. A name given twice keeps one entry.
[[nodiscard]] Result<ReturnData> collect_return_data(const MatchRow& row, std::span<const std::string> variables);

}  // namespace quorvex
