/*
 * Builds a NodePattern from optional parts and refuses it only when a variable is given and fails
 * validate_name; every other part is moved in as given.
 */
#include "quorvex/patterns/node.hpp"

#include <utility>

#include "quorvex/utils/validation.hpp"

namespace quorvex {

Result<NodePattern> NodePattern::make(std::optional<std::string> variable, std::optional<TypeSchema> type_schema,
                                      std::optional<TermSchema> term_schema, std::optional<PropertyMap> properties) {
  if (variable) {
    // A present but empty variable is still checked here, whereas the parser's set_variable skips
    // empty text.
    if (auto valid = validate_name(*variable); !valid) {
      return pass_on(valid, kNodePatternNewContext);
    }
  }
  NodePattern node;
  node.variable = std::move(variable);
  node.type_schema = std::move(type_schema);
  node.term_schema = std::move(term_schema);
  node.properties = std::move(properties);
  return node;
}

}  // namespace quorvex
