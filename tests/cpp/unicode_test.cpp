#include "quorvex/platform/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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
      {"\xc2\xa0" "a" "\xe3\x80\x80", "a"},                  // no-break space, ideographic space
      {"\xe2\x80\xa8" "a\xc2\x85 ", "a"},                    // line separator, next line
      {"\xc2\xad" "a\xc2\xad", "\xc2\xad" "a\xc2\xad"},      // soft hyphen is not white space
      {"a\xa0", "a\xa0"},                                    // a continuation byte alone
      {"a \x80 ", "a \x80"},
      {"a\xc2", "a\xc2"},                                    // a lead byte cut short
      {"\xe3\x80 a", "\xe3\x80 a"},
      {"a\xed\xa0\x80 ", "a\xed\xa0\x80"},                   // an encoded surrogate
      {"a\xc0\xa0 ", "a\xc0\xa0"},                           // an overlong space
      {"a\x80\x80\x80\x80 ", "a\x80\x80\x80\x80"},
      {"\xf0\x9f\x98\x80 ", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::trim(c.text), c.trimmed) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace quorvex
