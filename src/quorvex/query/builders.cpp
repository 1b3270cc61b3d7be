// The builders' side of a query: each call's arguments become one operation,
// appended to a new query that shares the receiver's operations.

#include <utility>

#include "quorvex/query/query.hpp"

namespace quorvex {
namespace {

constexpr const char* kCreateContext = "query - create [src\\query\\base:293]";
constexpr const char* kMatchContext = "query - match [src\\query\\base:303]";
constexpr const char* kSetContext = "query - set [src\\query\\base:323]";

}  // namespace

// The pattern text is parsed first; a parse error is passed on with kCreateContext attached, and
// no operation is made.
Result<QueryOperation> QueryOperation::create(std::string pattern) {
  auto parsed = PathPattern::make(std::move(pattern));
  if (!parsed) return pass_on(parsed, kCreateContext);
  return QueryOperation{Create{std::move(*parsed)}};
}

Result<QueryOperation> QueryOperation::match(std::string pattern) {
  auto parsed = PathPattern::make(std::move(pattern));
  if (!parsed) return pass_on(parsed, kMatchContext);
  return QueryOperation{Match{std::move(*parsed)}};
}

// Names are not checked here; an unbound one fails only when the query runs, with
// VariableNotFound.
QueryOperation QueryOperation::remove(std::vector<std::string> variables) {
  return QueryOperation{Remove{std::move(variables)}};
}

Result<QueryOperation> QueryOperation::set(std::string variable, Result<PropertyMap> properties, bool overwrite) {
  // A property map that already failed is passed on with kSetContext attached, so Set always wraps
  // a built map.
  if (!properties) return pass_on(properties, kSetContext);
  return QueryOperation{Set{std::move(variable), std::move(*properties), overwrite}};
}

QueryOperation QueryOperation::limit(std::uint32_t count) { return QueryOperation{Limit{count}}; }

template <typename Alternative>
Result<OperationList> OperationList::with_pattern(std::string pattern, const char* context) const {
  OperationList extended;
  // The new node points at the receiver's last node, so both lists share the earlier operations
  // and the receiver is unchanged; the new node's position is size() + 1.
  extended.last_ = std::make_shared<Node>(last_, std::in_place_type<Alternative>, size() + 1);
  auto& alternative = *std::get_if<Alternative>(&extended.last_->operation.value);
  // The pattern is parsed straight into the new node's alternative; on failure the extended list
  // is dropped and the error carries the caller's context.
  if (auto parsed = PathPattern::make_into(std::move(pattern), alternative.pattern); !parsed) {
    return pass_on(parsed, context);
  }
  return extended;
}

Result<OperationList> OperationList::with_create(std::string pattern) const {
  return with_pattern<QueryOperation::Create>(std::move(pattern), kCreateContext);
}

Result<OperationList> OperationList::with_match(std::string pattern) const {
  return with_pattern<QueryOperation::Match>(std::move(pattern), kMatchContext);
}

// The new Query keeps the same graph and filter and shares the earlier operations; only the
// appended operation is new.
Query Query::extended(QueryOperation operation) const {
  return Query{operations.with(std::move(operation)), graph, filter};
}

}  // namespace quorvex
