/*
 * Table-driven tests pin down how node patterns like "(var:Type:term {props})" and edge patterns
 * like "-[...]->" are parsed into their parts, and which error wins when input is bad. Accepted
 * cases render the result with describe and compare it with one expected line. Refused cases
 * compare the innermost error text and the full list of attached contexts. Because only the first
 * failure is reported, the refusal tables also fix the order of checks. Further tests cover the
 * colon splitter on its own, the make factories, and property-map sharing between copies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvex/patterns/parsing/elements.hpp"
#include "quorvex/platform/text.hpp"

namespace quorvex {
namespace {

using Contexts = std::vector<std::string>;

// Each constant is the exact context text the parser attaches when a failure passes through one
// step, including its bracketed location label. Contexts are compared as whole lists, so changing
// any of these texts or where a step attaches it changes the expected lists.
const std::string kNodeProperties = R"(parse node pattern [src\patterns\parsing:732])";
const std::string kNodeSplit = R"(parse node pattern [src\patterns\parsing:740])";
const std::string kNodeTypeAlone = R"(parse node pattern [src\patterns\parsing:750])";
const std::string kNodeTypeOfTwo = R"(parse node pattern [src\patterns\parsing:767])";
const std::string kNodeTypeOfThree = R"(parse node pattern [src\patterns\parsing:783])";
const std::string kNodeTerm = R"(parse node pattern [src\patterns\parsing:789])";
// Attached when the node's variable is refused. It appears alone, with no schema contexts,
// whenever the failure is in the variable name.
const std::string kNodeNew = R"(node pattern - new [src\patterns\node:59])";
const std::string kEdgeProperties = R"(parse edge pattern [src\patterns\parsing:857])";
const std::string kEdgeSplit = R"(parse edge pattern [src\patterns\parsing:865])";
const std::string kEdgeTypeOfTwo = R"(parse edge pattern [src\patterns\parsing:887])";
const std::string kEdgeTypeOfThree = R"(parse edge pattern [src\patterns\parsing:904])";
const std::string kEdgeTerm = R"(parse edge pattern [src\patterns\parsing:911])";
const std::string kEdgeNew = R"(edge pattern - new [src\patterns\edge:96])";
// The type-schema contexts stack innermost first. For "(a:1T:t)" the list runs from the recursive
// name check, through parse and new, out to the node's three-part step.
const std::string kTypeNew = R"(type schema - new [src\patterns\type_schema:38])";
const std::string kTypeParse = R"(type schema - parse pattern [src\patterns\type_schema:48])";
const std::string kTypeName = R"(type schema - parse pattern recursive [src\patterns\type_schema:163])";
const std::string kTypeCaptureInner = R"(type schema - parse pattern recursive [src\patterns\type_schema:129])";
const std::string kTermNew = R"(term schema - new [src\patterns\term_schema:38])";
const std::string kTermName = R"(term schema - parse pattern [src\patterns\term_schema:93])";
// Precedes the node or edge properties context whenever a property value inside the braces fails
// to parse.
const std::string kPropertiesAtEnd = R"(parse properties [src\patterns\parsing:295])";

// Expected with an empty context list. The quoted pattern in the message is the trimmed token, so
// " (a:b:c:d:e) " is reported as '(a:b:c:d:e)'.
const std::string kNodeTooMany =
    "Node pattern has too many ':' separators. Expected format: (var:TypeSchema:TermSchema)";
const std::string kEdgeTooMany =
    "Edge pattern has too many ':' separators. Expected format: [var:TypeSchema:TermSchema]";

// One line per pattern: each present part, absent ones left out.
template <typename Pattern>
std::string describe_parts(const Pattern& p) {
  // Each present part adds a segment with a leading space, in the fixed order var, type, term,
  // props. Absent parts add nothing, so "()" renders as just "node".
  std::string out;
  if (p.variable) append(out, " var=", *p.variable);
  // The type is shown both compiled and as written, so normalisation is visible: "((a))" gives
  // "type=a from '(a)'".
  if (p.type_schema) append(out, " type=", p.type_schema->compiled.to_string(), " from '", p.type_schema->pattern, "'");
  if (p.term_schema) append(out, " term=", p.term_schema->compiled.to_string());
  if (p.properties) append(out, " props=", p.properties->to_string());
  return out;
}

// The first word names the kind, so node and edge results can't match each other's expectations.
std::string describe(const NodePattern& node) { return cat("node", describe_parts(node)); }
// The direction word leads, so "-[e]->" renders as "forward edge var=e".
std::string describe(const EdgePattern& edge) { return cat(to_string(edge.direction), " edge", describe_parts(edge)); }

// The expected rendering of a token that must parse.
struct Accepted {
  std::string token;
  std::string parts;
};

// The expected innermost error and context list for a token that must fail.
struct Refused {
  std::string token;
  std::string message;  // GraphError::to_string: the variant with its fields
  Contexts contexts;    // first attached first
};

// A lone plain name is always the variable. A lone part becomes the type only when it contains
// "->", '*' or starts with '('. Empty parts between colons leave that slot absent, so "(::)"
// renders as a bare node.
TEST(NodePattern, AcceptedFormsAndTheirParts) {
  const std::vector<Accepted> cases = {
      {"(a)", "node var=a"},
      // A lone name is a variable even when it looks like a type.
      {"(Person)", "node var=Person"},
      {"(:Person)", "node type=Person from 'Person'"},
      {"(a:Person)", "node var=a type=Person from 'Person'"},
      {"(a:Person:t)", "node var=a type=Person from 'Person' term=t"},
      {"(::t)", "node term=t"},
      {"(a::t)", "node var=a term=t"},
      {"(a:Person:)", "node var=a type=Person from 'Person'"},
      {"(:)", "node"},
      {"(::)", "node"},
      {"( )", "node"},
      {"()", "node"},
      {" \u3000(\u00A0a\u2003)\n", "node var=a"},
      // A lone part with "->", '*' or a leading '(' is a type schema.
      {"(*)", "node type=* from '*'"},
      {"(A -> B)", "node type=(A -> B) from 'A -> B'"},
      {"((x: *))", "node type=(x: *) from '(x: *)'"},
      {"((a))", "node type=a from '(a)'"},
      // The colon inside the parentheses does not split.
      {"(a:(x: *) -> B)", "node var=a type=((x: *) -> B) from '(x: *) -> B'"},
      {"( a : T : f @K(x, y) * )", "node var=a type=T from 'T' term=((f @K(x, y)) *)"},
      {"(a {x: 1})", "node var=a props={x: 1}"},
      {"({x: 1})", "node props={x: 1}"},
      {"(a {})", "node var=a props={}"},
      {"(:T {k: 'v', n: [1, 2]})", "node type=T from 'T' props={k: \"v\", n: [1, 2]}"},
      {"(a:(x: *) {k: 1})", "node var=a type=(x: *) from '(x: *)' props={k: 1}"},
      // Quotes mean nothing to the colon split, but inside braces a colon
      // belongs to the properties.
      {"(a:T {k: 'x:y'})", "node var=a type=T from 'T' props={k: \"x:y\"}"},
  };
  // ASSERT returns from the whole test body, so the first failing case stops the remaining ones.
  // SCOPED_TRACE names the token in every failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const auto node = parse_node_pattern(c.token);
    // The streamed error text is evaluated only when the assertion fails, so error() is never read
    // on a successful result.
    ASSERT_TRUE(node) << node.error().to_string();
    EXPECT_EQ(describe(*node), c.parts);
  }
}

// These cases fix the node check order: properties first, then bracket balance and part count,
// then the type schema, then the term, and the variable last. For example, "(1a:T:1x)" reports the
// term '1x', not the variable '1a'.
TEST(NodePattern, RefusalsInCheckOrder) {
  const std::vector<Refused> cases = {
      {"(a:b:c:d)", "Invalid Pattern; '(a:b:c:d)': " + kNodeTooMany, {}},
      {" (a:b:c:d:e) ", "Invalid Pattern; '(a:b:c:d:e)': " + kNodeTooMany, {}},
      // The properties are read before the parts are counted.
      {"(a:b:c:d {x: })", "Invalid Pattern; '': Empty property value", {kPropertiesAtEnd, kNodeProperties}},
      {"(a {x: 1} b)", "Invalid Pattern; '{x: 1} b': Properties must be enclosed in braces {}", {kNodeProperties}},
      // Parts are counted before any schema is parsed.
      {"(a:1T:1x:d)", "Invalid Pattern; '(a:1T:1x:d)': " + kNodeTooMany, {}},
      {"(1a)", "Invalid Identifier '1a': Name must start with a letter or underscore", {kNodeNew}},
      {"(a b)", "Invalid Identifier 'a b': Name cannot contain whitespace", {kNodeNew}},
      {"(True)", "Invalid Identifier 'True': 'True' is a reserved name", {kNodeNew}},
      {"(a b:T)", "Invalid Identifier 'a b': Name cannot contain whitespace", {kNodeNew}},
      // The type schema is parsed before the variable is checked.
      {"(a b:1T)",
       "Invalid Identifier '1T': Name must start with a letter or underscore",
       {kTypeName, kTypeParse, kTypeNew, kNodeTypeOfTwo}},
      {"(a*)",
       "Invalid Identifier 'a*': Name can only contain alphanumeric characters and underscores",
       {kTypeName, kTypeParse, kTypeNew, kNodeTypeAlone}},
      {"(a:1T:t)",
       "Invalid Identifier '1T': Name must start with a letter or underscore",
       {kTypeName, kTypeParse, kTypeNew, kNodeTypeOfThree}},
      {"(a:1T:1x)",
       "Invalid Identifier '1T': Name must start with a letter or underscore",
       {kTypeName, kTypeParse, kTypeNew, kNodeTypeOfThree}},
      {"(1a:T:1x)",
       "Invalid Identifier '1x': Name must start with a letter or underscore",
       {kTermName, kTermNew, kNodeTerm}},
      // The '{' inside parentheses is no property group; the part goes to the
      // type schema parser, which reads a capture named "x {k" of "1}".
      {"(a:(x {k: 1}))",
       "Invalid Identifier '1}': Name can only contain alphanumeric characters and underscores",
       {kTypeName, kTypeCaptureInner, kTypeParse, kTypeNew, kNodeTypeOfTwo}},
      {"(a:[b)", "Invalid Pattern; 'a:[b': Unbalanced brackets in pattern", {kNodeSplit}},
      {"(a:b])", "Invalid Pattern; 'a:b]': Unbalanced brackets in pattern", {kNodeSplit}},
      {"(a:})", "Invalid Pattern; 'a:}': Unbalanced braces in pattern", {kNodeSplit}},
      {"(a:(b)", "Invalid Pattern; 'a:(b': Unbalanced parentheses in pattern", {kNodeSplit}},
      // A '{' inside brackets starts no property group.
      {"(a [ {k: 1} ])", "Invalid Identifier 'a [ {k: 1} ]': Name cannot contain whitespace", {kNodeNew}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const auto node = parse_node_pattern(c.token);
    // describe(*node) runs only if the parse unexpectedly succeeded, so it prints the parts that
    // were wrongly accepted.
    ASSERT_FALSE(node) << describe(*node);
    // current_error is the innermost refusal and renders as "Invalid Pattern; '<text>': <reason>"
    // or "Invalid Identifier '<name>': <reason>".
    EXPECT_EQ(node.error().current_error().to_string(), c.message);
    EXPECT_EQ(node.error().contexts(), c.contexts);
  }
}

// The direction cases show that a '<' before the bracket gives backward even when '>' or "->"
// follows. "->" alone gives forward. A bare or reversed pair such as "[e]" or ">[e]<" gives any.
// Spaces around the arrows and brackets are ignored.
TEST(EdgePattern, AcceptedFormsDirectionsAndParts) {
  const std::vector<Accepted> cases = {
      {"-[e]->", "forward edge var=e"},
      {"<-[e]-", "backward edge var=e"},
      {"-[e]-", "any edge var=e"},
      {"[e]", "any edge var=e"},
      {"<[e]>", "backward edge var=e"},
      {"<-[e]>", "backward edge var=e"},
      {"<[e]->", "backward edge var=e"},
      {">[e]<", "any edge var=e"},
      {"- [e] ->", "forward edge var=e"},
      {"-[]->", "forward edge"},
      {"-[ \u3000 ]-", "any edge"},
      {"-[:Knows]->", "forward edge type=Knows from 'Knows'"},
      {"-[e {w: 1}]->", "forward edge var=e props={w: 1}"},
      {"-[{w: 1}]->", "forward edge props={w: 1}"},
      {"-[e:A -> B:f x]->", "forward edge var=e type=(A -> B) from 'A -> B' term=(f x)"},
      {"<-[e:(x: *):@K(x)]-", "backward edge var=e type=(x: *) from '(x: *)' term=@K(x)"},
      {"-[e:]->", "forward edge var=e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const auto edge = parse_edge_pattern(c.token);
    ASSERT_TRUE(edge) << edge.error().to_string();
    EXPECT_EQ(describe(*edge), c.parts);
  }
}

// The edge checks run in this order: brackets present, brackets matched, direction, part count,
// then the inside. The too-many and direction messages quote the whole token, while split failures
// quote only the text between the brackets. Unlike nodes, a lone part is always the variable, so
// "->" or '*' alone is refused as an identifier.
TEST(EdgePattern, RefusalsInCheckOrder) {
  const std::vector<Refused> cases = {
      {"--", "Invalid Pattern; '--': Edge pattern must contain brackets", {}},
      {" -> ", "Invalid Pattern; '->': Edge pattern must contain brackets", {}},
      {"-][-", "Invalid Pattern; '-][-': Brackets are mismatched", {}},
      {"-[e", "Invalid Pattern; '-[e': Brackets are mismatched", {}},
      {"<-[e]->", "Invalid Pattern; '<-[e]->': Cannot have both <- and -> in same edge", {}},
      // The direction is settled before the inside is read.
      {"<-[)(:a:b:c:d]->", "Invalid Pattern; '<-[)(:a:b:c:d]->': Cannot have both <- and -> in same edge", {}},
      {"-[a:b:c:d]->", "Invalid Pattern; '-[a:b:c:d]->': " + kEdgeTooMany, {}},
      {"-[)(]->", "Invalid Pattern; ')(': Unbalanced parentheses in pattern", {kEdgeSplit}},
      {"-[e {w: }]->", "Invalid Pattern; '': Empty property value", {kPropertiesAtEnd, kEdgeProperties}},
      // A lone part is always the variable.
      {"-[A->B]->",
       "Invalid Identifier 'A->B': Name can only contain alphanumeric characters and underscores",
       {kEdgeNew}},
      {"-[*]->", "Invalid Identifier '*': Name can only contain alphanumeric characters and underscores", {kEdgeNew}},
      {"-[1e:T]->", "Invalid Identifier '1e': Name must start with a letter or underscore", {kEdgeNew}},
      {"-[1e:1T]->",
       "Invalid Identifier '1T': Name must start with a letter or underscore",
       {kTypeName, kTypeParse, kTypeNew, kEdgeTypeOfTwo}},
      {"-[1e:1T:x]->",
       "Invalid Identifier '1T': Name must start with a letter or underscore",
       {kTypeName, kTypeParse, kTypeNew, kEdgeTypeOfThree}},
      {"-[1e:T:1x]->",
       "Invalid Identifier '1x': Name must start with a letter or underscore",
       {kTermName, kTermNew, kEdgeTerm}},
      // Everything between the first '[' and the last ']' is inside.
      {"-[e:[x]]->",
       "Invalid Identifier '[x]': Name can only contain alphanumeric characters and underscores",
       {kTypeName, kTypeParse, kTypeNew, kEdgeTypeOfTwo}},
      {"-[e:T {w: 1} x]-", "Invalid Pattern; '{w: 1} x': Properties must be enclosed in braces {}", {kEdgeProperties}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const auto edge = parse_edge_pattern(c.token);
    ASSERT_FALSE(edge) << describe(*edge);
    EXPECT_EQ(edge.error().current_error().to_string(), c.message);
    EXPECT_EQ(edge.error().contexts(), c.contexts);
  }
}

// "var", "var:Type" and ":Type" with plain names, with or without properties,
// are read in one pass; their neighbours go the long way. Both must give the
// same parts and the same refusals in the same order.
TEST(NodePattern, CommonShapeAndItsNeighbours) {
  // Property keys render sorted, so "{k: 1, g: 2}" shows as "{g: 2, k: 1}". Whitespace before the
  // brace or around the colon is dropped. The reserved-name check matches whole names only, so
  // "Truex" and "None_" pass. Names of exactly 255 characters are accepted for both variable and
  // type.
  const std::vector<Accepted> accepted = {
      {"(a:P1 {k: 1})", "node var=a type=P1 from 'P1' props={k: 1}"},
      {"(a:P1{k: 1})", "node var=a type=P1 from 'P1' props={k: 1}"},
      {"(a:P1   {k: 1, g: 2})", "node var=a type=P1 from 'P1' props={g: 2, k: 1}"},
      {"(a:P1 \t{k: 1})", "node var=a type=P1 from 'P1' props={k: 1}"},
      {"(a :P1 {k: 1})", "node var=a type=P1 from 'P1' props={k: 1}"},
      {"(a: P1)", "node var=a type=P1 from 'P1'"},
      {"(a:{k: 1})", "node var=a props={k: 1}"},
      {"(:P1 {k: 1})", "node type=P1 from 'P1' props={k: 1}"},
      {"(_:_9)", "node var=_ type=_9 from '_9'"},
      {"(Truex:None_)", "node var=Truex type=None_ from 'None_'"},
      {"(a:\u00e9)", "node var=a type=\u00e9 from '\u00e9'"},
      {"(a::P1)", "node var=a term=P1"},
      {"(a:P1:)", "node var=a type=P1 from 'P1'"},
      {"(" + std::string(255, 'a') + ":" + std::string(255, 'T') + ")", "node var=" + std::string(255, 'a') +
                                                                            " type=" + std::string(255, 'T') +
                                                                            " from '" + std::string(255, 'T') + "'"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.token);
    const auto node = parse_node_pattern(c.token);
    ASSERT_TRUE(node) << node.error().to_string();
    EXPECT_EQ(describe(*node), c.parts);
  }
  // A fine type lets the variable check run, so "(True:P1)" fails only with the node context. A
  // bad property value wins over a bad name. At 256 characters the length rule refuses the
  // variable.
  const std::vector<Refused> refused = {
      {"(True:P1)", "Invalid Identifier 'True': 'True' is a reserved name", {kNodeNew}},
      {"(1a:P1 {k: 1})", "Invalid Identifier '1a': Name must start with a letter or underscore", {kNodeNew}},
      {"(a:True)",
       "Invalid Identifier 'True': 'True' is a reserved name",
       {kTypeName, kTypeParse, kTypeNew, kNodeTypeOfTwo}},
      {"(a:1b {k: 1})",
       "Invalid Identifier '1b': Name must start with a letter or underscore",
       {kTypeName, kTypeParse, kTypeNew, kNodeTypeOfTwo}},
      {"(a:P1 x {k: 1})",
       "Invalid Identifier 'P1 x': Name cannot contain whitespace",
       {kTypeName, kTypeParse, kTypeNew, kNodeTypeOfTwo}},
      // The properties are read before either name is checked.
      {"(1a:P1 {k: })", "Invalid Pattern; '': Empty property value", {kPropertiesAtEnd, kNodeProperties}},
      {"(a:P1 {k: 1} x)", "Invalid Pattern; '{k: 1} x': Properties must be enclosed in braces {}", {kNodeProperties}},
      {"(" + std::string(256, 'a') + ")",
       "Invalid Identifier '" + std::string(256, 'a') + "': Name must be between 1 and 255 characters",
       {kNodeNew}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.token);
    const auto node = parse_node_pattern(c.token);
    ASSERT_FALSE(node) << describe(*node);
    EXPECT_EQ(node.error().current_error().to_string(), c.message);
    EXPECT_EQ(node.error().contexts(), c.contexts);
  }
}

// A lone name inside the brackets, trimmed of spaces, is always the variable. The refusals all
// carry only the edge-creation context.
TEST(EdgePattern, LoneNameAndItsNeighbours) {
  const std::vector<Accepted> accepted = {
      {"-[e1]->", "forward edge var=e1"},
      {"<-[_]-", "backward edge var=_"},
      {"-[ e ]->", "forward edge var=e"},
      {"-[e:T]->", "forward edge var=e type=T from 'T'"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.token);
    const auto edge = parse_edge_pattern(c.token);
    ASSERT_TRUE(edge) << edge.error().to_string();
    EXPECT_EQ(describe(*edge), c.parts);
  }
  const std::vector<Refused> refused = {
      {"-[True]->", "Invalid Identifier 'True': 'True' is a reserved name", {kEdgeNew}},
      {"-[1e]->", "Invalid Identifier '1e': Name must start with a letter or underscore", {kEdgeNew}},
      {"-[e f]->", "Invalid Identifier 'e f': Name cannot contain whitespace", {kEdgeNew}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.token);
    const auto edge = parse_edge_pattern(c.token);
    ASSERT_FALSE(edge) << describe(*edge);
    EXPECT_EQ(edge.error().current_error().to_string(), c.message);
    EXPECT_EQ(edge.error().contexts(), c.contexts);
  }
}

// Each part is trimmed, including Unicode spaces. Colons inside (), [] or {} don't split, but
// quotes give no protection, so "'x:y'" splits in two. Empty input yields one empty part and ":"
// yields two. A closer with no matching opener fails at once, as in "(]". At the end, open groups
// are reported in the order parentheses, then brackets, then braces.
TEST(SplitTopLevelColons, PartsAndRefusals) {
  struct Split {
    std::string text;
    std::vector<std::string> parts;
    // The expected parts list is ignored when a reason is given.
    std::string reason;  // empty when the split succeeds
  };
  const std::vector<Split> cases = {
      {"", {""}, ""},
      {":", {"", ""}, ""},
      {"a:b", {"a", "b"}, ""},
      {" a : (b:c) : [d:e] : {f:g} ", {"a", "(b:c)", "[d:e]", "{f:g}"}, ""},
      {"'x:y'", {"'x", "y'"}, ""},
      {"\u3000a\u00A0:\u2003", {"a", ""}, ""},
      {")(", {}, "Unbalanced parentheses in pattern"},
      {"a]:[", {}, "Unbalanced brackets in pattern"},
      {"}", {}, "Unbalanced braces in pattern"},
      {"(", {}, "Unbalanced parentheses in pattern"},
      {"(]", {}, "Unbalanced brackets in pattern"},
      // At the end: parentheses, then brackets, then braces.
      {"{[(", {}, "Unbalanced parentheses in pattern"},
      {"{[", {}, "Unbalanced brackets in pattern"},
      {"{", {}, "Unbalanced braces in pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parts = split_top_level_colons(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(parts) << parts.error().to_string();
      EXPECT_EQ(*parts, c.parts);
    } else {
      ASSERT_FALSE(parts);
      // The message quotes the text exactly as given, untrimmed, and the splitter attaches no
      // contexts of its own.
      EXPECT_EQ(parts.error().current_error().to_string(), cat("Invalid Pattern; '", c.text, "': ", c.reason));
      EXPECT_TRUE(parts.error().contexts().empty());
    }
  }
}

// The type schema is passed in already built, so only the variable is validated. An empty name
// fails the 1-to-255 length rule, and make() with no arguments gives a node with no parts.
TEST(NodePattern, MakeChecksOnlyTheVariable) {
  const auto node = NodePattern::make("x", TypeSchema::make("*").value());
  ASSERT_TRUE(node);
  EXPECT_EQ(describe(*node), "node var=x type=* from '*'");
  const auto refused = NodePattern::make("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().current_error().to_string(),
            "Invalid Identifier '': Name must be between 1 and 255 characters");
  EXPECT_EQ(refused.error().contexts(), Contexts{kNodeNew});
  EXPECT_EQ(describe(*NodePattern::make()), "node");
}

TEST(EdgePattern, MakeChecksOnlyTheVariable) {
  // An empty PropertyMap, as opposed to nullopt, counts as present and renders as "props={}".
  const auto edge = EdgePattern::make(std::nullopt, std::nullopt, std::nullopt, Direction::Backward, PropertyMap());
  ASSERT_TRUE(edge);
  EXPECT_EQ(describe(*edge), "backward edge props={}");
  // The hyphenated name is refused by the variable check, which attaches only the edge-creation
  // context.
  const auto refused = EdgePattern::make("a-b", std::nullopt, std::nullopt, Direction::Forward, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().contexts(), Contexts{kEdgeNew});
}

// The test requires that a copied NodePattern report same_map with the original. It compares
// identity of the map, not equal contents.
TEST(NodePattern, CopiesShareTheirPropertyMap) {
  const NodePattern original = parse_node_pattern("(a {k: 1})").value();
  const NodePattern copy = original;  // NOLINT: the copy is the point
  ASSERT_TRUE(copy.properties);
  EXPECT_TRUE(copy.properties->same_map(*original.properties));
}

}  // namespace
}  // namespace quorvex
