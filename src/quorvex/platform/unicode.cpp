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

bool is_white_space(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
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

std::string_view trim_start(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto [c, length] = decode(text);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  return text;
}

std::string_view trim_end(std::string_view text) noexcept {
  while (!text.empty()) {
    // Step back to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [c, length] = decode(text.substr(start));
    if (start + length != text.size() || !is_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

}  // namespace quorvex::unicode
