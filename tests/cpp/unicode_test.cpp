#include "quorvex/platform/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <unicode/uchar.h>

namespace quorvex {
namespace {

// Trimming steps over whole characters only: an ill-formed byte, or a
// continuation byte that no lead byte starts, ends the trimming there.
TEST(UnicodeTrim, WhiteSpaceAtBothEndsByCharacter) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\r", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0"
       "a"
       "\xe3\x80\x80",
       "a"},  // no-break space, ideographic space
      {"\xe2\x80\xa8"
       "a\xc2\x85 ",
       "a"},  // line separator, next line
      {"\xc2\xad"
       "a\xc2\xad",
       "\xc2\xad"
       "a\xc2\xad"},       // soft hyphen is not white space
      {"a\xa0", "a\xa0"},  // a continuation byte alone
      {"a \x80 ", "a \x80"},
      {"a\xc2", "a\xc2"},  // a lead byte cut short
      {"\xe3\x80 a", "\xe3\x80 a"},
      {"a\xed\xa0\x80 ", "a\xed\xa0\x80"},  // an encoded surrogate
      {"a\xc0\xa0 ", "a\xc0\xa0"},          // an overlong space
      {"a\x80\x80\x80\x80 ", "a\x80\x80\x80\x80"},
      {"\xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::trim(c.text), c.trimmed) << testing::PrintToString(c.text);
  }
}

// The ASCII shortcuts answer exactly as the Unicode tables do.
TEST(UnicodeProperties, AsciiAgreesWithTheTables) {
  for (char32_t c = 0; c < 0x80; ++c) {
    const auto code = static_cast<UChar32>(c);
    EXPECT_EQ(unicode::is_white_space(c), static_cast<bool>(u_hasBinaryProperty(code, UCHAR_WHITE_SPACE)))
        << static_cast<int>(c);
    EXPECT_EQ(unicode::is_alphabetic(c), static_cast<bool>(u_hasBinaryProperty(code, UCHAR_ALPHABETIC)))
        << static_cast<int>(c);
  }
  EXPECT_TRUE(unicode::is_white_space(U'\u0085'));
  EXPECT_TRUE(unicode::is_alphabetic(U'\u00e9'));
}

}  // namespace
}  // namespace quorvex
