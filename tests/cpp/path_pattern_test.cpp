/*
 * Tests the path-pattern tokenizer and PathPattern::make against fixed inputs. Tokenizer results
 * are flattened by describe into one string per case, so a whole token list is compared at once.
 * Refusals are checked by their full message text and by the list of contexts the error carries,
 * innermost first. Later tests cover validate's node and edge count rule, the report text of a
 * refused pattern, and whether copies share the property maps of their elements.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvex/patterns/parsing/tokenizer.hpp"
#include "quorvex/patterns/path.hpp"
#include "quorvex/platform/text.hpp"

namespace quorvex {
namespace {

using Contexts = std::vector<std::string>;

// Context labels that refusals carry, compared verbatim with contexts(); raw strings keep the
// backslashes as they appear in the report text.
const std::string kNew = R"(path pattern - new [src\patterns\path:50])";
const std::string kTokenize = R"(path pattern - parse [src\patterns\path:69])";
const std::string kNode = R"(path pattern - parse [src\patterns\path:79])";
const std::string kEdge = R"(path pattern - parse [src\patterns\path:83])";
const std::string kNodeNew = R"(node pattern - new [src\patterns\node:59])";
const std::string kEdgeNew = R"(edge pattern - new [src\patterns\edge:96])";
const std::string kEdgeSplit = R"(parse edge pattern [src\patterns\parsing:865])";

// Concatenates piece the given number of times; zero times gives an empty string. The long-blank
// test uses it to build runs of a million blanks.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// "N:(a) E:-[e]-> N:(b)"
std::string describe(const std::vector<PatternToken>& tokens) {
  // Tokens are joined by one blank and prefixed with N: or E:, and each token's text is appended
  // unchanged, so any blank a token keeps shows up in the result.
  std::string out;
  for (const auto& token : tokens) append(out, out.empty() ? "" : " ", token.is_edge ? "E:" : "N:", token.text);
  return out;
}

TEST(Tokenizer, TokensInTextOrder) {
  struct Case {
    std::string text;
    std::string tokens;
  };
  const std::vector<Case> cases = {
      {"(a)", "N:(a)"},
      {"()", "N:()"},
      {"(a)-[e]->(b)", "N:(a) E:-[e]-> N:(b)"},
      // An edge token keeps its inner blanks but not those before the node.
      {"(a) - [e] -> (b)", "N:(a) E:- [e] -> N:(b)"},
      {"(a)-[e]-> \n (b)", "N:(a) E:-[e]-> N:(b)"},
      {"(a)\t-[e]->\r\n(b)", "N:(a) E:-[e]-> N:(b)"},
      {"(a)--(b)", "N:(a) E:-- N:(b)"},
      {"(a)->(b)", "N:(a) E:-> N:(b)"},
      {"(a)<-(b)", "N:(a) E:<- N:(b)"},
      {"(a) - (b)", "N:(a) E:-  N:(b)"},
      {"(a)[e](b)", "N:(a) E:[e] N:(b)"},
      // Everything between two nodes is one edge token.
      {"(a)-[e]->-[f]->(b)", "N:(a) E:-[e]->-[f]-> N:(b)"},
      {"-[e]->(a)", "E:-[e]-> N:(a)"},
      {"(a)(b)", "N:(a) N:(b)"},
      // Inside brackets parentheses are counted, and no end check runs on them.
      {"(a)-[e:(x: *) (y)]->(b)", "N:(a) E:-[e:(x: *) (y)]-> N:(b)"},
      {"(a)-[e {k: '\u00C4'}]->(b)", "N:(a) E:-[e {k: '\u00C4'}]-> N:(b)"},
      // Only a '(' ends an edge token; other characters after blanks do not.
      {"(a)-[e] [f]->(b)", "N:(a) E:-[e] [f]-> N:(b)"},
      {"((x: *) {k: [1, (2)]})-[]-((y))", "N:((x: *) {k: [1, (2)]}) E:-[]- N:((y))"},
      {"(\u00C4 \u3000)", "N:(\u00C4 \u3000)"},
  };
  // ASSERT ends the current case on a tokenizer error and prints that error; the remaining cases
  // still run in later iterations.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto tokens = tokenize_path_pattern(c.text);
    ASSERT_TRUE(tokens) << tokens.error().to_string();
    EXPECT_EQ(describe(*tokens), c.tokens);
  }
}

TEST(Tokenizer, Refusals) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // A single arrow character opens an edge token without an end check.
      {"(a)-(b)", "Unexpected character '(' in edge pattern"},
      {"(a)<(b)", "Unexpected character '(' in edge pattern"},
      {"(a)>(b)", "Unexpected character '(' in edge pattern"},
      {"(a)-x[e]->(b)", "Unexpected character 'x' in edge pattern"},
      {"(a)-]x", "Unexpected character 'x' in edge pattern"},
      {"(a)-\u00C4(b)", "Unexpected character '\u00C4' in edge pattern"},
      {"(a)-[e]-\u00A0>(b)", "Unexpected character '\u00A0' in edge pattern"},
      // A '(' inside brackets keeps the edge open past its ']'.
      {"(a)-[(]->(b)", "Unexpected character '(' in edge pattern"},
      {"(a)-[)]->(b)", "Unexpected character '(' in edge pattern"},
      {"x(a)", "Unexpected character 'x' outside of node or edge pattern"},
      {"(a) x", "Unexpected character 'x' outside of node or edge pattern"},
      {"(a)\u00A0(b)", "Unexpected character '\u00A0' outside of node or edge pattern"},
      {"(a)\U0001F600", "Unexpected character '\U0001F600' outside of node or edge pattern"},
      {"(a)]", "Unexpected character ']' outside of node or edge pattern"},
      {"{k: 1}", "Unexpected character '{' outside of node or edge pattern"},
      // Quotes mean nothing to the tokenizer: the quoted ')' ends the node.
      {"(a {name: ')'})", "Unexpected character ''' outside of node or edge pattern"},
      {"(a", "Unmatched parentheses in pattern"},
      {"(a)-[e]->((b)", "Unmatched parentheses in pattern"},
      {"(a)-[e", "Unmatched brackets in pattern"},
      {"(a)-]", "Unmatched brackets in pattern"},
      {"(a)-[e]]->", "Unmatched brackets in pattern"},
      {"(a)-[e]->", "Pattern cannot end with an edge"},
      {"(a)-", "Pattern cannot end with an edge"},
      {"[e]", "Pattern cannot end with an edge"},
      {"(a)-[(]->", "Pattern cannot end with an edge"},
      {"(a)-[e]-> \t", "Pattern cannot end with an edge"},
  };
  // Each reason is wrapped as "Invalid Pattern; '<input>': <reason>" with the whole input, and the
  // tokenizer adds no context of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto tokens = tokenize_path_pattern(c.text);
    // The streamed describe(*tokens) is evaluated only when the assertion fails, which is exactly
    // when tokens holds a value.
    ASSERT_FALSE(tokens) << describe(*tokens);
    EXPECT_EQ(tokens.error().current_error().to_string(), cat("Invalid Pattern; '", c.text, "': ", c.reason));
    EXPECT_TRUE(tokens.error().contexts().empty());
  }
}

// Blanks between an edge and a node are looked at by every end check of the
// run; a long run must still be read in linear time (this finishes at once).
TEST(Tokenizer, LongRunsOfBlanks) {
  // A million blanks between the edge and the node; an end check that rescanned the run for each
  // blank would take quadratic time here.
  const std::string blanks = repeat(" ", 1000000);
  const auto tokens = tokenize_path_pattern("(a)-[e]->" + blanks + "(b)");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(describe(*tokens), "N:(a) E:-[e]-> N:(b)");
  // Blank runs inside an edge are kept in its token text verbatim, so token 1 equals the whole
  // span from the first '-' to the '>'.
  const auto spaced = tokenize_path_pattern("(a)-" + blanks + "-" + blanks + "[e]" + blanks + "->" + blanks + "(b)");
  ASSERT_TRUE(spaced);
  EXPECT_EQ((*spaced)[1].text, "-" + blanks + "-" + blanks + "[e]" + blanks + "->");
  // Blanks followed by 'x' instead of '(' leave the edge unfinished, so the call is refused.
  const auto unfinished = tokenize_path_pattern("(a)-" + blanks + "x");
  ASSERT_FALSE(unfinished);
}

// Expected result of one accepted pattern: pattern is the trimmed input, nodes and edges list what
// each element parsed into, in text order.
struct Parsed {
  std::string text;
  std::string pattern;
  std::vector<std::string> nodes;  // variables ("" for none)
  std::vector<std::string> edges;  // "direction variable"
};

TEST(PathPattern, AcceptedPaths) {
  const std::vector<Parsed> cases = {
      {"(a)", "(a)", {"a"}, {}},
      {"()", "()", {""}, {}},
      {"  (a)-[e]->(b)  ", "(a)-[e]->(b)", {"a", "b"}, {"forward e"}},
      {"\u3000(a) <-[e]- (b)\u00A0", "(a) <-[e]- (b)", {"a", "b"}, {"backward e"}},
      {"(a)[e](b)", "(a)[e](b)", {"a", "b"}, {"any e"}},
      {"(a:A)-[e:A -> B]->(b:B)<-[f]-(c)",
       "(a:A)-[e:A -> B]->(b:B)<-[f]-(c)",
       {"a", "b", "c"},
       {"forward e", "backward f"}},
      // Only the counts are checked, not the alternation.
      {"(a)(b)", "(a)(b)", {"a", "b"}, {}},
      {"-[e]->(a)(b)", "-[e]->(a)(b)", {"a", "b"}, {"forward e"}},
  };
  // The expected pattern is the input with surrounding blanks removed, including the Unicode
  // blanks U+3000 and U+00A0; display() must give the same text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto path = PathPattern::make(c.text);
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_EQ(path->pattern, c.pattern);
    EXPECT_EQ(path->display(), c.pattern);
    std::vector<std::string> nodes;
    // value_or("") makes a node without a variable show as "", as in the "()" case.
    for (const auto& node : path->nodes) nodes.push_back(node.variable.value_or(""));
    std::vector<std::string> edges;
    for (const auto& edge : path->edges)
      edges.push_back(cat(to_string(edge.direction), " ", edge.variable.value_or("")));
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(edges, c.edges);
  }
}

TEST(PathPattern, RefusalsWithTheirContexts) {
  struct Refused {
    std::string text;
    std::string message;
    Contexts contexts;
  };
  // Refusals quote the trimmed input, so " -[e]-> (a) -[f]-> (b) " is reported without its outer
  // blanks.
  const std::string kTooManyEdges = "Invalid pattern: too many edges for the number of nodes";
  const std::vector<Refused> cases = {
      {"", "Invalid Pattern; '': Pattern cannot be empty", {kNew}},
      {"   ", "Invalid Pattern; '': Pattern cannot be empty", {kNew}},
      {"\u3000\u00A0\n", "Invalid Pattern; '': Pattern cannot be empty", {kNew}},
      {" x(a) ",
       "Invalid Pattern; 'x(a)': Unexpected character 'x' outside of node or edge pattern",
       {kTokenize, kNew}},
      {"(a)-[e]->", "Invalid Pattern; '(a)-[e]->': Pattern cannot end with an edge", {kTokenize, kNew}},
      {"(a)--(b)", "Invalid Pattern; '--': Edge pattern must contain brackets", {kEdge, kNew}},
      {"(a)->(b)", "Invalid Pattern; '->': Edge pattern must contain brackets", {kEdge, kNew}},
      {"(a)<-(b)", "Invalid Pattern; '<-': Edge pattern must contain brackets", {kEdge, kNew}},
      {"(a) - (b)", "Invalid Pattern; '-': Edge pattern must contain brackets", {kEdge, kNew}},
      {"(a)-][-(b)", "Invalid Pattern; '-][-': Brackets are mismatched", {kEdge, kNew}},
      {"(a)-[e]->-[f]->(b)", "Invalid Pattern; 'e]->-[f': Unbalanced brackets in pattern", {kEdgeSplit, kEdge, kNew}},
      {"(a:b:c:d)",
       "Invalid Pattern; '(a:b:c:d)': Node pattern has too many ':' separators. Expected format: "
       "(var:TypeSchema:TermSchema)",
       {kNode, kNew}},
      // The first failing token ends the call.
      {"(1a)-[1e]->(1b)",
       "Invalid Identifier '1a': Name must start with a letter or underscore",
       {kNodeNew, kNode, kNew}},
      {"(a)-[1e]->(1b)",
       "Invalid Identifier '1e': Name must start with a letter or underscore",
       {kEdgeNew, kEdge, kNew}},
      {"-[e]->(a)", "Invalid Pattern; '-[e]->(a)': " + kTooManyEdges, {kNew}},
      {" -[e]-> (a) -[f]-> (b) ", "Invalid Pattern; '-[e]-> (a) -[f]-> (b)': " + kTooManyEdges, {kNew}},
  };
  // The whole context vector is compared, innermost first; for example "(a)-[e]->-[f]->(b)" fails
  // while splitting the edge, so it carries kEdgeSplit, then kEdge, then kNew, and quotes only the
  // inner text 'e]->-[f'.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto path = PathPattern::make(c.text);
    // path->pattern is streamed only when the assertion fails, that is when path holds a value.
    ASSERT_FALSE(path) << path->pattern;
    EXPECT_EQ(path.error().current_error().to_string(), c.message);
    EXPECT_EQ(path.error().contexts(), c.contexts);
  }
}

// make accepts "(a)(b)" and "-[e]->(a)(b)"; validate then requires exactly one node more than
// edges, so two nodes with one edge pass and two nodes with none are refused.
TEST(PathPattern, ValidateWantsOneNodeMoreThanEdges) {
  EXPECT_TRUE(PathPattern::make("(a)").value().validate());
  EXPECT_TRUE(PathPattern::make("(a)-[e]->(b)").value().validate());
  EXPECT_TRUE(PathPattern::make("-[e]->(a)(b)").value().validate());
  const auto two_nodes = PathPattern::make(" (a)(b) ").value();
  const auto refused = two_nodes.validate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().current_error().to_string(),
            "Invalid Pattern; '(a)(b)': the number of nodes should be the number of edges plus 1");
  // The validate refusal quotes the trimmed text and carries no context, unlike refusals from
  // make.
  EXPECT_TRUE(refused.error().contexts().empty());
}

// to_string puts each context on its own line after " → " following the message; an empty pattern
// fails before tokenizing, so only the kNew context appears.
TEST(PathPattern, ReportTextOfAnEmptyPattern) {
  const auto path = PathPattern::make("  ");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().to_string(),
            "Invalid Pattern; '': Pattern cannot be empty\n \u2192 path pattern - new [src\\patterns\\path:50]");
}

// After a copy, each element's property map is the same map as the original's (same_map), and a
// node written without braces has no property map in either.
TEST(PathPattern, CopiesShareThePropertyMapsOfTheirElements) {
  const auto original = PathPattern::make("(a {k: 1})-[e {w: 2}]->(b)").value();
  const PathPattern copy = original;  // NOLINT: the copy is the point
  ASSERT_TRUE(copy.nodes[0].properties && copy.edges[0].properties);
  EXPECT_TRUE(copy.nodes[0].properties->same_map(*original.nodes[0].properties));
  EXPECT_TRUE(copy.edges[0].properties->same_map(*original.edges[0].properties));
  EXPECT_FALSE(copy.nodes[1].properties);
}

}  // namespace
}  // namespace quorvex
