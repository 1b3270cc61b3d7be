/*
 * Tests the property-literal parser through parse_properties for a whole brace group,
 * parse_property_value for one value, unescape_string and extract_dict_key. Each test walks a
 * table of inputs. Accepted inputs are checked by their rendered text. Refused inputs go through
 * expect_refusal, which checks the InvalidPattern error's pattern, its reason and its chain of
 * context labels. The labels are compared as exact strings, so any parser change that adds, drops
 * or renames a context step fails here. The last tests build deeply nested text to pin the nesting
 * limit taken from kMaxNestingDepth.
 */
#include "quorvex/patterns/parsing/property_literals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvex/utils/limits.hpp"

namespace quorvex {
namespace {

// Reason given for any value that is neither a quoted string, a keyword, a number nor a
// well-formed list or dict, such as bare words, hex, digit separators or an unbalanced bracket.
constexpr const char* kInvalidValue = "Invalid property value. Strings must be quoted, e.g., \"value\" or 'value'";
// Reason given both for literal words such as inf, Infinity and NaN and for numbers whose
// magnitude overflows a double, such as 1e999 or a 1 followed by 400 zeros.
constexpr const char* kNotFinite = "Invalid numeric value (NaN or Infinity not supported)";
// Context labels pushed while an error unwinds; they must match the report's text byte for byte,
// and each backslash is written doubled in the C++ literal.
constexpr const char* kCtx260 = "parse properties [src\\patterns\\parsing:260]";
constexpr const char* kCtx295 = "parse properties [src\\patterns\\parsing:295]";
constexpr const char* kCtx332 = "parse property value [src\\patterns\\parsing:332]";
constexpr const char* kCtx429 = "parse list value [src\\patterns\\parsing:429]";
constexpr const char* kCtx443 = "parse list value [src\\patterns\\parsing:443]";
constexpr const char* kCtx504 = "parse dict value [src\\patterns\\parsing:504]";
constexpr const char* kCtx524 = "parse dict value [src\\patterns\\parsing:524]";
constexpr const char* kCtx540 = "extract dict key [src\\patterns\\parsing:540]";

// One expected refusal: text is the input and is used only in failure messages, while pattern is
// the piece of text the error names, which may be the whole input, a fragment, or empty.
struct Refusal {
  std::string text;
  std::string pattern;
  std::string reason;
  std::vector<std::string> contexts;  // oldest first
};

// ASSERT_NE inside a void helper returns only from this helper, so a case with the wrong error
// kind is reported and the calling loop goes on to the next case.
void expect_refusal(const ErrorReport& report, const Refusal& expected) {
  const auto* error = report.current_error().get_if<errors::InvalidPattern>();
  ASSERT_NE(error, nullptr) << report.to_string();
  EXPECT_EQ(error->pattern, expected.pattern) << "text: " << expected.text;
  EXPECT_EQ(error->reason, expected.reason) << "text: " << expected.text;
  // Contexts are compared as a whole vector, so both their count and their order must match the
  // table.
  EXPECT_EQ(report.contexts(), expected.contexts) << "text: " << expected.text;
}

// ---------------------------------------------------------------------------
// Brace groups

TEST(ParseProperties, AcceptedGroups) {
  // The expected map text sorts keys and lets a later duplicate win: "{b: 1, a: 2, b: 3, c: 4, a:
  // 5}" renders as "{a: 5, b: 3, c: 4}". Nested dicts render as #{...} with double-quoted keys,
  // strings render double-quoted, and null or None renders as ().
  const struct {
    std::string text;
    std::string map;  // PropertyMap::to_string
  } cases[] = {
      {"{}", "{}"},
      {"  {   }  ", "{}"},
      {"{a: 1,}", "{a: 1}"},
      {"{a: 1, a: 2}", "{a: 2}"},
      {"{b: 1, a: 2, b: 3, c: 4, a: 5}", "{a: 5, b: 3, c: 4}"},
      {"{k: 7, g: 3}", "{g: 3, k: 7}"},
      {"{k: 'x', g: [1], b: {c: 2}, a: true}", R"({a: true, b: #{"c": 2}, g: [1], k: "x"})"},
      {"{i: 9, h: 8, g: 7, f: 6, e: 5, d: 4, c: 3, b: 2, a: 1}",
       "{a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, i: 9}"},
      {"{\tk:\t7 ,  g :3\n}", "{g: 3, k: 7}"},
      {"{label: 'box', size: 3, ratio: 0.5, tags: ['a', 'b'], meta: {open: true}}",
       R"({label: "box", meta: #{"open": true}, ratio: 0.5, size: 3, tags: ["a", "b"]})"},
      {"{x: {a: 1, : 2}}", R"({x: #{"a": 1}})"},
      {"{a: 'x:y, z'}", R"({a: "x:y, z"})"},
      {"{a: {b: 1, c: [1, 2]}}", R"({a: #{"b": 1, "c": [1, 2]}})"},
      // Keys of the group keep their quotes; quoted separators belong to them.
      {R"({"name": 1})", R"({"name": 1})"},
      {"{'a': 1}", "{'a': 1}"},
      {"{'a:b,c': 1}", "{'a:b,c': 1}"},
      {"{a b: 1}", "{a b: 1}"},
      {"{\xc2\xa0k\xe2\x80\x83: 1}", "{k: 1}"},  // trimmed of Unicode White_Space
      {R"({a: "x"})", R"({a: "x"})"},
      {R"({a: 'it\'s'})", R"({a: "it's"})"},
      {R"({a: 'a\q'})", R"({a: "a\\q"})"},
      {R"({a: 'say "hi"'})", R"({a: "say \"hi\""})"},
      {"{a: null, b: None, c: true, d: false}", "{a: (), b: (), c: true, d: false}"},
      {"{a: {'k': 1}}", R"({a: #{"k": 1}})"},
      {R"({a: {k: 1, 'k': 2, "k": 3}})", R"({a: #{"k": 3}})"},
      {"{a: {'': 1}}", R"({a: #{"": 1}})"},
      {"{a: {b: 1,}}", R"({a: #{"b": 1}})"},
      {"{a: [1, [2, 3], {a: 'x'}]}", R"({a: [1, [2, 3], #{"a": "x"}]})"},
      {"{a: [], b: [ ], c: [1, , 2], d: [,], e: ['a,b', 'c']}", R"({a: [], b: [], c: [1, 2], d: [], e: ["a,b", "c"]})"},
      {"{a: ['a', ['b']]}", R"({a: ["a", ["b"]]})"},
      {"{a: -0.0, b: 9223372036854775808, c: -9223372036854775808}",
       "{a: -0.0, b: 9.223372036854776e18, c: -9223372036854775808}"},
  };
  // ASSERT_TRUE ends the whole test at the first refused case, so later rows are not checked until
  // it passes.
  for (const auto& c : cases) {
    const auto map = parse_properties(c.text);
    ASSERT_TRUE(map) << c.text << ": " << map.error().to_string();
    EXPECT_EQ(map->to_string(), c.map) << c.text;
  }
}

// Errors found while splitting the group into key/value pairs name the whole input and carry no
// context. Errors raised inside a value name only the offending piece and carry one context per
// level crossed. For example, "{a: {b: [x]}}" names "x" with list, dict and group contexts,
// innermost first.
TEST(ParseProperties, RefusedGroups) {
  // An empty-value case names an empty pattern, because the value piece is trimmed to nothing
  // before it is reported.
  const Refusal cases[] = {
      {"", "", "Properties must be enclosed in braces {}", {}},
      {"  a: 1 ", "a: 1", "Properties must be enclosed in braces {}", {}},
      {"{a: 1", "{a: 1", "Properties must be enclosed in braces {}", {}},
      {"{x: 1} b", "{x: 1} b", "Properties must be enclosed in braces {}", {}},
      {"{a: 1, , b: 2}", "{a: 1, , b: 2}", "Missing colon in property definition", {}},
      {"{a}", "{a}", "Missing colon in property definition", {}},
      {"{a, b: 1}", "{a, b: 1}", "Missing colon in property definition", {}},
      {"{a: 1, b}", "{a: 1, b}", "Missing colon in property definition", {}},
      {"{a: 1, : 2}", "{a: 1, : 2}", "Empty property key", {}},
      {"{: 1}", "{: 1}", "Empty property key", {}},
      {"{a: b: c}", "{a: b: c}", "Unexpected colon in property value", {}},
      {"{a: 10:30}", "{a: 10:30}", "Unexpected colon in property value", {}},
      {"{a: }", "", "Empty property value", {kCtx295}},
      {"{a: , b: 1}", "", "Empty property value", {kCtx260}},
      {"{a: (1, 2)}", "(1", kInvalidValue, {kCtx260}},
      {"{a: bob}", "bob", kInvalidValue, {kCtx295}},
      {R"({a: 'x\'})", "x\\", "String ends with incomplete escape sequence", {kCtx332, kCtx295}},
      {"{a: {'}}", "", "Empty property value", {kCtx524, kCtx295}},
      {"{a: {, b: 1}}", "", "Empty dictionary key", {kCtx295}},
      {"{a: [1, bob], b: 2}", "bob", kInvalidValue, {kCtx443, kCtx260}},
      {"{a: {b: [x]}}", "x", kInvalidValue, {kCtx443, kCtx524, kCtx295}},
      // The scan gives backslashes no meaning: the escaped apostrophe closes
      // the quoted key, the next one opens a quote that hides the colon.
      {R"({a: {'\'': 1}})", "", "Empty property value", {kCtx524, kCtx295}},
      // Parentheses group a nested dict's value, so its comma stays inside.
      {"{a: {x: 'p:q', y: (1, 2)}}", "(1, 2)", kInvalidValue, {kCtx524, kCtx295}},
      {"{a: [[')'], 1]}", "[')'], 1", kInvalidValue, {kCtx443, kCtx295}},
      {"{a: 1e999}", "1e999", kNotFinite, {kCtx295}},
      // The first failure in the text is reported, whatever the keys' order.
      {"{k: bob, g: tom}", "bob", kInvalidValue, {kCtx260}},
      {"{k: 1, g: tom}", "tom", kInvalidValue, {kCtx295}},
      {"{k: bob, g}", "bob", kInvalidValue, {kCtx260}},
      {"{k: 1, g: 2, k}", "{k: 1, g: 2, k}", "Missing colon in property definition", {}},
      {"{k: 1, g: bob, k: 2}", "bob", kInvalidValue, {kCtx260}},
  };
  // Each row must fail; expect_refusal then checks the details against that row.
  for (const auto& c : cases) {
    const auto map = parse_properties(c.text);
    ASSERT_FALSE(map) << c.text;
    expect_refusal(map.error(), c);
  }
}

// Shows the rendered form: the error kind, then the quoted pattern and the reason, then one line
// per context, each after a newline, a space and a marker.
TEST(ParseProperties, FullErrorText) {
  const auto map = parse_properties("{a: (1, 2)}");
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().to_string(),
            "Invalid Pattern; '(1': Invalid property value. Strings must be quoted, e.g., \"value\" or 'value'"
            "\n \xe2\x86\x92 parse properties [src\\patterns\\parsing:260]");
}

// ---------------------------------------------------------------------------
// Single values

TEST(ParsePropertyValue, AcceptedValues) {
  using Kind = PropertyValue::Kind;
  // A 400-digit run of zeros builds mantissas too long for a double. They only come out finite if
  // the exponent is applied to the full digit string: "0." plus 400 zeros plus "1e401" is 10^-401
  // × 10^401 = 1.0.
  const std::string zeros(400, '0');
  // Each accepted value is checked both by its Kind and by its rendered text. So
  // "9223372036854775808", one past the largest 64-bit int, must turn into a Float rather than
  // wrap or fail.
  const struct {
    std::string text;
    Kind kind;
    std::string shown;  // the value's text form
  } cases[] = {
      {"42", Kind::Int, "42"},
      {"+42", Kind::Int, "42"},
      {"-7", Kind::Int, "-7"},
      {"007", Kind::Int, "7"},
      {"-0", Kind::Int, "0"},
      // Either side of the longest digit count that always fits.
      {"-999999999999999999", Kind::Int, "-999999999999999999"},
      {"+1000000000000000000", Kind::Int, "1000000000000000000"},
      {"0000000000000000000000042", Kind::Int, "42"},
      {"9223372036854775807", Kind::Int, "9223372036854775807"},
      {"-9223372036854775808", Kind::Int, "-9223372036854775808"},
      {"9223372036854775808", Kind::Float, "9.223372036854776e18"},
      {"-9223372036854775809", Kind::Float, "-9.223372036854776e18"},
      {"1.5", Kind::Float, "1.5"},
      {"1e3", Kind::Float, "1000.0"},
      {"1E+2", Kind::Float, "100.0"},
      {".5", Kind::Float, "0.5"},
      {"5.", Kind::Float, "5.0"},
      {"-0.0", Kind::Float, "-0.0"},
      {"+.5e-3", Kind::Float, "0.0005"},
      {"0.1", Kind::Float, "0.1"},
      {"1e-310", Kind::Float, "1e-310"},  // subnormal, kept
      {"1e-999", Kind::Float, "0.0"},     // too small: zero
      {"-1e-999", Kind::Float, "-0.0"},
      {"0.0001e-330", Kind::Float, "0.0"},
      {"0e99999999999999999999", Kind::Float, "0.0"},
      {"0." + zeros + "1e401", Kind::Float, "1.0"},
      {"0.001e311", Kind::Float, "1e308"},
      {"1" + zeros + "e-400", Kind::Float, "1.0"},
      {"'x'", Kind::String, R"("x")"},
      {R"("x")", Kind::String, R"("x")"},
      {"''", Kind::String, R"("")"},
      {R"('a"b')", Kind::String, R"("a\"b")"},
      {R"("\n\t")", Kind::String, R"("\n\t")"},
      {"true", Kind::Bool, "true"},
      {"false", Kind::Bool, "false"},
      {"null", Kind::Unit, "()"},
      {"None", Kind::Unit, "()"},
      {"  [1]  ", Kind::Array, "[1]"},
      {"[1, [2, 3], {a: 'x'}]", Kind::Array, R"([1, [2, 3], #{"a": "x"}])"},
      {"[]", Kind::Array, "[]"},
      {"[ ]", Kind::Array, "[]"},
      {"[1, , 2]", Kind::Array, "[1, 2]"},
      {"[,]", Kind::Array, "[]"},
      {"['a,b', 'c']", Kind::Array, R"(["a,b", "c"])"},
      {"['a', ['b']]", Kind::Array, R"(["a", ["b"]])"},
      {"{}", Kind::Map, "#{}"},
      {"{a: 1,}", Kind::Map, R"(#{"a": 1})"},
      {"{a: 1, : 2}", Kind::Map, R"(#{"a": 1})"},
      {"{b: 1, a: 2, b: 3}", Kind::Map, R"(#{"a": 2, "b": 3})"},
      {"{t: 'x:y', u: [1, 2]}", Kind::Map, R"(#{"t": "x:y", "u": [1, 2]})"},
      {"{k: 'a:b'}", Kind::Map, R"(#{"k": "a:b"})"},
  };
  // The kind is compared before the text, so a value with the right text but the wrong kind is
  // still caught.
  for (const auto& c : cases) {
    const auto value = parse_property_value(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().to_string();
    EXPECT_EQ(value->kind(), c.kind) << c.text;
    EXPECT_EQ(value->to_string(), c.shown) << c.text;
  }
}

// Unlike parse_properties, this entry point treats an unbalanced "{a: 1" or "[1" as an invalid
// value rather than a missing-brace error. Failures at the top level carry no context, and only
// nested failures add list or dict labels.
TEST(ParsePropertyValue, RefusedValues) {
  const std::string zeros(400, '0');
  // "[[1, [bob]]]" has three enclosing lists around bob, so it expects three list contexts. In
  // "[[')'], 1]", the quoted bracket still ends the inner list for the splitter, which leaves the
  // piece "[')'], 1" to be refused.
  const Refusal cases[] = {
      {"", "", "Empty property value", {}},
      {" \t ", "", "Empty property value", {}},
      {"'abc", "'abc", "Unclosed string literal (expected closing ')", {}},
      {"'", "'", "Unclosed string literal (expected closing ')", {}},
      {"\"abc'", "\"abc'", "Unclosed string literal (expected closing \")", {}},
      {"'x\\'", "x\\", "String ends with incomplete escape sequence", {kCtx332}},
      {"True", "True", kInvalidValue, {}},
      {"FALSE", "FALSE", kInvalidValue, {}},
      {"none", "none", kInvalidValue, {}},
      {"NULL", "NULL", kInvalidValue, {}},
      {"bob", "bob", kInvalidValue, {}},
      {"1_000", "1_000", kInvalidValue, {}},
      {"0x10", "0x10", kInvalidValue, {}},
      {"1e", "1e", kInvalidValue, {}},
      {"1e+", "1e+", kInvalidValue, {}},
      {"+", "+", kInvalidValue, {}},
      {"-", "-", kInvalidValue, {}},
      {".", ".", kInvalidValue, {}},
      {"+-1", "+-1", kInvalidValue, {}},
      {"- 1", "- 1", kInvalidValue, {}},
      {"1 2", "1 2", kInvalidValue, {}},
      {"e5", "e5", kInvalidValue, {}},
      {"1.2.3", "1.2.3", kInvalidValue, {}},
      {"infinit", "infinit", kInvalidValue, {}},
      {"nan(1)", "nan(1)", kInvalidValue, {}},
      {"\xef\xbc\x91", "\xef\xbc\x91", kInvalidValue, {}},  // fullwidth digit one
      {"{a: 1", "{a: 1", kInvalidValue, {}},
      {"[1", "[1", kInvalidValue, {}},
      {"1e999", "1e999", kNotFinite, {}},
      {"-1e999", "-1e999", kNotFinite, {}},
      {"1" + zeros, "1" + zeros, kNotFinite, {}},
      {"1000e306", "1000e306", kNotFinite, {}},
      {"0.01e311", "0.01e311", kNotFinite, {}},
      {"inf", "inf", kNotFinite, {}},
      {"-Infinity", "-Infinity", kNotFinite, {}},
      {"+INF", "+INF", kNotFinite, {}},
      {"NaN", "NaN", kNotFinite, {}},
      {"-nan", "-nan", kNotFinite, {}},
      {"[bob, 1]", "bob", kInvalidValue, {kCtx429}},
      {"[1, bob]", "bob", kInvalidValue, {kCtx443}},
      {"[[1, [bob]]]", "bob", kInvalidValue, {kCtx443, kCtx443, kCtx443}},
      {"[[')'], 1]", "[')'], 1", kInvalidValue, {kCtx443}},
      {"[{a: 1, b: [2]}, (x)]", "(x)", kInvalidValue, {kCtx443}},
      {"{a: bob, b: 1}", "bob", kInvalidValue, {kCtx504}},
      {"{a: bob}", "bob", kInvalidValue, {kCtx524}},
      {"{a}", "", "Empty property value", {kCtx524}},
      {"{a, b: 1}", "", "Empty property value", {kCtx504}},
      {"{'}", "", "Empty property value", {kCtx524}},
      {"{, b: 1}", "", "Empty dictionary key", {}},
      {"{'\\': 1}", "\\", "String ends with incomplete escape sequence", {kCtx540}},
      {"{a: {b: (1, 2)}}", "(1, 2)", kInvalidValue, {kCtx524, kCtx524}},
      {"{a: {b: 'x\\'}}", "x\\", "String ends with incomplete escape sequence", {kCtx332, kCtx524, kCtx524}},
  };
  for (const auto& c : cases) {
    const auto value = parse_property_value(c.text);
    ASSERT_FALSE(value) << c.text << " gave " << value->to_string();
    expect_refusal(value.error(), c);
  }
}

TEST(UnescapeString, Escapes) {
  const struct {
    std::string written;
    std::string result;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {R"(a\\b)", R"(a\b)"},
      {R"(\n\r\t)", "\n\r\t"},
      {R"(\"\')", "\"'"},
      {R"(\0)", std::string(1, '\0')},
      {R"(\q)", R"(\q)"},
      {"\\\xc3\xa9", "\\\xc3\xa9"},
      {R"(\\\\)", R"(\\)"},
      {R"(\u{41})", R"(\u{41})"},
  };
  for (const auto& c : cases) {
    const auto result = unescape_string(c.written);
    ASSERT_TRUE(result) << c.written;
    EXPECT_EQ(*result, c.result) << c.written;
  }
  // Each input ends in an odd number of backslashes, so the last backslash has nothing to escape.
  // Called directly, unescape_string reports the whole text and adds no context of its own.
  for (const std::string text : {R"(x\)", R"(\)", R"(\\\)"}) {
    const auto result = unescape_string(text);
    ASSERT_FALSE(result) << text;
    expect_refusal(result.error(), {text, text, "String ends with incomplete escape sequence", {}});
  }
}

// Quotes are removed only when the same quote character opens and closes the trimmed key. So
// "'k\"", a lone "'" and "'a' b" come back unchanged, while "'a\'b'" loses its quotes and has its
// escape resolved to a'b.
TEST(ExtractDictKey, Keys) {
  const struct {
    std::string text;
    std::string key;
  } cases[] = {
      {" k ", "k"},     {"'k'", "k"},         {"\"k\"", "k"}, {"''", ""},         {"'", "'"},
      {"'k\"", "'k\""}, {R"('a\'b')", "a'b"}, {"k'", "k'"},   {"'a' b", "'a' b"},
  };
  for (const auto& c : cases) {
    const auto key = extract_dict_key(c.text);
    ASSERT_TRUE(key) << c.text;
    EXPECT_EQ(*key, c.key) << c.text;
  }
  // Empty or whitespace-only keys are refused. A bad escape inside a quoted key adds the
  // extract-dict-key context on top of the escape error.
  const Refusal refusals[] = {
      {"", "", "Empty dictionary key", {}},
      {" \n ", "", "Empty dictionary key", {}},
      {"'x\\'", "x\\", "String ends with incomplete escape sequence", {kCtx540}},
  };
  for (const auto& c : refusals) {
    const auto key = extract_dict_key(c.text);
    ASSERT_FALSE(key) << c.text;
    expect_refusal(key.error(), c);
  }
}

// ---------------------------------------------------------------------------
// Nesting from the user's text

std::string nested_lists(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Builds depth dicts, each holding the next under key a. For example, depth 2 gives "{a: {a: 1}}",
// which is two nesting levels.
std::string nested_dicts(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{a: ";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// The message text states the limit, so this literal has to agree with kMaxNestingDepth for the
// depth tests to pass.
const std::string kTooDeep = "Property value nesting exceeds the limit of 256 levels";

// nested_lists(n) is n arrays with an empty one innermost, so the deepest allowed literal must
// report exactly n from depth(). It must also render back to the same text.
TEST(PropertyLiteralNesting, DeepestAllowedLiteralsParse) {
  const auto lists = parse_property_value(nested_lists(kMaxNestingDepth));
  ASSERT_TRUE(lists) << lists.error().to_string();
  EXPECT_EQ(lists->depth(), kMaxNestingDepth);
  EXPECT_EQ(lists->to_string(), nested_lists(kMaxNestingDepth));

  // The brace group is no value level of its own.
  const auto dicts = parse_properties("{a: " + nested_dicts(kMaxNestingDepth) + "}");
  // The group itself is not counted, so the value under key a must reach exactly the limit and not
  // one past it.
  ASSERT_TRUE(dicts) << dicts.error().to_string();
  EXPECT_EQ(dicts->get("a")->depth(), kMaxNestingDepth);
}

// One extra bracket pushes the innermost empty list over the limit. That list "[]" is the piece
// named, and each of the kMaxNestingDepth enclosing lists adds one context as the error unwinds.
TEST(PropertyLiteralNesting, OneLevelMoreIsRefusedWithTheLimit) {
  const auto lists = parse_property_value(nested_lists(kMaxNestingDepth + 1));
  ASSERT_FALSE(lists);
  const auto* error = lists.error().current_error().get_if<errors::InvalidPattern>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->reason, kTooDeep);
  EXPECT_EQ(error->pattern, "[]");
  EXPECT_EQ(lists.error().contexts(), std::vector<std::string>(kMaxNestingDepth, kCtx443));
}

// Each input is far deeper than the limit. The context count of kMaxNestingDepth + 1 (one per
// nesting level reached, plus the group's own context) shows that parsing stops at the limit
// instead of descending all 100000 levels.
TEST(PropertyLiteralNesting, HundredThousandLevelsEndInAnError) {
  constexpr std::size_t kDepth = 100000;
  // Each "[{a: " opens a list and a dict, two levels, so kDepth / 2 repetitions give kDepth levels
  // in all, alternating kinds.
  const std::string mixed = [] {
    std::string text;
    for (std::size_t i = 0; i < kDepth / 2; ++i) text += "[{a: ";
    text += "1";
    for (std::size_t i = 0; i < kDepth / 2; ++i) text += "}]";
    return text;
  }();
  const std::string groups[] = {
      "{a: " + nested_lists(kDepth) + "}",
      "{a: " + nested_dicts(kDepth) + "}",
      "{a: " + mixed + "}",
  };
  for (const auto& group : groups) {
    const auto map = parse_properties(group);
    ASSERT_FALSE(map);
    const auto* error = map.error().current_error().get_if<errors::InvalidPattern>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->reason, kTooDeep);
    // Contexts run oldest first, so the last entry is the outermost step, the group parse.
    EXPECT_EQ(map.error().contexts().size(), kMaxNestingDepth + 1);
    EXPECT_EQ(map.error().contexts().back(), kCtx295);
  }
}

}  // namespace
}  // namespace quorvex
