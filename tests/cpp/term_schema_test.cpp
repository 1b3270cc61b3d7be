/*
 * Checks that TermSchema::make turns a text pattern into a compiled TermPattern tree, or refuses
 * it with an error and a stack of context labels. Table-driven tests pair each input with its
 * expected tree, or with its error text and contexts. Blanks at the top level split the text into
 * applications; `@Name(...)` forms a constant whose comma-separated pieces are parsed as
 * TypeSchema patterns. The last tests use kMaxNestingDepth to probe where deep nesting starts to
 * fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorvex/patterns/term_schema.hpp"
#include "quorvex/utils/limits.hpp"

namespace quorvex {
namespace {

using Contexts = std::vector<std::string>;

// Context labels as the parser attaches them, compared verbatim with error().contexts(); any
// change to their wording breaks the refusal tables.
const std::string kNew = R"(term schema - new [src\patterns\term_schema:38])";
const std::string kFunction = R"(term schema - parse pattern [src\patterns\term_schema:69])";
const std::string kArgument = R"(term schema - parse pattern [src\patterns\term_schema:72])";
const std::string kConstant = R"(term schema - parse pattern [src\patterns\term_schema:81])";
const std::string kName = R"(term schema - parse pattern [src\patterns\term_schema:93])";
const std::string kUnmatched = R"(term pattern - parse constant pattern [src\patterns\term_schema:144])";
const std::string kTypeArgument = R"(term pattern - parse constant pattern [src\patterns\term_schema:169])";
const std::string kTypeNew = R"(type schema - new [src\patterns\type_schema:38])";
const std::string kTypeParse = R"(type schema - parse pattern [src\patterns\type_schema:48])";
const std::string kTypeBalance = R"(type schema - parse pattern [src\patterns\type_schema:46])";
const std::string kTypeName = R"(type schema - parse pattern recursive [src\patterns\type_schema:163])";
const std::string kTypeLeft = R"(type schema - parse pattern recursive [src\patterns\type_schema:107])";

// Builds long inputs for the depth tests; zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// One input the parser must accept, with the parenthesised form its compiled tree prints as.
struct Accepted {
  std::string text;
  std::string tree;  // TermPattern::to_string of the compiled tree
};

// Applications associate to the left, so "f x y" nests its function side: ((f x) y).
TEST(TermSchema, AcceptedFormsAndTheirTrees) {
  const std::vector<Accepted> cases = {
      {"*", "*"},
      {"  *  ", "*"},
      {"x", "x"},
      {"f x", "(f x)"},
      {"f x y", "((f x) y)"},
      {"f  x", "(f x)"},
      {"f * y", "((f *) y)"},
      // Blanks inside parentheses do not split.
      {"f @K(a -> b, c)", "(f @K((a -> b), c))"},
      {"@K(a) @L(b)", "(@K(a) @L(b))"},
      {"@K()", "@K()"},
      {"@K(  )", "@K()"},
      {"@K(,)", "@K()"},
      {"@K(a, )", "@K(a)"},
      {"@K(a,,b)", "@K(a, b)"},
      {"@K(a, ,b)", "@K(a, b)"},
      // The constant's name is not held to the naming rule.
      {"@1-x(a)", "@1-x(a)"},
      {"@K((a: *) -> a, (b: *))", "@K(((a: *) -> a), (b: *))"},
      // Only U+0020 splits, but the sides are trimmed of any White_Space.
      {"\u3000f\u00A0\u2003 x\n", "(f x)"},
  };
  // `pattern` keeps the text exactly as passed, so "  *  " is stored with its blanks while its
  // tree prints as "*".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto schema = TermSchema::make(c.text);
    ASSERT_TRUE(schema) << schema.error().to_string();
    EXPECT_EQ(schema->pattern, c.text);
    EXPECT_EQ(schema->compiled.to_string(), c.tree);
  }
}

// Walks the tree of "f @K( a -> b , c ) *": the outer application's argument is the wildcard, and
// its function is (f @K(...)).
TEST(TermSchema, TreesHaveTheShapeTheTextSays) {
  const auto schema = TermSchema::make("f @K( a -> b , c ) *").value();
  const auto* outer = schema.compiled.as_application();
  ASSERT_NE(outer, nullptr);
  EXPECT_TRUE(outer->argument->is_wildcard());
  const auto* inner = outer->function->as_application();
  ASSERT_NE(inner, nullptr);
  ASSERT_NE(inner->function->as_variable(), nullptr);
  EXPECT_EQ(inner->function->as_variable()->name, "f");
  const auto* constant = inner->argument->as_constant();
  ASSERT_NE(constant, nullptr);
  EXPECT_EQ(constant->name, "K");
  ASSERT_EQ(constant->type_arguments.size(), 2u);
  // Each type argument keeps its trimmed piece as its text.
  EXPECT_EQ(constant->type_arguments[0].pattern, "a -> b");
  EXPECT_EQ(constant->type_arguments[0].compiled.to_string(), "(a -> b)");
  EXPECT_EQ(constant->type_arguments[1].pattern, "c");

  // Builds the same tree by hand, so the check covers structural equality as well as the printed
  // form.
  const TermPattern expected =
      TermPattern::Application{make_term_pattern(TermPattern::Application{
                                   make_term_pattern(TermPattern::Variable{"f"}),
                                   make_term_pattern(TermPattern::Constant{
                                       "K", {TypeSchema::make("a -> b").value(), TypeSchema::make("c").value()}})}),
                               make_term_pattern(TermPattern::Wildcard{})};
  EXPECT_EQ(schema.compiled, expected);
  // Equality compares the constant's type arguments and its name; changing either one makes the
  // trees unequal.
  EXPECT_FALSE(schema.compiled == TermSchema::make("f @K(a -> b, d) *").value().compiled);
  EXPECT_FALSE(schema.compiled == TermSchema::make("f @L(a -> b, c) *").value().compiled);
}

TEST(TermSchema, ConstantNameIsTrimmedAndKeptUnchecked) {
  // No-break space and ideographic space around the name are trimmed away, but the dash, digit and
  // non-ASCII letter stay.
  const auto schema = TermSchema::make("@\u00A0K\u00E4-1\u3000(a)").value();
  ASSERT_NE(schema.compiled.as_constant(), nullptr);
  EXPECT_EQ(schema.compiled.as_constant()->name, "K\u00E4-1");
}

// One input the parser must refuse, with the expected top error and context stack.
struct Refused {
  std::string text;
  std::string message;  // GraphError::to_string: the variant with its fields
  Contexts contexts;    // first attached first
};

// The refusals show the split rule. In "@ K (a)x" the split falls at the last top-level blank,
// giving "@ K" and "(a)x". The function side "@ K" splits again, and "@" fails under two kFunction
// labels. In "1x 1y" the function side fails first. Reported positions are the byte offset of the
// closing parenthesis: in "@K(a, (b))(" it is 9.
TEST(TermSchema, RefusalsWithTheirFieldsAndContexts) {
  const std::string kNoParens = "Constant pattern must have parentheses with type arguments";
  // Shared reason for constants that lack an opening parenthesis right after the name.
  const std::vector<Refused> cases = {
      {"", "Invalid Pattern; '': Invalid pattern: empty string", {kNew}},
      // The empty-text error quotes the text as passed, blanks included.
      {" \t ", "Invalid Pattern; ' \t ': Invalid pattern: empty string", {kNew}},
      {"f\tx", "Invalid Identifier 'f\tx': Name cannot contain whitespace", {kName, kNew}},
      {"f\u00A0x", "Invalid Identifier 'f\u00A0x': Name cannot contain whitespace", {kName, kNew}},
      // Parentheses do not group term patterns.
      {"(f x)", "Invalid Identifier '(f x)': Name cannot contain whitespace", {kName, kNew}},
      {"(f)", "Invalid Identifier '(f)': Name can only contain alphanumeric characters and underscores", {kName, kNew}},
      {"None", "Invalid Identifier 'None': 'None' is a reserved name", {kName, kNew}},
      {"1x y", "Invalid Identifier '1x': Name must start with a letter or underscore", {kName, kFunction, kNew}},
      {"f x 1y", "Invalid Identifier '1y': Name must start with a letter or underscore", {kName, kArgument, kNew}},
      {"1x 1y", "Invalid Identifier '1x': Name must start with a letter or underscore", {kName, kFunction, kNew}},
      {"@K", "Invalid Pattern; '@K': " + kNoParens, {kConstant, kNew}},
      {"@K (a)", "Invalid Pattern; '@K': " + kNoParens, {kConstant, kFunction, kNew}},
      {"@(a)", "Invalid Pattern; '@(a)': Constant name cannot be empty", {kConstant, kNew}},
      {"@\u3000(a)", "Invalid Pattern; '@\u3000(a)': Constant name cannot be empty", {kConstant, kNew}},
      {"@ K(a)", "Invalid Pattern; '@': " + kNoParens, {kConstant, kFunction, kNew}},
      {"@ K (a)x", "Invalid Pattern; '@': " + kNoParens, {kConstant, kFunction, kFunction, kNew}},
      {"@K(a",
       "Invalid Pattern; '@K(a': Constant pattern has unmatched opening parenthesis",
       {kUnmatched, kConstant, kNew}},
      {"@K((a)",
       "Invalid Pattern; '@K((a)': Constant pattern has unmatched opening parenthesis",
       {kUnmatched, kConstant, kNew}},
      {"f @K(a",
       "Invalid Pattern; '@K(a': Constant pattern has unmatched opening parenthesis",
       {kUnmatched, kConstant, kArgument, kNew}},
      {"@K(a)b",
       "Invalid Pattern; '@K(a)b': Constant pattern has unexpected content after closing parenthesis at position 4",
       {kConstant, kNew}},
      {"@K(a)(b)",
       "Invalid Pattern; '@K(a)(b)': Constant pattern has unexpected content after closing parenthesis at position 4",
       {kConstant, kNew}},
      // Positions are byte offsets: the name holds a two-byte character.
      {"@\u00C4(a))",
       "Invalid Pattern; '@\u00C4(a))': Constant pattern has unexpected content after closing parenthesis at "
       "position 5",
       {kConstant, kNew}},
      {"@K(a b)",
       "Invalid Identifier 'a b': Name cannot contain whitespace",
       {kTypeName, kTypeParse, kTypeNew, kTypeArgument, kConstant, kNew}},
      // A comma inside parentheses stays in its piece.
      {"@K((a, b))",
       "Invalid Identifier 'a, b': Name cannot contain whitespace",
       {kTypeName, R"(type schema - parse pattern recursive [src\patterns\type_schema:150])", kTypeParse, kTypeNew,
        kTypeArgument, kConstant, kNew}},
      // The first failing type argument stops the rest.
      {"@K(a, ->, 1b)",
       "Schema Validation Failed for '': Empty pattern",
       {kTypeLeft, kTypeParse, kTypeNew, kTypeArgument, kConstant, kNew}},
      {"@K(a, ((b)",
       "Invalid Pattern; '@K(a, ((b)': Constant pattern has unmatched opening parenthesis",
       {kUnmatched, kConstant, kNew}},
      {"@K(a, (b))(",
       "Invalid Pattern; '@K(a, (b))(': Constant pattern has unexpected content after closing parenthesis at "
       "position 9",
       {kConstant, kNew}},
      {"@K(b), a)",
       "Invalid Pattern; '@K(b),': Constant pattern has unexpected content after closing parenthesis "
       "at position 4",
       {kConstant, kFunction, kNew}},
  };
  // The tree is printed only when a case is wrongly accepted, as the failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto schema = TermSchema::make(c.text);
    ASSERT_FALSE(schema) << schema->compiled.to_string();
    // Only the innermost error is compared here; the contexts are checked on the next line,
    // innermost label first.
    EXPECT_EQ(schema.error().current_error().to_string(), c.message);
    EXPECT_EQ(schema.error().contexts(), c.contexts);
  }
}

// Called directly, the parse functions add no label at the level that fails. The
// unmatched-parenthesis check still adds kUnmatched, because it reports from the constant-pattern
// step.
TEST(TermSchema, ParseFunctionsAttachNoContextOfTheirOwnAtTheFailingLevel) {
  const auto empty = TermSchema::parse_pattern("  ");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().contexts().empty());
  const auto constant = TermSchema::parse_constant_pattern("@K(a)x");
  ASSERT_FALSE(constant);
  EXPECT_TRUE(constant.error().contexts().empty());
  const auto unmatched = TermSchema::parse_constant_pattern("@K(");
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().contexts(), Contexts{kUnmatched});
}

// 100000 applications nest the function side far past the limit. The parser stops at the limit
// with one kFunction label per level, plus kNew, which gives kMaxNestingDepth + 1 contexts.
TEST(TermSchema, DeepNestingEndsInAnErrorNamingTheLimit) {
  const std::string limit = std::to_string(kMaxNestingDepth);
  const auto applications = TermSchema::make("f" + repeat(" x", 100000));
  ASSERT_FALSE(applications);
  const auto* error = applications.error().current_error().get_if<errors::InvalidPattern>();
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->reason.find(limit), std::string::npos) << error->reason;
  const auto& contexts = applications.error().contexts();
  // Fixes the depth at which the limit trips: one label for each of kMaxNestingDepth levels and
  // one for make.
  ASSERT_EQ(contexts.size(), kMaxNestingDepth + 1);
  EXPECT_EQ(contexts.front(), kFunction);
  EXPECT_EQ(contexts.back(), kNew);

  // A constant's type arguments count the levels above them.
  const std::size_t inside = kMaxNestingDepth - 2;  // the constant and its argument's leaf
  // inside = kMaxNestingDepth - 2 parentheses fit, because the constant and the leaf each use a
  // level. One more pair of parentheses fails in the type parser, which raises SchemaValidation
  // instead of InvalidPattern.
  const auto fits = TermSchema::make("@K(" + repeat("(", inside) + "a" + repeat(")", inside) + ")");
  ASSERT_TRUE(fits) << fits.error().to_string();
  const auto deep = TermSchema::make("@K(" + repeat("(", inside + 1) + "a" + repeat(")", inside + 1) + ")");
  ASSERT_FALSE(deep);
  const auto* schema_error = deep.error().current_error().get_if<errors::SchemaValidation>();
  ASSERT_NE(schema_error, nullptr);
  EXPECT_NE(schema_error->reason.find(limit), std::string::npos);

  // The function side nests; the top-level argument does not.
  const std::string constant = "@K(" + repeat("(", 100) + "a" + repeat(")", 100) + ")";
  // A constant that ends up as the innermost function of 200 applications adds its 100 levels to
  // theirs and fails. The same constant as the top-level argument starts near the top and fits.
  EXPECT_FALSE(TermSchema::make(constant + repeat(" x", 200)));
  const auto shallow = TermSchema::make(repeat("f ", 200) + constant);
  EXPECT_TRUE(shallow) << shallow.error().to_string();
}

// kMaxNestingDepth - 1 arguments is the deepest chain of applications that compiles; one more is
// refused.
TEST(TermSchema, ApplicationsJustInsideTheLimitParse) {
  const std::size_t inside = kMaxNestingDepth - 1;
  const auto schema = TermSchema::make("f" + repeat(" x", inside));
  ASSERT_TRUE(schema) << schema.error().to_string();
  // Each argument adds one opening parenthesis before "f" and one " x)" after it, e.g. three
  // arguments print as "(((f x) x) x)".
  EXPECT_EQ(schema->compiled.to_string(), repeat("(", inside) + "f" + repeat(" x)", inside));
  EXPECT_FALSE(TermSchema::make("f" + repeat(" x", inside + 1)));
}

}  // namespace
}  // namespace quorvex
