#include "quorvex/platform/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quorvex::unicode {

DecodedChar decode(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size() < 4 ? text.size() : 4);
  std::int32_t offset = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, offset, size, c);
  if (c < 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(offset)};
}

// ASCII answers first: patterns are mostly ASCII and the parsers ask for
// every character, where the table lookup costs more than the parse itself.
// For ASCII, White_Space is exactly TAB..CR and SPACE, Alphabetic exactly the
// Latin letters.
bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
bool is_alphabetic(char32_t c) noexcept {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
bool is_grapheme_extend(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

bool is_numeric(char32_t c) noexcept {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_unprintable(char32_t c) noexcept {
  if (c == U' ') return false;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK | U_GC_ZL_MASK |
                  U_GC_ZP_MASK | U_GC_ZS_MASK)) != 0;
}

// ASCII bytes are whole characters: they skip the decoder, in both trims.
namespace {
bool is_ascii_space(unsigned char byte) noexcept { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

std::string_view trim_start(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto first = static_cast<unsigned char>(text.front());
    if (first < 0x80) {
      if (!is_ascii_space(first)) break;
      text.remove_prefix(1);
      continue;
    }
    const auto [c, length] = decode(text);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  return text;
}

std::string_view trim_end(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto end = static_cast<std::int32_t>(text.size());
  while (end > 0) {
    if (bytes[end - 1] < 0x80) {
      if (!is_ascii_space(bytes[end - 1])) break;
      --end;
      continue;
    }
    // The last character; an ill-formed tail ends the trimming.
    std::int32_t start = end;
    UChar32 c = 0;
    // The macro casts its argument C-style.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
    U8_PREV(bytes, 0, start, c);
#pragma GCC diagnostic pop
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = start;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

}  // namespace

std::string_view trim_both(std::string_view text) noexcept { return trim_end(trim_start(text)); }

}  // namespace quorvex::unicode
