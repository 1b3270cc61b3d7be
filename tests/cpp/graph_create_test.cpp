// Path creation: inference of types and terms, the checks, permits and the
// commit. Every test runs the whole Graph::create_path on a small store.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deadline.hpp"
#include "graph_test_peer.hpp"
#include "quorvex/graph/create.hpp"
#include "quorvex/graph/graph.hpp"
#include "quorvex/platform/fault.hpp"
#include "quorvex/platform/text.hpp"

namespace quorvex {
namespace {

using ConstantList = std::vector<std::pair<std::string, std::string>>;

// Builds a store whose only contents are the given constants, each schema text parsed with
// value(), so every text in a case list must be a valid type schema. The store is shared so each
// test can hand it to the peer and to create_path alike.
GraphPtr graph_with(const ConstantList& constants) {
  std::vector<Constant> list;
  for (const auto& [name, schema] : constants) list.push_back(Constant::make(name, TypeSchema::make(schema).value()));
  return std::make_shared<Graph>(std::move(list));
}

// A pattern that fails to parse is reported with its own text and error before value() is taken,
// so the failing case is named in the output whatever value() then does.
PathPattern path(const std::string& text) {
  auto pattern = PathPattern::make(text);
  if (!pattern) ADD_FAILURE() << text << ": " << pattern.error().to_string();
  return pattern.value();
}

// The failure's own text, and the context it ends with (none at all when
// `last` is empty).
void expect_failure(const ErrorReport& report, const std::string& message, const std::optional<std::string>& last) {
  // Only the newest context is compared, because a failure may pick up several texts on its way
  // out and the tests care about where the path step that failed attached its own.
  EXPECT_EQ(report.current_error().to_string(), message);
  if (last) {
    // An ASSERT here only leaves this helper, so the caller's loop goes on to its next case after
    // a report without contexts.
    ASSERT_FALSE(report.contexts().empty());
    EXPECT_EQ(report.contexts().back(), *last);
  } else {
    // The whole report is printed on failure, so an unexpected context shows its text rather than
    // just a count.
    EXPECT_TRUE(report.contexts().empty()) << report.to_string();
  }
}

// Goes through the store's own conversion rather than building the type by hand, so the result is
// the same type the store would register for that text.
TypePtr type(Graph& graph, const std::string& text) {
  return peer(graph).type_schema_to_type(TypeSchema::make(text).value(), nullptr).value();
}

// Adds a node of the type, with a term from the constants when one fits.
Uid add_node(Graph& graph, const std::string& type_text) {
  // The node's key is the Uid the store registers for its type, which is why other tests can find
  // a node from its type text alone.
  const TypePtr node_type = type(graph, type_text);
  // infer_term yields an optional term, so for a type no constant reaches (for example "B" when
  // only "c: A" is known) the node is added without one.
  auto term = peer(graph).infer_term(peer(graph).register_type(*node_type)).value();
  return peer(graph).add_node(node_type, std::move(term), PropertyMap(), make_created_flag()).value();
}

std::shared_ptr<MatchRows> rows_of(const std::vector<std::shared_ptr<Match>>& matches) {
  // Each match gets the row id of its place in the list and a zero prev_uid, which is what the
  // create tests compare against when a row binds every node.
  auto rows = std::make_shared<MatchRows>();
  for (std::size_t i = 0; i < matches.size(); ++i) rows->insert(i, MatchRow{Uid{}, matches[i]});
  return rows;
}

std::vector<MatchRow> rows_in(const MatchRows& rows) {
  // Rows come out in the map's own iteration order; the tests read rows[0] only when exactly one
  // row is expected, so that order never matters to them.
  std::vector<MatchRow> out;
  rows.for_each([&](std::uint64_t, const MatchRow& row) { out.push_back(row); });
  return out;
}

// The rows a call returned: a map when it was told to keep them, none
// (null) when it was told to drop them.
std::vector<MatchRow> kept_rows(const std::shared_ptr<MatchRows>& rows, bool keep_rows) {
  // Keeping and dropping differ in the returned pointer itself, so a dropped call that still
  // returned an empty map would fail here rather than pass as zero rows.
  EXPECT_EQ(rows != nullptr, keep_rows);
  return rows ? rows_in(*rows) : std::vector<MatchRow>{};
}

std::string term_text(const Graph& graph, const Uid& uid) {
  // "-" stands for a type with no term, which lets the expected texts below say "A -" for a bare
  // node.
  auto term = peer(graph).term_from_uid(uid);
  return term ? term->to_string() : "-";
}

// "type term" of what `name` is bound to on the row ("-" for no term).
std::string bound_text(const Graph& graph, const Match& match, const std::string& name) {
  // Yields "unbound" for a name the row lacks, so a missing binding fails the comparison with a
  // readable text instead of crashing on a null element.
  const auto element = match.get(name);
  if (!element) return "unbound";
  Uid uid;
  // An edge has no type key of its own; its type Uid is looked up in the edge-to-type index, e.g.
  // the edge from A to B maps to the Uid of (A -> B), whose term is f.
  if (element->kind() == MatchElement::Kind::Edge) {
    const auto type_uid = peer(graph).edge_to_type_index().get(element->as_edge(name).value());
    if (!type_uid) return "edge without type";
    uid = *type_uid;
  } else {
    // A node's Uid is already its type's Uid, so it is used directly for both the type and the
    // term lookup.
    uid = element->as_node(name).value();
  }
  // Gives texts such as "B (f c)": the type's text, a space, then the term or "-".
  return cat(peer(graph).type_from_uid(uid).value()->to_string(), " ", term_text(graph, uid));
}

std::uint64_t remaining(const std::shared_ptr<CreationCounter>& counter) { return counter->remaining(); }

// ---- inference that succeeds ------------------------------------------------

TEST(CreatePath, InfersTypesAndTerms) {
  // One row of expectations: the constants the store starts with, a path text, and for each
  // variable the type and term it must end up bound to.
  struct Case {
    const char* name;
    ConstantList constants;
    const char* pattern;
    std::map<std::string, std::string> bound;  // variable -> "type term"
  };
  // The "end term applied along the edge" case traces as: a gets c, the only constant of type A; e
  // gets f, the only constant of type A -> B; b's term is then f applied to c, written "(f c)".
  const Case cases[] = {
      {"edge type from its nodes, term from a constant",
       {{"f", "A -> B"}},
       "(a:A)-[e]->(b:B)",
       {{"a", "A -"}, {"e", "(A -> B) f"}, {"b", "B -"}}},
      {"end term applied along the edge",
       {{"c", "A"}, {"f", "A -> B"}},
       "(a:A)-[e]->(b:B)",
       {{"a", "A c"}, {"e", "(A -> B) f"}, {"b", "B (f c)"}}},
      {"backward edge",
       {{"d", "B"}, {"g", "B -> A"}},
       "(a:A)<-[e]-(b:B)",
       {{"a", "A (g d)"}, {"e", "(B -> A) g"}, {"b", "B d"}}},
      {"single node, term from a constant", {{"c", "A"}}, "(a:A)", {{"a", "A c"}}},
      {"node type from the edge's type schema",
       {{"f", "A -> B"}},
       "(a)-[e:A -> B]->(b)",
       {{"a", "A -"}, {"e", "(A -> B) f"}, {"b", "B -"}}},
      {"node type from the term schema", {{"c", "(x: X)"}}, "(a::@c(A))", {{"a", "A c"}}},
      // Neither constant fits A or A -> B by itself: a's term comes from
      // taking b's term apart.
      {"start term by un-application",
       {{"f", "A -> B"}, {"c", "(x: X)"}},
       "(a:A)-[e]->(b:B:@f() @c(A))",
       {{"a", "A c"}, {"e", "(A -> B) f"}, {"b", "B (f c)"}}},
      {"edge term by un-application",
       {{"f", "(p: P) -> B"}, {"c", "(x: X)"}},
       "(a:A:@c(A))-[e]->(b:B:@f(A) @c(A))",
       {{"a", "A c"}, {"e", "(A -> B) f"}, {"b", "B (f c)"}}},
      {"chain of three",
       {{"c", "A"}, {"f", "A -> B"}, {"g", "B -> C"}},
       "(a:A)-[e]->(b:B)-[h]->(k:C)",
       {{"a", "A c"}, {"b", "B (f c)"}, {"k", "C (g (f c))"}, {"h", "(B -> C) g"}}},
      {"term schema variable bound by an earlier check",
       {{"c", "A"}, {"f", "A -> B"}},
       "(a:A:x)-[e]->(b:B:f x)",
       {{"a", "A c"}, {"b", "B (f c)"}}},
  };
  // Every case runs twice so both entry points are shown to give the same bindings, with a fresh
  // store each time so that nodes from one run cannot satisfy the next.
  for (const Case& c : cases) {
    // From the root row's map, and from the root row alone.
    for (const bool from_root : {false, true}) {
      SCOPED_TRACE(cat(c.name, from_root ? ", from the root row" : ""));
      GraphPtr graph = graph_with(c.constants);
      // MatchRows::root() stands in for a single empty starting row, which is what
      // create_path_from_root uses by itself.
      auto result = from_root ? graph->create_path_from_root(path(c.pattern), nullptr)
                              : graph->create_path(path(c.pattern), MatchRows::root(), nullptr);
      ASSERT_TRUE(result) << result.error().to_string();
      const auto rows = rows_in(**result);
      // A single starting row gives exactly one result row, whatever the number of nodes and edges
      // the path adds.
      ASSERT_EQ(rows.size(), 1u);
      for (const auto& [name, expected] : c.bound) {
        EXPECT_EQ(bound_text(*graph, *rows[0].match, name), expected) << name;
      }
      // Told to drop the rows, it adds the same and returns no map.
      GraphPtr dropping = graph_with(c.constants);
      auto dropped = from_root ? dropping->create_path_from_root(path(c.pattern), nullptr, false)
                               : dropping->create_path(path(c.pattern), MatchRows::root(), nullptr, false);
      ASSERT_TRUE(dropped) << dropped.error().to_string();
      EXPECT_EQ(*dropped, nullptr);
      // Comparing index sizes shows dropping the rows changes only what is returned, never how
      // much is added to the store.
      EXPECT_EQ(peer(*dropping).node_index().size(), peer(*graph).node_index().size());
      EXPECT_EQ(peer(*dropping).edge_index().size(), peer(*graph).edge_index().size());
    }
  }
}

// ---- inference and checks that fail ----------------------------------------

TEST(CreatePath, FailuresCarryTheirTexts) {
  // `last` is empty for failures that reach the caller with no context attached, which
  // expect_failure checks as well.
  struct Case {
    const char* name;
    ConstantList constants;
    const char* pattern;
    std::string message;              // the current error's message
    std::optional<std::string> last;  // the newest context text, if any
  };
  // Builds the exact text an InvalidPattern failure prints, so a case need only give the pattern
  // and the reason.
  const auto invalid = [](const char* pattern, const char* reason) {
    return GraphError(errors::InvalidPattern{pattern, reason}).to_string();
  };
  // Each case fails during inference or checks, before any commit, which the loop below verifies
  // by finding the store still empty.
  const Case cases[] = {
      {"edge type is a variable",
       {},
       "(a)-[e:C]->(b:B)",
       GraphError(errors::InvalidType{"edge must have an arrow type"}).to_string(),
       std::nullopt},
      {"edge type differs from its nodes",
       {},
       "(a:A)-[e:A -> C]->(b:B)",
       GraphError(errors::InvalidType{"inferred type of an edge does not match the actual type of the edge"})
           .to_string(),
       std::nullopt},
      {"wildcard type schema",
       {},
       "(a:*)-[e:A -> B]->(b)",
       invalid("*", "Cannot convert wildcard to type"),
       "graph - create path [src\\graph\\create:219]"},
      {"wildcard edge type schema",
       {},
       "(a:A)-[e:*]->(b:B)",
       invalid("*", "Cannot convert wildcard to type"),
       "graph - create path [src\\graph\\create:591]"},
      {"unknown constant in a node's term schema",
       {},
       "(a:A:@nope())",
       GraphError(errors::ConstantNotFound{"nope", "pattern to term recursive [src\\graph\\base:638]"}).to_string(),
       "graph - create path [src\\graph\\create:271]"},
      {"unknown constant in an edge's term schema",
       {},
       "(a:A)-[e::@nope()]->(b:B)",
       GraphError(errors::ConstantNotFound{"nope", "pattern to term recursive [src\\graph\\base:638]"}).to_string(),
       "graph - create path [src\\graph\\create:636]"},
      {"node without type",
       {},
       "(a)",
       invalid("(a)", "Unable to infer the type of a node contained in the pattern"),
       std::nullopt},
      {"edge without term",
       {},
       "(a:A)-[e]->(b:B)",
       invalid("(a:A)-[e]->(b:B)", "Unable to infer the term of an edge contained in the pattern"),
       std::nullopt},
      {"term schema never checked against the constant's term",
       {{"c", "A"}},
       "(a:A:x)",
       invalid("(a:A:x)", "Inferred term for node does not match the provided schema"),
       std::nullopt},
      {"edge term of another type than its schema's",
       {{"g", "C -> D"}},
       "(a:A)-[e:A -> B:@g()]->(b:B)",
       invalid("(a:A)-[e:A -> B:@g()]->(b:B)",
               "Inferred type for edge does not match the type of the term of the edge"),
       std::nullopt},
      // Without a type schema the term gives the edge its type, which then
      // differs from the arrow of the node types.
      {"edge term of another type than its nodes'",
       {{"g", "C -> D"}},
       "(a:A)-[e::@g()]->(b:B)",
       GraphError(errors::InvalidType{"inferred type of an edge does not match the actual type of the edge"})
           .to_string(),
       std::nullopt},
      {"node term applied to a term of the wrong type",
       {{"c", "C"}, {"f", "A -> B"}},
       "(a:A:@c())-[e]->(b:B)",
       GraphError(errors::TypeMismatch{"A", "C", "application creation"}).to_string(),
       "graph - create path [src\\graph\\create:355]"},
  };
  // Both entry points must fail the same way; the root variant is also told to drop rows, showing
  // a failure is reported regardless of that flag.
  for (const Case& c : cases) {
    for (const bool from_root : {false, true}) {
      SCOPED_TRACE(cat(c.name, from_root ? ", from the root row" : ""));
      GraphPtr graph = graph_with(c.constants);
      auto result = from_root ? graph->create_path_from_root(path(c.pattern), nullptr, false)
                              : graph->create_path(path(c.pattern), MatchRows::root(), nullptr);
      ASSERT_FALSE(result);
      expect_failure(result.error(), c.message, c.last);
      // The stores start with constants only, so any node or edge found here would have been
      // committed by the failing call.
      EXPECT_EQ(peer(*graph).node_index().size(), 0u) << "nothing is added before the checks pass";
      EXPECT_EQ(peer(*graph).edge_index().size(), 0u);
    }
  }
}

TEST(CreatePath, InvalidPathFailsEvenWithoutRows) {
  GraphPtr graph = graph_with({});
  // An empty MatchRows (not the root row) gives create_path nothing to visit, yet "(a)(b)" still
  // fails, so the path is validated before any row is looked at.
  auto result = graph->create_path(path("(a)(b)"), std::make_shared<MatchRows>(), nullptr);
  ASSERT_FALSE(result);
  ASSERT_FALSE(result.error().contexts().empty());
  EXPECT_EQ(result.error().contexts().back(), "graph - create path [src\\graph\\create:85]");
  for (const bool keep_rows : {true, false}) {
    // The root entry point must fail with the very same text in both modes, showing it checks the
    // path the same way before anything else.
    auto from_root = graph->create_path_from_root(path("(a)(b)"), nullptr, keep_rows);
    ASSERT_FALSE(from_root);
    EXPECT_EQ(from_root.error().to_string(), result.error().to_string());
  }
  EXPECT_EQ(peer(*graph).node_index().size(), 0u);

  // A valid path over no rows succeeds and returns an empty map, the contrast to the failure
  // above.
  auto empty = graph->create_path(path("(a:A)"), std::make_shared<MatchRows>(), nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->empty());
}

// ---- rows with bindings ------------------------------------------------------

class BoundStore : public ::testing::Test {
 protected:
  // The store has node A (term c from the constants), node B and the edge A -> B with term f; C ->
  // D has a constant g but no nodes, so cases can refer to types that are absent.
  void SetUp() override {
    graph = graph_with({{"c", "A"}, {"f", "A -> B"}, {"g", "C -> D"}});
    a = add_node(*graph, "A");
    b = add_node(*graph, "B");
    // infer_term's outer value is the lookup result and the inner one the optional term; here a
    // term must exist because f has type A -> B.
    edge = peer(*graph)
               .add_edge(peer(*graph).infer_term(peer(*graph).register_type(*type(*graph, "A -> B"))).value().value(),
                         PropertyMap(), make_created_flag())
               .value();
  }

