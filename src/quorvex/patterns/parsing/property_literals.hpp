#pragma once
// Property literals: the brace group of properties that a node or edge pattern
// may carry, as in (n:Item {label: 'box', size: 3, tags: ['a'], meta: {open: true}}).
// Every failure is InvalidPattern{pattern, reason}. All functions are pure and
// run on the calling thread.

#include <string>
#include <string_view>

#include "quorvex/errors.hpp"
#include "quorvex/properties.hpp"

namespace quorvex {

// Reads a brace group "{key: value, ...}" into a new map. Keys of the group are
// taken as written (trimmed, quotes kept); a later pair replaces an earlier
// one with the same key; a trailing comma is allowed.
[[nodiscard]] Result<PropertyMap> parse_properties(std::string_view text);

// Reads one value literal: a quoted text, true/false, null/None, a dict or
// list literal, an integer within 64 bits, or a finite float. Container
// literals nest at most kMaxNestingDepth levels.
[[nodiscard]] Result<PropertyValue> parse_property_value(std::string_view text);

// Reads a key of a nested dict literal: trimmed, and unquoted and unescaped
// when wrapped in a pair of the same quote character.
[[nodiscard]] Result<std::string> extract_dict_key(std::string_view text);

// Resolves the backslash escapes \\ \n \r \t \" \' \0 of the text between the
// quotes of a quoted literal; any other escaped character stays as written.
[[nodiscard]] Result<std::string> unescape_string(std::string_view text);

}  // namespace quorvex
