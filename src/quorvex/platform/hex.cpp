/*
 * Converts bytes to and from hexadecimal text. Encoding writes two digits per byte from one shared
 * digit table. Decoding walks the text two characters at a time and stops at the first character
 * that is not a digit. Its failure message quotes that byte through quoted_char, which escapes
 * control and invisible characters and writes any other byte as UTF-8, so the message stays valid
 * text.
 */
#include "quorvex/platform/hex.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

#include "quorvex/platform/text.hpp"

namespace quorvex {
namespace {

// Indexed by a nibble from 0 to 15; quoted_char uses it for its escapes too.
constexpr char kDigits[] = "0123456789abcdef";

// Gives 0 to 15 for a digit in either case, else -1; for example 'B' gives 11.
int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte read as a Latin-1 code point, quoted and escaped the way the
// codec's messages show characters.
std::string quoted_char(unsigned char c) {
  switch (c) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\\': return "'\\\\'";
    case '\'': return "'\\''";
    default: break;
  }
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad) {
    std::string digits;
    for (unsigned v = c; v != 0 || digits.empty(); v >>= 4) digits.insert(digits.begin(), kDigits[v & 0xf]);
    return cat("'\\u{", digits, "}'");
  }
  // A byte from 0x80 up becomes two UTF-8 bytes here, so it is never copied raw into the message.
  std::uint8_t bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
  return cat("'", std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)), "'");
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text) {
  // This is checked first, so an odd-length text reports it even if it also holds a bad character.
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto hi_char = static_cast<unsigned char>(text[i]);
    const auto lo_char = static_cast<unsigned char>(text[i + 1]);
    const int hi = digit_value(hi_char);
    // The pair's high digit is checked first, so "zz" reports position 0.
    if (hi < 0) return std::unexpected(cat("Invalid character ", quoted_char(hi_char), " at position ", i));
    const int lo = digit_value(lo_char);
    if (lo < 0) {
      return std::unexpected(cat("Invalid character ", quoted_char(lo_char), " at position ", i + 1));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace quorvex