  // Wraps the single given row as the whole input, so each test controls exactly what is already
  // bound.
  Result<std::shared_ptr<MatchRows>> create(const std::string& pattern, std::shared_ptr<Match> row,
                                            NodeFilter filter = nullptr) {
    return graph->create_path(path(pattern), rows_of({std::move(row)}), std::move(filter));
  }

  GraphPtr graph;
  Uid a;
  Uid b;
  EdgeUid edge;
};

TEST_F(BoundStore, BoundElementsThatFailTheirChecks) {
  struct Case {
    const char* name;
    const char* pattern;
    std::vector<std::pair<std::string, MatchElement>> bindings;
    std::string message;
    std::optional<std::string> last;
  };
  const auto invalid = [](const char* pattern, const char* reason) {
    return GraphError(errors::InvalidPattern{pattern, reason}).to_string();
  };
  const Uid missing{};
  const Case cases[] = {
      {"node variable bound to a type",
       "(x:A)",
       {{"x", MatchElement::type(a)}},
       GraphError(
           errors::ContextConflict{"x", "type", "node", "create path - node data inference - node already matched"})
           .to_string(),
       "graph - create path [src\\graph\\create:144]"},
      // y is looked up, unbound, before x's term check binds it to a term:
      // y's next visit must find that binding.
      {"node variable bound by a check during the visits",
       "(y:B)<-[e]-(x:A:y)",
       {},
       GraphError(
           errors::ContextConflict{"y", "term", "node", "create path - node data inference - node already matched"})
           .to_string(),
       "graph - create path [src\\graph\\create:144]"},
      {"edge variable bound to a node",
       "(x)-[y]->(z)",
       {{"x", MatchElement::node(a)}, {"y", MatchElement::node(b)}},
       GraphError(
           errors::ContextConflict{"y", "node", "edge", "create path - edge data inference - edge already matched"})
           .to_string(),
       "graph - create path [src\\graph\\create:526]"},
      {"bound edge missing from the type index",
       "(x)-[y]->(z)",
       {{"y", MatchElement::edge(EdgeUid{a, missing})}},
       GraphError(errors::IndexCorruption{"Edge exists in EdgeIndex without corresponding entry at EdgeToTypeIndex.",
                                          "create path - edge data inference - edge already matched"})
           .to_string(),
       std::nullopt},
      {"bound node of another type",
       "(x:B)",
       {{"x", MatchElement::node(a)}},
       invalid("(x:B)", "Inferred type for node does not match the provided schema"),
       std::nullopt},
      {"bound node's term against its schema",
       "(x:A:@f())",
       {{"x", MatchElement::node(a)}},
       invalid("(x:A:@f())", "Inferred term for node does not match the provided schema"),
       std::nullopt},
      {"bound edge of another type",
       "(x)-[y:C -> D]->(z)",
       {{"y", MatchElement::edge(edge)}},
       invalid("(x)-[y:C -> D]->(z)", "Inferred type for edge does not match the provided schema"),
       std::nullopt},
      {"bound edge failing both schemas reports the term",
       "(x)-[y:C -> D:@g()]->(z)",
       {{"y", MatchElement::edge(edge)}},
       invalid("(x)-[y:C -> D:@g()]->(z)", "Inferred term for edge does not match the provided schema"),
       std::nullopt},
  };
  // Every case builds its row from scratch; the store is the one SetUp made for this test, shared
  // by all its cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = Match::make();
    // A binding that cannot be inserted stops the case before create runs, so a failure here
    // points at the row, not the path.
    for (const auto& [name, element] : c.bindings) ASSERT_TRUE(row->insert(name, element));
    auto result = create(c.pattern, row);
    ASSERT_FALSE(result);
    expect_failure(result.error(), c.message, c.last);
  }
}

TEST_F(BoundStore, BoundNodesAreSkippedAndUnboundEdgesAdded) {
  // Only the edge from A to B exists; C -> D's nodes and edge do not.
  auto row = Match::make();
  // Both ends are bound to stored nodes, leaving only y for the path to settle.
  ASSERT_TRUE(row->insert("x", MatchElement::node(a)));
  ASSERT_TRUE(row->insert("z", MatchElement::node(b)));
  auto filter = make_node_filter();
  // The filter is passed so the test can see which nodes the call reports as part of its view.
  auto result = create("(x)-[y]->(z)", row, filter);
  ASSERT_TRUE(result) << result.error().to_string();
  const auto rows = rows_in(**result);
  ASSERT_EQ(rows.size(), 1u);
  // A zero prev_uid means no node of the path was looked up or added by this call.
  EXPECT_EQ(rows[0].prev_uid, Uid{}) << "every node was bound";
  EXPECT_EQ(rows[0].match->parent(), row) << "the new scope descends from the row's";
  // The edge from A to B already exists, so y is bound to it rather than to a new edge.
  EXPECT_EQ(rows[0].match->get("y"), MatchElement::edge(edge));
  EXPECT_EQ(bound_text(*graph, *rows[0].match, "y"), "(A -> B) f");
  EXPECT_TRUE(filter->empty()) << "skipped nodes do not join the filter";
  // The new bindings go into a child scope, so the caller's row can be reused by other rows
  // without seeing y.
  EXPECT_FALSE(row->contains("y")) << "the input row's scope is never written";
}

TEST_F(BoundStore, ExistingNodeIsReusedWithoutItsNewProperties) {
  auto filter = make_node_filter();
  // A is stored already, so the node is found, not created, and its {k: 1} is not applied to it.
  auto result = create("(n:A {k: 1})", Match::make(), filter);
  ASSERT_TRUE(result) << result.error().to_string();
  const auto rows = rows_in(**result);
  ASSERT_EQ(rows.size(), 1u);
  // prev_uid names the last node the path visited, here the reused A.
  EXPECT_EQ(rows[0].prev_uid, a);
  EXPECT_EQ(rows[0].match->get("n"), MatchElement::node(a));
  EXPECT_TRUE(filter->contains(a)) << "a node found rather than added still joins the view";
  EXPECT_FALSE(graph->get_node_properties(a).value().get("k")) << "an existing node keeps its properties";
}

TEST_F(BoundStore, VariableRepeatedInThePathIsBoundByItsFirstOccurrence) {
  // The second p is skipped, as its first occurrence bound it to A; the edge
  // of type (A -> B) joins A and the node B that exists already.
  auto result = create("(p:A)-[e]->(p:B)", Match::make());
  ASSERT_TRUE(result) << result.error().to_string();
  const auto rows = rows_in(**result);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].match->get("p"), MatchElement::node(a));
  EXPECT_EQ(rows[0].prev_uid, a);
}

