/*
 * Checks the identifier helpers against fixed cases: the order and wording of validate_name's
 * rules and whether is_plain_ascii_name agrees with them, the Uid hex text round trip and its
 * exact error messages, and SHA-256 digests. Parameterised suites feed NameCase and HexCase rows
 * through one test body each. The PrintTo overloads keep raw bytes out of gtest's parameter
 * listings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "quorvex/platform/hex.hpp"
#include "quorvex/platform/sha256.hpp"
#include "quorvex/utils/hex_to_uid.hpp"
#include "quorvex/utils/validation.hpp"

namespace quorvex {
namespace {

// ---- validate_name -------------------------------------------------------

const std::string kLength = "Name must be between 1 and 255 characters";
// Each reason is compared for exact text against the error's reason field, so these strings must
// match what validate_name produces word for word.
const std::string kWhitespace = "Name cannot contain whitespace";
const std::string kCharacters = "Name can only contain alphanumeric characters and underscores";
const std::string kFirst = "Name must start with a letter or underscore";

// One row of the name table: the input and the reason expected from the first rule it breaks.
struct NameCase {
  std::string name;
  std::string reason;  // empty: the name passes
};

// Test listings show the case rather than its bytes.
void PrintTo(const NameCase& c, std::ostream* out) { *out << "name of " << c.name.size() << " bytes"; }

class Names : public ::testing::TestWithParam<NameCase> {};

// The earliest broken rule wins: "a b-c" reports whitespace though '-' also breaks the character
// rule, and "9" reports the first-letter rule.
TEST_P(Names, FirstFailingRuleDecides) {
  const NameCase& c = GetParam();
  const Status result = validate_name(c.name);
  // The one-pass check accepts exactly the valid names of ASCII letters,
  // digits and '_'.
  const bool plain_bytes = std::all_of(c.name.begin(), c.name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
  EXPECT_EQ(is_plain_ascii_name(c.name), plain_bytes && c.reason.empty());
  if (c.reason.empty()) {
    EXPECT_TRUE(result) << result.error().to_string();
    return;
  }
  ASSERT_FALSE(result);
  // The error must carry the InvalidIdentifier payload with the name echoed back unchanged, and
  // validate_name adds no context frames.
  const auto* error = result.error().current_error().get_if<errors::InvalidIdentifier>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->name, c.name);
  EXPECT_EQ(error->reason, c.reason);
  EXPECT_TRUE(result.error().contexts().empty());
}

// 256 'a' fails and 255 passes, which pins the limit at 255 bytes; reserved words match
// case-sensitively and whole, so "true", "Trueish" and "None_" pass.
INSTANTIATE_TEST_SUITE_P(
    Rules, Names,
    ::testing::Values(NameCase{"", kLength}, NameCase{std::string(256, 'a'), kLength},
                      NameCase{std::string(255, 'a'), ""},
                      // 128 two-byte letters: 128 characters but 256 bytes.
                      NameCase{[] {
                                 std::string s;
                                 for (int i = 0; i < 128; ++i) s += "\u00e9";
                                 return s;
                               }(),
                               kLength},
                      NameCase{"a b", kWhitespace}, NameCase{" a", kWhitespace}, NameCase{"a\u00a0b", kWhitespace},
                      NameCase{"a\u3000", kWhitespace}, NameCase{"a b-c", kWhitespace}, NameCase{"a-b", kCharacters},
                      NameCase{"a\xff", kCharacters}, NameCase{"1a", kFirst}, NameCase{"\u00b2a", kFirst},
                      NameCase{"_", ""}, NameCase{"_1", ""}, NameCase{"\u00e9", ""}, NameCase{"a\u00b2", ""},
                      NameCase{"\u4e2d\u6587", ""}, NameCase{"x\u2167", ""},
                      NameCase{"True", "'True' is a reserved name"}, NameCase{"False", "'False' is a reserved name"},
                      NameCase{"None", "'None' is a reserved name"}, NameCase{"true", ""}, NameCase{"none", ""},
                      NameCase{"Trueish", ""}, NameCase{"None_", ""}, NameCase{"A9_z", ""}, NameCase{"9", kFirst},
                      NameCase{"Z", ""}, NameCase{"a\x7f", kCharacters}));

// to_string puts the error kind first and the quoted name before the reason.
TEST(Names, MessageReadsAsInvalidIdentifier) {
  EXPECT_EQ(validate_name("1a").error().to_string(),
            "Invalid Identifier '1a': Name must start with a letter or underscore");
}

// ---- hexadecimal form and hex_to_uid --------------------------------------

TEST(Hex, EncodesLowercaseMostSignificantDigitFirst) {
  Uid uid;
  // Byte i is i*8+7, so bytes 0 to 3 are 7, 15, 23, 31, which gives the leading "070f171f"; i=31
  // gives 255, the largest value that fits.
  for (std::size_t i = 0; i < 32; ++i) uid.bytes[i] = static_cast<std::uint8_t>(i * 8 + 7);
  const std::string hex = uid.to_hex();
  EXPECT_EQ(hex.substr(0, 8), "070f171f");
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex_to_uid(hex).value(), uid);
}

TEST(Hex, UppercaseDigitsGiveTheSameUid) {
  // Mixed digits and all six letters, so uppercasing changes every letter position while the
  // digits stay.
  const std::string lower = "00ff10abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(hex_to_uid(upper).value(), hex_to_uid(lower).value());
}

// Every byte at every position of a Uid's text: accepted exactly when it
// is a digit, decoded as the codec decodes it, lowercase unless a digit is
// 'A'-'F'.
TEST(Hex, UidTextsDecodeAsTheCodecDoes) {
  // A valid 64-digit text with both cases; each position is replaced by all 256 byte values in
  // turn, 16384 texts, and decode_uid_hex is held to the general hex_decode on each.
  const std::string base = "0123456789abcdef0123456789ABCDEF00ff10abcdef0123456789abcdef9876";
  for (std::size_t position = 0; position < base.size(); ++position) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text = base;
      text[position] = static_cast<char>(byte);
      Uid uid;
      // Starts true, so the check below sees the decoder write false when an uppercase digit is
      // present.
      bool lowercase = true;
      const bool decoded = decode_uid_hex(text, uid, lowercase);
      const auto expected = hex_decode(text);
      ASSERT_EQ(decoded, expected.has_value()) << position << " " << byte;
      if (!decoded) continue;
      ASSERT_TRUE(std::ranges::equal(uid.bytes, *expected)) << position << " " << byte;
      const bool upper = std::ranges::any_of(text, [](char c) { return c >= 'A' && c <= 'F'; });
      ASSERT_EQ(lowercase, !upper) << position << " " << byte;
    }
  }
  Uid uid;
  // Starting false shows the decoder sets the flag to true for lowercase text rather than only
  // clearing it; all-'9' text has no letters and still counts as lowercase.
  bool lowercase = false;
  EXPECT_TRUE(decode_uid_hex(std::string(64, 'f'), uid, lowercase));
  EXPECT_TRUE(lowercase);
  EXPECT_TRUE(decode_uid_hex(std::string(64, '9'), uid, lowercase));
  EXPECT_TRUE(lowercase);
  // 62 and 66 are even, so these fail on length, not on digit parity.
  for (const std::size_t size : {0, 62, 63, 65, 66})
    EXPECT_FALSE(decode_uid_hex(std::string(size, '0'), uid, lowercase));
}

struct HexCase {
  std::string text;
  std::string message;
};

void PrintTo(const HexCase& c, std::ostream* out) { *out << "text of " << c.text.size() << " bytes"; }

class HexFailures : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexFailures, Message) {
  // Every row fails in hex_to_uid, and its whole message is compared.
  const auto result = hex_to_uid(GetParam().text);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), GetParam().message);
  // The "(hex str to uid)" tail belongs to the error's own text, not to a context, since the
  // context list stays empty.
  EXPECT_TRUE(result.error().contexts().empty());
  EXPECT_TRUE(result.error().current_error().is<errors::HexConversionError>());
}

std::string invalid(const std::string& text, const std::string& codec) {
  // Builds the message for a codec failure: the rejected text, then the codec's own message in
  // quotes.
  return "Hex Conversion Error: 'Invalid hex string: " + text + " - '" + codec + "'' (hex str to uid)";
}

INSTANTIATE_TEST_SUITE_P(
    Codec, HexFailures,
    ::testing::Values(
        HexCase{"", "Hex Conversion Error: 'Uid must be 32 bytes, got 0' (hex str to uid)"},
        HexCase{std::string(66, 'a'), "Hex Conversion Error: 'Uid must be 32 bytes, got 33' (hex str to uid)"},
        HexCase{"abc", invalid("abc", "Odd number of digits")},
        // A Uid's length with one bad digit, first or last.
        HexCase{"G" + std::string(63, '0'), invalid("G" + std::string(63, '0'), "Invalid character 'G' at position 0")},
        HexCase{std::string(63, 'F') + "g",
                invalid(std::string(63, 'F') + "g", "Invalid character 'g' at position 63")},
        // Odd length wins even over a bad character.
        HexCase{"zzz", invalid("zzz", "Odd number of digits")},
        HexCase{"z0", invalid("z0", "Invalid character 'z' at position 0")},
        HexCase{"0x12", invalid("0x12", "Invalid character 'x' at position 1")},
        HexCase{"0000g0", invalid("0000g0", "Invalid character 'g' at position 4")},
        HexCase{"00000g", invalid("00000g", "Invalid character 'g' at position 5")},
        HexCase{"0\"", invalid("0\"", "Invalid character '\"' at position 1")},
        HexCase{std::string("0\0", 2), invalid(std::string("0\0", 2), "Invalid character '\\0' at position 1")},
        HexCase{"0\t", invalid("0\t", "Invalid character '\\t' at position 1")},
        HexCase{"0\n", invalid("0\n", "Invalid character '\\n' at position 1")},
        HexCase{"0\r", invalid("0\r", "Invalid character '\\r' at position 1")},
        HexCase{"0\\", invalid("0\\", "Invalid character '\\\\' at position 1")},
        HexCase{"0'", invalid("0'", "Invalid character '\\'' at position 1")},
        HexCase{"0\x01", invalid("0\x01", "Invalid character '\\u{1}' at position 1")},
        HexCase{"0\x1b", invalid("0\x1b", "Invalid character '\\u{1b}' at position 1")},
        HexCase{"0\x7f", invalid("0\x7f", "Invalid character '\\u{7f}' at position 1")},
        // A multi-byte character is looked at byte by byte, each byte as Latin-1.
        HexCase{"\xc3\xa9", invalid("\xc3\xa9", "Invalid character '\xc3\x83' at position 0")},
        HexCase{"0\xc2\xad"
                "0",
                invalid("0\xc2\xad"
                        "0",
                        "Invalid character '\xc3\x82' at position 1")},
        HexCase{"00\xad"
                "0",
                invalid("00\xad"
                        "0",
                        "Invalid character '\\u{ad}' at position 2")},
        HexCase{"00\x9f"
                "0",
                invalid("00\x9f"
                        "0",
                        "Invalid character '\\u{9f}' at position 2")},
        HexCase{"00 0", invalid("00 0", "Invalid character ' ' at position 2")}));

// ---- SHA-256 ---------------------------------------------------------------

TEST(Sha256, KnownDigestsAndPiecewiseInput) {
  // Two fixed digests pin hex_encode's output order; the list form must hash the concatenation of
  // its pieces, empty ones included.
  EXPECT_EQ(hex_encode(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256({"a", "", "bc"}), sha256("abc"));
}

}  // namespace
}  // namespace quorvex
