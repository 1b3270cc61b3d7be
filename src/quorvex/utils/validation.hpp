#pragma once

#include <cstddef>
#include <string_view>

#include "quorvex/errors.hpp"

namespace quorvex {

// The rule for names written in patterns and for type-variable and basic-term
// names: 1 to 255 bytes, no White_Space, only alphanumerics and '_', a letter
// or '_' first, and not "True", "False" or "None". Fails with
// InvalidIdentifier and attaches no context text.
[[nodiscard]] Status validate_name(std::string_view name);

// The longest name validate_name accepts, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// Whether `name` is made of ASCII letters, digits and '_' only and passes
// validate_name: the names most patterns hold, recognised in one pass.
bool is_plain_ascii_name(std::string_view name) noexcept;

// Whether `c` may stand in such a name: an ASCII letter, digit or '_'.
constexpr bool is_ascii_name_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The names Python keeps for its constants, which no name may be.
constexpr bool is_reserved_name(std::string_view name) noexcept {
  return name == "True" || name == "False" || name == "None";
}

// is_plain_ascii_name for a name whose bytes a caller's scan already found
// to be name bytes (is_ascii_name_byte): the rest of the rule alone.
constexpr bool is_plain_name_of_name_bytes(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (name.front() >= '0' && name.front() <= '9') return false;
  return !is_reserved_name(name);
}

}  // namespace quorvex