TEST_F(BoundStore, TypeNamesOfThePathAreReadAsTheRowBindsThem) {
  // Before its visits, a path asks the store ahead for the nodes and edges
  // its bare type names would give; what it creates still follows the row's
  // bindings, which may give a name another type.
  struct Case {
    const char* name;
    const char* pattern;
    std::vector<std::pair<std::string, MatchElement>> bindings;
    std::map<std::string, std::string> bound;  // variable -> "type term"
  };
  // Each case fixes the store's answer for a bare type name versus what the row binds that name
  // to; in the second case T means A, so x gets A's term c rather than a new type T.
  const Case cases[] = {
      {"names of new types", "(x:C)-[e]->(y:D)", {}, {{"x", "C -"}, {"e", "(C -> D) g"}, {"y", "D -"}}},
      {"a name bound to the type A",
       "(x:T)-[e]->(y:B)",
       {{"T", MatchElement::type(a)}},
       {{"x", "A c"}, {"e", "(A -> B) f"}, {"y", "B (f c)"}}},
      {"backward, bound on the other side",
       "(y:B)<-[e]-(x:T)",
       {{"T", MatchElement::type(a)}},
       {{"x", "A c"}, {"e", "(A -> B) f"}, {"y", "B (f c)"}}},
  };
  // Cases share this test's store, so a later case may find nodes an earlier one added; the
  // expected bindings hold either way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = Match::make();
    for (const auto& [name, element] : c.bindings) ASSERT_TRUE(row->insert(name, element));
    auto result = create(c.pattern, row);
    ASSERT_TRUE(result) << result.error().to_string();
    const auto rows = rows_in(**result);
    ASSERT_EQ(rows.size(), 1u);
    for (const auto& [name, expected] : c.bound) EXPECT_EQ(bound_text(*graph, *rows[0].match, name), expected) << name;
  }
}

