#pragma once
// The Unicode properties the parsers and the name rule need, from ICU's
// tables, and a decoder that walks UTF-8 text by code point.

#include <cstddef>
#include <string_view>

namespace quorvex::unicode {

struct DecodedChar {
  char32_t code_point;
  std::size_t length;  // bytes taken from the text, at least 1
};

// Decodes the character at the start of a non-empty `text`. An ill-formed
// sequence decodes as U+FFFD of one byte, so every walk makes progress.
DecodedChar decode(std::string_view text) noexcept;

bool is_white_space(char32_t c) noexcept;
bool is_alphabetic(char32_t c) noexcept;
// General categories Nd, Nl or No.
bool is_numeric(char32_t c) noexcept;
bool is_grapheme_extend(char32_t c) noexcept;
// General categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs other than U+0020: the
// characters the quoted text form of a property value counts as unprintable.
// (That form also escapes Grapheme_Extend characters, which are printable, and
// writes \0 \t \r \n for four of the Cc ones.)
bool is_unprintable(char32_t c) noexcept;

// trim() for any text: White_Space characters taken off both ends.
std::string_view trim_both(std::string_view text) noexcept;

// `text` without its leading and trailing White_Space characters. The common
// case inline: the parsers trim every piece they cut, and most pieces begin
// and end with a visible ASCII character (in UTF-8 no White_Space character
// contains such a byte).
inline std::string_view trim(std::string_view text) noexcept {
  const auto visible = [](char c) { return c > ' ' && c < 0x7f; };
  if (text.empty() || (visible(text.front()) && visible(text.back()))) return text;
  return trim_both(text);
}

}  // namespace quorvex::unicode
