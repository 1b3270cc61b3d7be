/*
 * Checks TypeSchema::make and TypeSchema::parse_pattern_recursive from the outside. Accepted texts
 * are compared with the canonical tree text and the capture names. Refused texts are compared with
 * the exact innermost message and the ordered context list. Deep inputs are checked against the
 * shared kMaxNestingDepth limit. The context constants below are the texts the parser attaches as
 * a failure travels outward, so each expected list reads innermost level first and ends with
 * kParse and kNew from make.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorvex/patterns/type_schema.hpp"
#include "quorvex/utils/limits.hpp"

namespace quorvex {
namespace {

using Contexts = std::vector<std::string>;

// Attached by make itself, so it is the last entry of every list that make returns.
const std::string kNew = R"(type schema - new [src\patterns\type_schema:38])";
// Attached when the parenthesis balance check fails; kParse is attached for every other failure,
// and never together with this one.
const std::string kBalance = R"(type schema - parse pattern [src\patterns\type_schema:46])";
const std::string kParse = R"(type schema - parse pattern [src\patterns\type_schema:48])";
// kLeft marks a failure on the left side of an arrow, kRight one on the right side.
const std::string kLeft = R"(type schema - parse pattern recursive [src\patterns\type_schema:107])";
const std::string kRight = R"(type schema - parse pattern recursive [src\patterns\type_schema:109])";
// kCaptureInner marks a failing sub-pattern after a colon; kCaptureName marks a refused capture
// name.
const std::string kCaptureInner = R"(type schema - parse pattern recursive [src\patterns\type_schema:129])";
const std::string kCaptureName = R"(type schema - parse pattern recursive [src\patterns\type_schema:139])";
// Marks a failure inside a plain parenthesised group, one entry per group level passed.
const std::string kGroup = R"(type schema - parse pattern recursive [src\patterns\type_schema:150])";
// Attached wherever a bare name is refused, so it is the innermost entry of every identifier
// error.
const std::string kName = R"(type schema - parse pattern recursive [src\patterns\type_schema:163])";

// Concatenates piece `times` times; zero gives an empty string, and reserving first keeps
// million-character inputs from regrowing the buffer.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// captures lists names left to right, with a capture's inner names before its own and duplicates
// kept, e.g. "(x: (y: (z: *)))" gives z, y, x.
struct Accepted {
  std::string text;
  std::string tree;  // TypePattern::to_string of the compiled tree
  std::vector<std::string> captures;
};

TEST(TypeSchema, AcceptedFormsAndTheirTrees) {
  // Canonical text parenthesises every arrow and capture, arrows group to the right, redundant
  // groups vanish, and an empty name before a colon leaves only the inner pattern, e.g. "(: a)"
  // gives "a".
  const std::vector<Accepted> cases = {
      {"  *  ", "*", {}},
      {"T", "T", {}},
      {"a->b", "(a -> b)", {}},
      {"a -> b -> c", "(a -> (b -> c))", {}},
      {"(a -> b) -> c", "((a -> b) -> c)", {}},
      {"(a) -> b", "(a -> b)", {}},
      {"(a -> b)", "(a -> b)", {}},
      {"((a))", "a", {}},
      {"(: a)", "a", {}},
      {"( : a)", "a", {}},
      {"( x : a )", "(x: a)", {"x"}},
      {"(x: *)", "(x: *)", {"x"}},
      {"(x: a -> b)", "(x: (a -> b))", {"x"}},
      {"(x: (y: (z: *)))", "(x: (y: (z: *)))", {"z", "y", "x"}},
      {"(r: (a: *) -> (b: *))", "(r: ((a: *) -> (b: *)))", {"a", "b", "r"}},
      {"(a: *) -> (a: *)", "((a: *) -> (a: *))", {"a", "a"}},
      {"((p: *) -> (q: *)) -> (s: *)", "(((p: *) -> (q: *)) -> (s: *))", {"p", "q", "s"}},
      {"(T: *) -> T", "((T: *) -> T)", {"T"}},
      {"\u00C4 -> B", "(\u00C4 -> B)", {}},
      // Trimming is Unicode White_Space: ideographic space, no-break space.
      {"\u3000a\u00A0->\u2003b\n", "(a -> b)", {}},
      {"(x:(a))->((b))", "((x: a) -> b)", {"x"}},
      {"_1 -> \u00E9t\u00E9", "(_1 -> \u00E9t\u00E9)", {}},
  };
  for (const auto& c : cases) {
    // Labels any failure below with the input text of this row.
    SCOPED_TRACE(c.text);
    const auto schema = TypeSchema::make(c.text);
    // ASSERT ends this row on failure, so the dereferences below only run on success.
    ASSERT_TRUE(schema) << schema.error().to_string();
    // pattern keeps the text exactly as given, surrounding white space included, while the tree is
    // built from the trimmed text.
    EXPECT_EQ(schema->pattern, c.text);
    EXPECT_EQ(schema->compiled.to_string(), c.tree);
    EXPECT_EQ(schema->compiled.capture_names(), c.captures);
  }
}

// as_arrow, as_capture and as_variable return null when the node is of another kind, so each one
// is checked before its fields are read.
TEST(TypeSchema, TreesHaveTheShapeTheTextSays) {
  const auto schema = TypeSchema::make("(x: A) -> *").value();
  const auto* arrow = schema.compiled.as_arrow();
  ASSERT_NE(arrow, nullptr);
  const auto* capture = arrow->left->as_capture();
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(capture->name, "x");
  ASSERT_NE(capture->pattern->as_variable(), nullptr);
  EXPECT_EQ(capture->pattern->as_variable()->name, "A");
  EXPECT_TRUE(arrow->right->is_wildcard());

  // The same tree built by hand; equality is structural and also compares capture names and
  // leaves, as the two differing schemas below show.
  const TypePattern expected =
      TypePattern::Arrow{make_type_pattern(TypePattern::Capture{"x", make_type_pattern(TypePattern::Variable{"A"})}),
                         make_type_pattern(TypePattern::Wildcard{})};
  EXPECT_EQ(schema.compiled, expected);
  EXPECT_FALSE(schema.compiled == TypeSchema::make("(y: A) -> *").value().compiled);
  EXPECT_FALSE(schema.compiled == TypeSchema::make("(x: A) -> B").value().compiled);
}

struct Refused {
  std::string text;
  std::string message;  // GraphError::to_string: the variant with its fields
  Contexts contexts;    // first attached first
};

// An empty message quotes the trimmed piece that was empty, so "->", "()" and "(x: )" all quote
// ''.
TEST(TypeSchema, RefusalsWithTheirFieldsAndContexts) {
  const std::string kEmpty = "Schema Validation Failed for '': Empty pattern";
  const std::vector<Refused> cases = {
      {"", kEmpty, {kParse, kNew}},
      {"   ", kEmpty, {kParse, kNew}},
      {"->", kEmpty, {kLeft, kParse, kNew}},
      {"a ->", kEmpty, {kRight, kParse, kNew}},
      {"()", kEmpty, {kGroup, kParse, kNew}},
      {"(x: )", kEmpty, {kCaptureInner, kParse, kNew}},
      {"a -> (b -> )", kEmpty, {kRight, kGroup, kRight, kParse, kNew}},
      {")a(",
       "Schema Validation Failed for ')a(': Unbalanced parentheses: too many closing parentheses",
       {kBalance, kNew}},
      {" (a ",
       "Schema Validation Failed for '(a': Unbalanced parentheses: too many opening parentheses",
       {kBalance, kNew}},
      {"(a))(",
       "Schema Validation Failed for '(a))(': Unbalanced parentheses: too many closing parentheses",
       {kBalance, kNew}},
      {"a - > b", "Invalid Identifier 'a - > b': Name cannot contain whitespace", {kName, kParse, kNew}},
      {"True", "Invalid Identifier 'True': 'True' is a reserved name", {kName, kParse, kNew}},
      {"(True: a)", "Invalid Identifier 'True': 'True' is a reserved name", {kCaptureName, kParse, kNew}},
      // The sub-pattern is parsed before the capture name is checked.
      {"(1x: **)",
       "Invalid Identifier '**': Name can only contain alphanumeric characters and underscores",
       {kName, kCaptureInner, kParse, kNew}},
      {"(1x: *)", "Invalid Identifier '1x': Name must start with a letter or underscore", {kCaptureName, kParse, kNew}},
      // Inside parentheses the colon is looked for before any arrow.
      {"(a -> b: c)", "Invalid Identifier 'a -> b': Name cannot contain whitespace", {kCaptureName, kParse, kNew}},
      {"(a)(b)",
       "Invalid Identifier 'a)(b': Name can only contain alphanumeric characters and underscores",
       {kName, kGroup, kParse, kNew}},
      // The left side fails before the right one is looked at.
      {"1a -> ->",
       "Invalid Identifier '1a': Name must start with a letter or underscore",
       {kName, kLeft, kParse, kNew}},
      {"a -> b -> True", "Invalid Identifier 'True': 'True' is a reserved name", {kName, kRight, kRight, kParse, kNew}},
      {"a-->b",
       "Invalid Identifier 'a-': Name can only contain alphanumeric characters and underscores",
       {kName, kLeft, kParse, kNew}},
      {"f\tx", "Invalid Identifier 'f\tx': Name cannot contain whitespace", {kName, kParse, kNew}},
      {"[a]",
       "Invalid Identifier '[a]': Name can only contain alphanumeric characters and underscores",
       {kName, kParse, kNew}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto schema = TypeSchema::make(c.text);
    // On an unexpected success the compiled tree is printed to show what was accepted.
    ASSERT_FALSE(schema) << schema->compiled.to_string();
    // current_error is the innermost error alone, without its contexts.
    EXPECT_EQ(schema.error().current_error().to_string(), c.message);
    EXPECT_EQ(schema.error().contexts(), c.contexts);
  }
}

TEST(TypeSchema, ReportTextOfAnEmptySchema) {
  const auto schema = TypeSchema::make("  ");
  ASSERT_FALSE(schema);
  // to_string prints the contexts outermost first, the reverse of the order contexts() returns.
  EXPECT_EQ(schema.error().to_string(),
            "Schema Validation Failed for '': Empty pattern\n"
            " \u2192 type schema - new [src\\patterns\\type_schema:38]\n"
            " \u2192 type schema - parse pattern [src\\patterns\\type_schema:48]");
  EXPECT_TRUE(schema.error().current_error().is<errors::SchemaValidation>());
}

TEST(TypeSchema, RecursiveParseAttachesNoContextOfItsOwnAtTheFailingLevel) {
  // A whitespace-only text fails with no context at all, and a refused name carries only kName, so
  // kParse and kNew come from make alone.
  const auto empty = TypeSchema::parse_pattern_recursive(" \t ");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().contexts().empty());
  // No balance check here: a stray ')' is just part of a name.
  const auto name = TypeSchema::parse_pattern_recursive("a)");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().contexts(), Contexts{kName});
}

// Nesting is user-controlled; past the shared limit the parser refuses with
// a clear error instead of recursing on.
TEST(TypeSchema, DeepNestingEndsInAnErrorNamingTheLimit) {
  // The refusal reason must contain the limit written as decimal text.
  const std::string limit = std::to_string(kMaxNestingDepth);
  struct Deep {
    std::string name;
    std::string text;
    std::string level_context;
  };
  // Each input is far past the limit; level_context is the per-level text expected somewhere in
  // its chain.
  const std::vector<Deep> cases = {
      {"a million parentheses", repeat("(", 1000000) + "a" + repeat(")", 1000000), kGroup},
      {"a chain of 100000 arrows", repeat("a -> ", 100000) + "a", kRight},
      {"left-nested arrows", repeat("(", 5000) + "a" + repeat(" -> a)", 5000), kGroup},
      {"nested captures", repeat("(x: ", 3000) + "*" + repeat(")", 3000), kCaptureInner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schema = TypeSchema::make(c.text);
    ASSERT_FALSE(schema);
    const auto* error = schema.error().current_error().get_if<errors::SchemaValidation>();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->reason.find(limit), std::string::npos) << error->reason;
    const auto& contexts = schema.error().contexts();
    // At least one level context plus the two that make attaches.
    ASSERT_GE(contexts.size(), 3u);
    // end()[-2] is the second entry from the end.
    EXPECT_EQ(contexts.end()[-2], kParse);
    EXPECT_EQ(contexts.end()[-1], kNew);
    EXPECT_NE(std::find(contexts.begin(), contexts.end(), c.level_context), contexts.end());
  }
  // One text per level passed, then the two of TypeSchema::make.
  const auto parens = TypeSchema::make(repeat("(", 1000) + "a" + repeat(")", 1000));
  ASSERT_FALSE(parens);
  EXPECT_EQ(parens.error().contexts().size(), kMaxNestingDepth + 2);
}

TEST(TypeSchema, NestingJustInsideTheLimitParses) {
  // kMaxNestingDepth - 1 groups still parse and kMaxNestingDepth groups do not, so the limit
  // itself is the first refused depth.
  const std::size_t inside = kMaxNestingDepth - 1;
  const auto parens = TypeSchema::make(repeat("(", inside) + "a" + repeat(")", inside));
  ASSERT_TRUE(parens) << parens.error().to_string();
  EXPECT_EQ(parens->compiled.to_string(), "a");
  EXPECT_FALSE(TypeSchema::make(repeat("(", inside + 1) + "a" + repeat(")", inside + 1)));

  const auto chain = TypeSchema::make(repeat("a -> ", inside) + "b");
  ASSERT_TRUE(chain) << chain.error().to_string();
  // A chain of n arrows prints as n right-nested parenthesised arrows ending in b.
  EXPECT_EQ(chain->compiled.to_string(), repeat("(a -> ", inside) + "b" + repeat(")", inside));
  EXPECT_FALSE(TypeSchema::make(repeat("a -> ", inside + 1) + "b"));

  // A schema nested inside another pattern has fewer levels left.
  EXPECT_TRUE(TypeSchema::make(repeat("(", inside - 10) + "a" + repeat(")", inside - 10), 10));
  EXPECT_FALSE(TypeSchema::make(repeat("(", inside - 9) + "a" + repeat(")", inside - 9), 10));
}

TEST(TypeSchema, CanonicalTextParsesBackToAnEqualTree) {
  // Each canonical text must compile to a tree equal to the one it came from.
  for (const std::string text : {"(r: (a: *) -> (b: *)) -> c", "((a -> b) -> c) -> (x: (y: *))", "*", "q"}) {
    SCOPED_TRACE(text);
    const auto schema = TypeSchema::make(text).value();
    const auto again = TypeSchema::make(schema.compiled.to_string()).value();
    EXPECT_EQ(again.compiled, schema.compiled);
  }
}

TEST(TypeSchema, CopiesAreIndependentValues) {
  const auto original = TypeSchema::make(" (x: *) -> a ").value();
  // Changing the copy's pattern leaves the original's text untouched, while the copy's compiled
  // tree still equals the original's and keeps its capture names.
  TypeSchema copy = original;
  copy.pattern = "changed";
  EXPECT_EQ(original.pattern, " (x: *) -> a ");
  EXPECT_EQ(copy.compiled, original.compiled);
  EXPECT_EQ(copy.compiled.capture_names(), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace quorvex