// ---- commit failures ---------------------------------------------------------

TEST(CreatePath, EdgeFailureKeepsTheNodesAndGivesThePermitBack) {
  GraphPtr graph = graph_with({{"f", "A -> B"}});
  auto root = Match::make();
  // A single permit makes the row's commit the only one allowed, so the counter shows whether that
  // permit was spent or returned.
  auto counter = CreationCounter::make(1);
  ASSERT_TRUE(root->set_counter(counter));
  auto filter = make_node_filter();
  // The second p is skipped, so no node B exists for the edge to end at.
  auto result = graph->create_path(path("(p:A)-[e]->(p:B)"), rows_of({Match::make(root)}), filter);
  ASSERT_FALSE(result);
  ASSERT_FALSE(result.error().contexts().empty());
  EXPECT_EQ(result.error().contexts().back(), "graph - create path [src\\graph\\create:848]");
  const Uid a = peer(*graph).register_type(*type(*graph, "A"));
  // The node added before the edge failed stays in the store and in the filter; the commit is not
  // rolled back.
  EXPECT_TRUE(peer(*graph).node_index().contains(a));
  EXPECT_TRUE(filter->contains(a));
  // remaining is still 1 although a node was inserted, as a row that fails returns its permit.
  EXPECT_EQ(remaining(counter), 1u) << "a failed row's permit goes back unspent, even after an insertion";
}

