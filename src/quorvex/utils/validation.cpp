/*
 * Checks names against the identifier rule. A one-pass ASCII check accepts most names at once. Any
 * other name is rescanned to find the first rule it breaks, decoding UTF-8 through the unicode
 * helpers only for bytes from 0x80 up. Each refusal is wrapped by refuse as InvalidIdentifier.
 */
#include "quorvex/utils/validation.hpp"

#include "quorvex/platform/text.hpp"
#include "quorvex/platform/unicode.hpp"

namespace quorvex {
namespace {

Status refuse(std::string_view name, std::string reason) {
  return fail(errors::InvalidIdentifier{std::string(name), std::move(reason)});
}

}  // namespace

bool is_plain_ascii_name(std::string_view name) noexcept {
  for (const char c : name) {
    if (!is_ascii_name_byte(c)) return false;
  }
  return is_plain_name_of_name_bytes(name);
}

Status validate_name(std::string_view name) {
  // A valid name with non-ASCII letters falls through here and is accepted only at the final
  // return.
  if (is_plain_ascii_name(name)) return {};
  // Length is counted in bytes: 128 two-byte letters make 256 bytes and are refused.
  if (name.empty() || name.size() > kMaxNameBytes) {
    return refuse(name, cat("Name must be between 1 and ", kMaxNameBytes, " characters"));
  }
  // Each rule looks at the whole name before the next one, so the first
  // failing rule decides the reason.
  bool whitespace = false;
  bool other = false;
  for (std::string_view rest = name; !rest.empty();) {
    const auto byte = static_cast<unsigned char>(rest.front());
    if (byte < 0x80) {
      // ASCII, the common case, without the Unicode tables (same answers).
      rest.remove_prefix(1);
      // Tab through carriage return (0x09-0x0D) and space are the ASCII White_Space characters.
      if (byte == ' ' || (byte >= '\t' && byte <= '\r')) whitespace = true;
      const bool alphanumeric =
          (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
      if (byte != '_' && !alphanumeric) other = true;
      continue;
    }
    const auto [c, length] = unicode::decode(rest);
    rest.remove_prefix(length);
    if (unicode::is_white_space(c)) whitespace = true;
    if (!unicode::is_alphabetic(c) && !unicode::is_numeric(c)) other = true;
  }
  if (whitespace) return refuse(name, "Name cannot contain whitespace");
  if (other) return refuse(name, "Name can only contain alphanumeric characters and underscores");
  // A leading digit, as in '1a', passes the loop as numeric but is not alphabetic, so it is
  // refused here.
  const char32_t first = unicode::decode(name).code_point;
  if (first != U'_' && !unicode::is_alphabetic(first))
    return refuse(name, "Name must start with a letter or underscore");
  if (is_reserved_name(name)) {
    return refuse(name, cat("'", name, "' is a reserved name"));
  }
  return {};
}

}  // namespace quorvex
