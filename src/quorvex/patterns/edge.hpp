#pragma once
// An edge pattern: what an edge of a path must be (matching) or becomes
// (creation), written "-[var:TypeSchema:TermSchema {properties}]->" with its
// arrow heads giving the direction.

#include <optional>
#include <string>
#include <string_view>

#include "quorvex/errors.hpp"
#include "quorvex/patterns/term_schema.hpp"
#include "quorvex/patterns/type_schema.hpp"
#include "quorvex/properties.hpp"

namespace quorvex {

enum class Direction {
  Forward,   // from the node before it in the path to the node after it: -[e]->
  Backward,  // from the node after it to the node before it: <-[e]-
  Any,       // no arrow head: parsed and kept, but matching and creation refuse it
};

// "forward", "backward" or "any".
std::string_view to_string(Direction direction) noexcept;

// The context of a refused variable, for every builder of an edge pattern.
inline constexpr const char* kEdgePatternNewContext = R"(edge pattern - new [src\patterns\edge:96])";

// The parts of a NodePattern with the same meanings, and the direction.
// Copies share the PropertyMap handle.
struct EdgePattern {
  // Nothing set. User-provided, so that making one in place (as the parser
  // does) does not clear the whole record first.
  EdgePattern() noexcept {}  // NOLINT: the members' own defaults are all it needs

  std::optional<std::string> variable;  // passed validate_name when present
  std::optional<TypeSchema> type_schema;
  std::optional<TermSchema> term_schema;
  std::optional<PropertyMap> properties;
  Direction direction = Direction::Any;

  // Checks the variable with validate_name; fails with InvalidIdentifier and
  // the context "edge pattern - new [src\patterns\edge:96]".
  [[nodiscard]] static Result<EdgePattern> make(std::optional<std::string> variable,
                                                std::optional<TypeSchema> type_schema,
                                                std::optional<TermSchema> term_schema, Direction direction,
                                                std::optional<PropertyMap> properties);
};

}  // namespace quorvex