TEST(CreatePath, OneFailingRowFailsTheCall) {
  GraphPtr graph = graph_with({});
  std::vector<std::shared_ptr<Match>> matches;
  for (int i = 0; i < 6; ++i) {
    auto match = Match::make();
    // Each row registers a type of its own, T0 to T5, so rows that commit add distinct nodes.
    const Uid uid = peer(*graph).register_type(*type(*graph, cat("T", i)));
    // Row 3 binds T to a node, which a type schema cannot stand for.
    EXPECT_TRUE(match->insert("T", i == 3 ? MatchElement::node(uid) : MatchElement::type(uid)));
    matches.push_back(std::move(match));
  }
  auto result = graph->create_path(path("(n:T)"), rows_of(matches), nullptr);
  ASSERT_FALSE(result);
  // The error is row 3's: a node bound where the type schema "T" needs a type.
  EXPECT_EQ(result.error().current_error().to_string(),
            GraphError(errors::ContextConflict{"T", "node", "type", "pattern to type recursive"}).to_string());
  EXPECT_EQ(result.error().contexts().back(), "graph - create path [src\\graph\\create:219]");
  // Only an upper bound can be given, since the other rows may or may not have committed before
  // the failure ended the call.
  EXPECT_LE(peer(*graph).node_index().size(), 5u) << "rows that committed keep their nodes";
}

// ---- permits -------------------------------------------------------------------

// `count` rows below one scope; each binds T to a type of its own, so that
// "(n:T)" makes a new node per row.
std::shared_ptr<MatchRows> rows_with_own_types(Graph& graph, const std::shared_ptr<Match>& parent, int count) {
  // Every row is a child of `parent`, so a counter set on the parent governs all of them.
  std::vector<std::shared_ptr<Match>> matches;
  for (int i = 0; i < count; ++i) {
    auto match = Match::make(parent);
    // Row i binds T to a freshly registered type Ti, so "(n:T)" names a different type on each row
    // and every commit adds one node.
    EXPECT_TRUE(match->insert("T", MatchElement::type(peer(graph).register_type(*type(graph, cat("T", i))))));
    matches.push_back(std::move(match));
  }
  return rows_of(matches);
}

