/*
 * Turns an edge direction into its word and builds EdgePattern values, checking the optional
 * variable name before any field is filled.
 */
#include "quorvex/patterns/edge.hpp"

#include <utility>

#include "quorvex/utils/validation.hpp"

namespace quorvex {

std::string_view to_string(Direction direction) noexcept {
  switch (direction) {
    case Direction::Forward: return "forward";
    case Direction::Backward: return "backward";
    // Any breaks out to the return below, as does any value outside the three cases, so both give
    // "any".
    case Direction::Any: break;
  }
  return "any";
}

Result<EdgePattern> EdgePattern::make(std::optional<std::string> variable, std::optional<TypeSchema> type_schema,
                                      std::optional<TermSchema> term_schema, Direction direction,
                                      std::optional<PropertyMap> properties) {
  // An absent variable is not checked; a name that fails validate_name returns that failure with
  // kEdgePatternNewContext, and no pattern is built.
  if (variable) {
    if (auto valid = validate_name(*variable); !valid) {
      return pass_on(valid, kEdgePatternNewContext);
    }
  }
  EdgePattern edge;
  edge.variable = std::move(variable);
  edge.type_schema = std::move(type_schema);
  edge.term_schema = std::move(term_schema);
  edge.properties = std::move(properties);
  edge.direction = direction;
  return edge;
}

}  // namespace quorvex
