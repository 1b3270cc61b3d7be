#pragma once
// A node pattern: what a node of a path must be (matching) or becomes
// (creation), written "(var:TypeSchema:TermSchema {properties})".

#include <optional>
#include <string>

#include "quorvex/errors.hpp"
#include "quorvex/patterns/term_schema.hpp"
#include "quorvex/patterns/type_schema.hpp"
#include "quorvex/properties.hpp"

namespace quorvex {

// The context of a refused variable, for every builder of a node pattern.
inline constexpr const char* kNodePatternNewContext = R"(node pattern - new [src\patterns\node:59])";

// Every part is optional. Copies share the PropertyMap handle; nothing changes
// a pattern's map after parsing.
struct NodePattern {
  // Nothing set. User-provided, so that making one in place (as the parser
  // does) does not clear the whole record first.
  NodePattern() noexcept {}  // NOLINT: the members' own defaults are all it needs

  std::optional<std::string> variable;  // passed validate_name when present
  std::optional<TypeSchema> type_schema;
  std::optional<TermSchema> term_schema;
  // Absent without a brace group; an empty brace group gives an empty map.
  std::optional<PropertyMap> properties;

  // Checks the variable with validate_name; fails with InvalidIdentifier and
  // the context "node pattern - new [src\patterns\node:59]".
  [[nodiscard]] static Result<NodePattern> make(std::optional<std::string> variable = std::nullopt,
                                                std::optional<TypeSchema> type_schema = std::nullopt,
                                                std::optional<TermSchema> term_schema = std::nullopt,
                                                std::optional<PropertyMap> properties = std::nullopt);
};

}  // namespace quorvex