// Rows that each add a node of their own, more of them than the counter
// allows: exactly `limit` commit, whatever the threads' timing (so each
// case runs several rounds), whether the caller keeps the rows or not.
TEST(CreatePermits, RowsBeyondTheLimitCreateNothing) {
  // limit is the permit count, rows how many rows compete, rounds how often the race is rerun,
  // keep_rows the flag passed to create_path.
  const struct {
    std::uint32_t limit;
    int rows;
    int rounds;
    bool keep_rows;
  } cases[] = {{1, 3, 20, true}, {3, 16, 10, true}, {1, 3, 20, false}, {3, 16, 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(cat("limit ", c.limit, ", rows ", c.rows, c.keep_rows ? ", kept" : ", dropped"));
    // Every round uses a new store and counter so that a round's nodes and permits cannot carry
    // over.
    for (int round = 0; round < c.rounds; ++round) {
      GraphPtr graph = graph_with({});
      auto root = Match::make();
      auto counter = CreationCounter::make(c.limit);
      ASSERT_TRUE(root->set_counter(counter));
      auto result = graph->create_path(path("(n:T)"), rows_with_own_types(*graph, root, c.rows), nullptr, c.keep_rows);
      ASSERT_TRUE(result) << result.error().to_string();
      // With rows kept, only committed rows are returned, so the count equals the limit, e.g. 3 of
      // 16.
      EXPECT_EQ(kept_rows(*result, c.keep_rows).size(), c.keep_rows ? c.limit : 0u);
      EXPECT_EQ(peer(*graph).node_index().size(), c.limit);
      // More rows than permits, so every permit is spent and none is left over.
      EXPECT_EQ(remaining(counter), 0u);
    }
  }
}

TEST(CreatePermits, RowsThatInsertNothingGiveTheirPermitBack) {
  for (const bool keep_rows : {true, false}) {
    SCOPED_TRACE(keep_rows ? "rows kept" : "rows dropped");
    GraphPtr graph = graph_with({});
    // A exists before the call, so "(n:A)" finds it on every row and nothing is inserted.
    const Uid a = add_node(*graph, "A");
    auto root = Match::make();
    auto counter = CreationCounter::make(1);
    ASSERT_TRUE(root->set_counter(counter));
    auto result = graph->create_path(path("(n:A)"), rows_of({Match::make(root), Match::make(root), Match::make(root)}),
                                     nullptr, keep_rows);
    ASSERT_TRUE(result) << result.error().to_string();
    const auto rows = kept_rows(*result, keep_rows);
    EXPECT_EQ(rows.size(), keep_rows ? 3u : 0u);
    // Every row reused the stored node, so each row's prev_uid is A.
    for (const MatchRow& row : rows) EXPECT_EQ(row.prev_uid, a);
    // The permit a row took is returned when the row adds nothing, so after three such rows the
    // counter still holds its single permit.
    EXPECT_EQ(remaining(counter), 1u);

    // The permit given back serves a later creation under the same counter.
    auto later = graph->create_path(path("(n:T)"), rows_with_own_types(*graph, root, 3), nullptr, keep_rows);
    ASSERT_TRUE(later) << later.error().to_string();
    EXPECT_EQ(kept_rows(*later, keep_rows).size(), keep_rows ? 1u : 0u);
    // Two nodes: A from before and the single new one the returned permit allowed.
    EXPECT_EQ(peer(*graph).node_index().size(), 2u);
    EXPECT_EQ(remaining(counter), 0u);
  }
}

TEST(CreatePermits, RowsAddingTheSameNewNodeShareOnePermit) {
  // The first row to insert A spends the permit; the others wait while it is
  // in flight and then find the counter used up.
  GraphPtr graph = graph_with({});
  auto root = Match::make();
  // One permit for six rows that would all add the same node A.
  auto counter = CreationCounter::make(1);
  ASSERT_TRUE(root->set_counter(counter));
  std::vector<std::shared_ptr<Match>> matches;
  for (int i = 0; i < 6; ++i) matches.push_back(Match::make(root));
  auto result = graph->create_path(path("(n:A)"), rows_of(matches), nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  // Only the row that added A is returned; the others, finding the counter used up, give no row.
  EXPECT_EQ((*result)->size(), 1u);
  EXPECT_EQ(peer(*graph).node_index().size(), 1u);
}

TEST(CreatePermits, PermitHolderFinishesItsNestedLoopWhileOthersWait) {
  // Each row gives an existing node its first term, which propagates along
  // the node's out-edges in a nested parallel loop while the row holds the
  // only permit and the other rows block their threads waiting for it.
  const test::Deadline deadline(std::chrono::seconds(120), "permit holder waiting on a nested loop");
  constexpr int kRows = 8;
  constexpr int kEdges = 16;
  // c has a term-schema type, so "@c(T)" can give each start node a term c of that node's own
  // type.
  GraphPtr graph = graph_with({{"c", "(x: *)"}});
  const CreatedFlag created = make_created_flag();
  std::vector<std::shared_ptr<Match>> matches;
  auto root = Match::make();
  auto counter = CreationCounter::make(1);
  ASSERT_TRUE(root->set_counter(counter));
  std::vector<Uid> ends;
  for (int i = 0; i < kRows; ++i) {
    const TypePtr start = type(*graph, cat("S", i));
    // Start nodes are stored without a term, so the row's term check assigns them one instead of
    // finding a mismatch.
    ASSERT_TRUE(peer(*graph).add_node(start, std::nullopt, PropertyMap(), created));
    for (int j = 0; j < kEdges; ++j) {
      const TypePtr end = type(*graph, cat("E", i, "_", j));
      ends.push_back(peer(*graph).add_node(end, std::nullopt, PropertyMap(), created).value());
      ASSERT_TRUE(
          peer(*graph).add_edge(Term(BasicTerm::make("e", make_arrow(start, end)).value()), PropertyMap(), created));
    }
    auto match = Match::make(root);
    ASSERT_TRUE(match->insert("T", MatchElement::type(peer(*graph).register_type(*start))));
    matches.push_back(std::move(match));
  }
  // Each of the 8 rows binds T to its own start node Si, so the rows compete for one permit while
  // their terms spread along 16 edges each.
  auto result = graph->create_path(path("(n:T:@c(T))"), rows_of(matches), nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  // Every row returns, since each finds its node, even though only one permit exists.
  EXPECT_EQ((*result)->size(), static_cast<std::size_t>(kRows)) << "no row inserted a node or edge";
  // The permit is back at the end, because giving existing nodes a term is no insertion.
  EXPECT_EQ(remaining(counter), 1u);
  // Every end node received its term through the nested loop, whichever row held the permit.
  for (const Uid& end : ends) EXPECT_EQ(term_text(*graph, end), "(e c)");
}

TEST(CreatePermits, UsedUpCounterStopsRowsBeforeAnyWork) {
  GraphPtr graph = graph_with({{"c", "(t: *)"}});
  auto root = Match::make();
  // A counter of zero: no row may commit at all.
  ASSERT_TRUE(root->set_counter(CreationCounter::make(0)));
  // The size is taken after the constant is registered, so only registrations by the call itself
  // would change it.
  const std::size_t types_before = peer(*graph).type_index().size();
  auto result = graph->create_path(path("(n:Fresh)"), rows_of({Match::make(root), Match::make(root)}), nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE((*result)->empty());
  EXPECT_EQ(peer(*graph).node_index().size(), 0u);
  // Fresh is not even registered as a type, showing the rows stop before any work, not just before
  // the commit.
  EXPECT_EQ(peer(*graph).type_index().size(), types_before) << "nothing is registered either";
}

TEST(CreatePermits, WithoutACounterEveryRowCommits) {
  GraphPtr graph = graph_with({});
  // No counter is set on the parent, so nothing limits the commits and all 8 rows add their node.
  auto result = graph->create_path(path("(n:T)"), rows_with_own_types(*graph, Match::make(), 8), nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ((*result)->size(), 8u);
  EXPECT_EQ(peer(*graph).node_index().size(), 8u);
  // Row ids are unique within the result.
  std::vector<bool> seen(8, false);
  (*result)->for_each([&](std::uint64_t id, const MatchRow&) {
    // Ids must lie in 0 to 7 and appear once each, so 8 rows fill `seen` exactly.
    ASSERT_LT(id, 8u);
    EXPECT_FALSE(seen[id]);
    seen[id] = true;
  });
}

// ---- the 'any' direction -----------------------------------------------------

TEST(CreatePath, AnyDirectionEndsTheCallWithAFault) {
  struct Case {
    const char* name;
    ConstantList constants;
    const char* pattern;
    const char* message;
  };
  // Each case reaches an undirected edge at a different point of inference, checking that each
  // point raises its own fault text.
  const Case cases[] = {
      {"edge type from its nodes",
       {},
       "(a:A)-[e]-(b:B)",
       "not yet implemented: the 'any' direction is not supported yet."},
      {"node type from the edge on its left",
       {},
       "(a)-[e:A -> B]-(b)",
       "not yet implemented: the 'any' direction is not supported yet"},
      {"node type from the edge on its right",
       {},
       "(a)-[e:A -> B]-(b:B)",
       "not yet implemented: the 'any' direction is not supported yet."},
      {"node term from the edge on its left",
       {{"c", "A"}, {"f", "A -> B"}},
       "(a:A:@c())-[e:A -> B:@f()]-(b:B)",
       "not yet implemented: the 'any' direction is not implemented yet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphPtr graph = graph_with(c.constants);
    // The fault is thrown rather than returned, so it is caught here; reaching the next line means
    // the call came back normally.
    try {
      (void)graph->create_path(path(c.pattern), MatchRows::root(), nullptr);
      ADD_FAILURE() << "no fault";
    } catch (const InternalFault& fault) {
      EXPECT_EQ(fault.message(), c.message);
    }
    // The fault ends the call before anything is committed, so the store is still empty.
    EXPECT_EQ(peer(*graph).node_index().size(), 0u);
  }
  // A call without rows never reaches the edge.
  GraphPtr graph = graph_with({});
  // With no rows the edge is never visited, so the undirected edge raises no fault and the result
  // is empty.
  auto result = graph->create_path(path("(a:A)-[e]-(b:B)"), std::make_shared<MatchRows>(), nullptr);
  ASSERT_TRUE(result);
  EXPECT_TRUE((*result)->empty());
}

// ---- stored and new nodes ----------------------------------------------------

TEST(CreatePath, NewAndStoredNodesJoinedEitherWay) {
  // Each path joins a stored node and a new one, the edge pointing either
  // way; T is a type stored before any node of it, which keeps its entry.
  GraphPtr graph = graph_with({{"f", "(x: *) -> (y: *)"}});
  // Only S is stored as a node; the other side of each path is new, except T, which is registered
  // as a type only.
  add_node(*graph, "S");
  const Uid lone = peer(*graph).register_type(*type(*graph, "T"));
  // Registering again returns the existing Uid of a type, so this gives the node and edge keys
  // without adding entries.
  const auto uid = [&](const char* text) { return peer(*graph).register_type(*type(*graph, text)); };
  struct Case {
    const char* pattern;
    const char* start;
    const char* end;
  };
  const Case cases[] = {
      {"(a:S)-[e]->(b:T)", "S", "T"}, {"(a:S)<-[e]-(b:U)", "U", "S"}, {"(a:V)-[e]->(b:S)", "V", "S"},
      {"(a:W)<-[e]-(b:S)", "S", "W"}, {"(a:X)-[e]->(b:Y)", "X", "Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto result = graph->create_path(path(c.pattern), MatchRows::root(), nullptr);
    ASSERT_TRUE(result) << result.error().to_string();
    const auto rows = rows_in(**result);
    ASSERT_EQ(rows.size(), 1u);
    // An edge's key is ordered start then end by its arrow, so "(a:S)<-[e]-(b:U)" gives the key U
    // to S.
    const EdgeUid edge{uid(c.start), uid(c.end)};
    EXPECT_EQ(rows[0].match->get("e"), MatchElement::edge(edge));
    for (const char* node : {c.start, c.end}) EXPECT_TRUE(peer(*graph).node_index().contains(uid(node))) << node;
    // Each new edge must be listed under its start and its end node, so both directional indexes
    // are checked.
    const auto out = peer(*graph).start_to_edge_index().get(edge.start);
    const auto in = peer(*graph).end_to_edge_index().get(edge.end);
    ASSERT_TRUE(out && in);
    EXPECT_TRUE((*out)->contains(edge));
    EXPECT_TRUE((*in)->contains(edge));
    EXPECT_EQ(bound_text(*graph, *rows[0].match, "e"), cat("(", c.start, " -> ", c.end, ") f"));
  }
  // T got its node later, yet its earlier type entry still reads as the name T.
  EXPECT_EQ(graph->type_as_var(lone).value(), "T");
  // S, T, U, V, W, X, Y and the five arrows, each once.
  EXPECT_EQ(peer(*graph).type_index().size(), 12u);
  // Seven nodes, one per node type, because S is reused by four paths and never duplicated.
  EXPECT_EQ(peer(*graph).node_index().size(), 7u);
  EXPECT_EQ(peer(*graph).edge_index().size(), 5u);
}

// ---- the filter and properties ----------------------------------------------

TEST(CreatePath, FilterGetsThePathsNodesOnly) {
  // The node of type (A -> B) gets the term f, which makes it an edge between
  // the side nodes A and B; those are nested insertions and stay out of the
  // view.
  GraphPtr graph = graph_with({{"f", "A -> B"}});
  auto filter = make_node_filter();
  // A node of an arrow type is asked for; f gives it a term, which is an edge from A to B.
  auto result = graph->create_path(path("(n:A -> B)"), MatchRows::root(), filter);
  ASSERT_TRUE(result) << result.error().to_string();
  const Uid arrow = peer(*graph).register_type(*type(*graph, "A -> B"));
  // Three nodes: the arrow node and the side nodes A and B inserted for its edge.
  EXPECT_EQ(peer(*graph).node_index().size(), 3u);
  // Only the arrow node, named by the path, joins the filter; the nested side nodes do not.
  EXPECT_EQ(filter->size(), 1u);
  EXPECT_TRUE(filter->contains(arrow));
}

TEST(CreatePath, EachCreatedElementHoldsItsOwnProperties) {
  GraphPtr graph = graph_with({{"f", "(x: *) -> (y: *)"}});
  const PathPattern pattern = path("(n:T {k: 1})-[e {w: 2}]->(m:U)");
  // Two rows with their own T types give two distinct n nodes, both ending at the same U.
  auto result = graph->create_path(pattern, rows_with_own_types(*graph, Match::make(), 2), nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  const auto rows = rows_in(**result);
  ASSERT_EQ(rows.size(), 2u);
  std::vector<PropertyMap> maps;
  for (const MatchRow& row : rows) {
    auto node = graph->get_node_properties(row.match->get("n")->as_node("n").value()).value();
    auto edge = graph->get_edge_properties(row.match->get("e")->as_edge("e").value()).value();
    ASSERT_TRUE(node.get("k"));
    EXPECT_EQ(*node.get("k")->as_int(), 1);
    ASSERT_TRUE(edge.get("w"));
    EXPECT_EQ(*edge.get("w")->as_int(), 2);
    // same_map compares map identity, not contents: the element holds a map of its own, not the
    // pattern's.
    EXPECT_FALSE(node.same_map(*pattern.nodes[0].properties));
    EXPECT_FALSE(edge.same_map(*pattern.edges[0].properties));
    maps.push_back(node);
  }
  // The two rows' nodes have equal contents but must not share one map object.
  EXPECT_FALSE(maps[0].same_map(maps[1]));
}

// ---- the work list -----------------------------------------------------------

TEST(WorkList, PushesEachItemOnceAndPopsTheLast) {
  // Pushes dedup by item, keep the order of each item's first push, and pop takes the newest one.
  WorkList list(5);
  for (const WorkItem item : {WorkItem{0, true}, WorkItem{0, false}, WorkItem{1, true}, WorkItem{0, true},
                              WorkItem{1, false}, WorkItem{0, false}}) {
    list.push(item);
  }
  // The repeated pushes of {0, true}, {1, false} and {0, false} were ignored, leaving four items
  // in first-push order.
  EXPECT_EQ(list.items(), (std::vector<WorkItem>{{0, true}, {0, false}, {1, true}, {1, false}}));
  EXPECT_EQ(list.pop(), (WorkItem{1, false}));
  // A popped item counts as absent again, so pushing it once more is accepted and it becomes the
  // newest item.
  list.push({1, false});
  EXPECT_EQ(list.pop(), (WorkItem{1, false}));
  // After the two pops of {1, false}, the newest item left is {1, true}.
  EXPECT_EQ(list.pop(), (WorkItem{1, true}));
}

}  // namespace
}  // namespace quorvex
