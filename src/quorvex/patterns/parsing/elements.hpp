#pragma once
// Parsing one node token or edge token of a path into its pattern.

#include <string>
#include <string_view>
#include <vector>

#include "quorvex/errors.hpp"
#include "quorvex/patterns/edge.hpp"
#include "quorvex/patterns/node.hpp"

namespace quorvex {

// A node token as the tokenizer emits it: '(' ... matching ')'. The checks run
// in this order: properties, colon split, number of parts, type schema, term
// schema, variable name. A single part is a type schema when it contains
// "->" or '*' or begins with '(', and the variable otherwise.
[[nodiscard]] Result<NodePattern> parse_node_pattern(std::string_view token);

// An edge token: arrow characters around one bracket group. The direction is
// settled (and "<-" with "->" refused) before anything inside the brackets is
// read; a single part is always the variable.
[[nodiscard]] Result<EdgePattern> parse_edge_pattern(std::string_view token);

// The same, written into a pattern with nothing set, which builds the
// pattern where it is kept; on failure the pattern holds an unspecified part
// of the input and is to be dropped.
[[nodiscard]] Status parse_node_pattern_into(std::string_view token, NodePattern& node);
[[nodiscard]] Status parse_edge_pattern_into(std::string_view token, EdgePattern& edge);

// The parts of `text` between the colons outside all parentheses, brackets
// and braces, each trimmed; at least one part, possibly empty ones. Quotes
// have no meaning here. Fails with InvalidPattern{text, ...} on unbalanced
// parentheses, brackets or braces.
[[nodiscard]] Result<std::vector<std::string>> split_top_level_colons(std::string_view text);

}  // namespace quorvex
