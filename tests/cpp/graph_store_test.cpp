#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "graph_test_peer.hpp"
#include "quorvex/graph/graph.hpp"

namespace quorvex {
namespace {

TypePtr var(const std::string& name) { return make_type(Variable::make(name).value()); }
TypePtr arrow(TypePtr left, TypePtr right) { return make_arrow(std::move(left), std::move(right)); }
Term basic(const std::string& name, TypePtr type) { return Term(BasicTerm::make(name, std::move(type)).value()); }
Term apply(const Term& f, const Term& x) { return Term::apply(f, x).value(); }
PropertyMap props(std::vector<std::pair<std::string, std::int64_t>> entries) {
  PropertyMap map;
  for (auto& [key, value] : entries) (void)map.insert(key, PropertyValue::integer(value));
  return map;
}

class Store : public ::testing::Test {
 protected:
  Uid uid_of(const TypePtr& type) { return peer(graph).register_type(*type); }
  Uid node(const TypePtr& type, std::optional<Term> term = std::nullopt, PropertyMap properties = {}) {
    return peer(graph).add_node(type, std::move(term), std::move(properties), created).value();
  }
  std::string text_of_node(const TypePtr& type) { return graph.node_to_string(uid_of(type)).value(); }

  Graph graph;
  CreatedFlag created = make_created_flag();
  TypePtr A = var("A"), B = var("B"), C = var("C");
};

// ---- registration ----------------------------------------------------------

// Identifiers are stable across versions and processes: golden values.
TEST_F(Store, TypeUidsAreFixedDigests) {
  const struct {
    TypePtr type;
    const char* hex;
  } cases[] = {
      {A, "e7f24fe3effb2e317d3e60e793fbf0cb7ee34a0d4dbcd77205e9965786e36e01"},
      {B, "3865caff5890520419f246ff9a1f8b551a391437efb7a8915709e264995a8599"},
      {arrow(A, B), "b499c54e6091d71d82f484386eaa9a43bfe0a0337e0e4188bdcb68016a2cd84b"},
      {arrow(A, arrow(B, C)), "cda0c6e2e64c1fd359ed70b11291b10d22c8d7256e5b921583912a3809147821"},
  };
  for (const auto& c : cases) EXPECT_EQ(uid_of(c.type).to_hex(), c.hex) << c.type->to_string();
  EXPECT_EQ(uid_of(var("A")), uid_of(A));
  EXPECT_EQ(peer(graph).type_index().size(), 6u);
}

TEST_F(Store, TermsAreStoredUnderTheirTypesAndReplaceEarlierOnes) {
  const Term f = basic("f", arrow(A, B));
  EXPECT_EQ(peer(graph).register_term(apply(f, basic("x", A))), uid_of(B));
  EXPECT_EQ(graph.term_to_string(uid_of(B)).value(), "(f x)");
  EXPECT_EQ(graph.term_to_string(uid_of(arrow(A, B))).value(), "f");
  // The application refers to the term stored for A at the time it is read.
  peer(graph).register_term(basic("y", A));
  EXPECT_EQ(graph.term_to_string(uid_of(B)).value(), "(f y)");
  EXPECT_EQ(peer(graph).term_from_uid(uid_of(B)).value().to_string(), "(f y)");
}

TEST_F(Store, ATermWithASubTermOfItsOwnTypeCannotMakeAnEntryReachItself) {
  const Term f = basic("f", arrow(A, A));
  peer(graph).register_term(apply(f, basic("a", A)));
  EXPECT_EQ(graph.term_to_string(uid_of(A)).value(), "a");
}

// Registration skips sub-terms whose entries hold them already; what it
// writes must be what a full walk writes.
TEST_F(Store, RegisteringAgainRestoresReplacedSubTerms) {
  const Term fx = apply(basic("f", arrow(A, B)), basic("x", A));
  peer(graph).register_term(fx);
  peer(graph).register_term(basic("y", A));
  EXPECT_EQ(peer(graph).term_from_uid(uid_of(B)).value().to_string(), "(f y)");
  // f x again: its stored box is stale, so x goes back under A.
  peer(graph).register_term(fx);
  EXPECT_EQ(graph.term_to_string(uid_of(A)).value(), "x");
  EXPECT_EQ(peer(graph).term_from_uid(uid_of(B)).value().to_string(), "(f x)");
  // A copy of the stored term registers as the term itself.
  peer(graph).register_term(peer(graph).term_from_uid(uid_of(B)).value());
  EXPECT_EQ(peer(graph).term_from_uid(uid_of(B)).value().to_string(), "(f x)");
}

TEST_F(Store, AStoredSubTermHoldingTheOuterTypeStillBlocksTheOuterEntry) {
  // k a is stored whole; m (k a) has type A and holds a, so A keeps a.
  const Term a = basic("a", A);
  const Term ka = apply(basic("k", arrow(A, B)), a);
  peer(graph).register_term(ka);
  EXPECT_EQ(peer(graph).register_term(apply(basic("m", arrow(B, A)), ka)), uid_of(A));
  EXPECT_EQ(graph.term_to_string(uid_of(A)).value(), "a");
  EXPECT_EQ(peer(graph).term_from_uid(uid_of(B)).value().to_string(), "(k a)");
  // The same through add_node: A takes a term (the one its sub-term wrote).
  Graph fresh;
  ASSERT_TRUE(peer(fresh).add_node(B, ka, PropertyMap(), created));
  ASSERT_TRUE(peer(fresh).add_node(A, apply(basic("m", arrow(B, A)), ka), PropertyMap(), created));
  EXPECT_EQ(fresh.node_to_string(peer(fresh).register_type(*A)).value(), "Node(A:a {})");
}

// a : A wrapped `depth` times, the last wrapper giving A again: a deep path
// is searched for the open term of A otherwise than a short one.
TEST(Registration, ASubTermOfTheTermsOwnTypeBlocksItAtAnyDepth) {
  for (const int depth : {3, 40}) {
    Graph graph;
    const TypePtr A = var("A");
    Term term = basic("a", A);
    TypePtr type = A;
    for (int i = 1; i <= depth; ++i) {
      const TypePtr next = i == depth ? A : var("T" + std::to_string(i));
      term = apply(basic("f" + std::to_string(i), arrow(type, next)), term);
      type = next;
    }
    const Uid a = peer(graph).register_type(*A);
    EXPECT_EQ(peer(graph).register_term(term), a) << depth;
    EXPECT_EQ(graph.term_to_string(a).value(), "a") << depth;
    const Uid last = peer(graph).register_type(*var("T" + std::to_string(depth - 1)));
    EXPECT_EQ(peer(graph).term_from_uid(last).value().to_string(), term.as_application()->argument->to_string())
        << depth;
  }
}

// Registration for a node's new term writes the top entry only where the
// type has none; what it reports decides whether the term is spread on.
TEST(Registration, OnlyIfAbsentLeavesAnEntryThereAlone) {
  const TypePtr A = var("A"), B = var("B");
  const Term a = basic("a", A);
  const Term ka = apply(basic("k", arrow(A, B)), a);
  const struct {
    const char* name;
    std::optional<Term> before;  // registered first
    Term term;
    bool written;
    const char* held;  // A's term after
  } cases[] = {
      {"no term yet", std::nullopt, a, true, "a"},
      {"another term", basic("y", A), a, false, "y"},
      {"the same term", a, a, false, "a"},
      // The sub-term a is written over y as ever; the top, blocked, counts as
      // taken through it.
      {"blocked by its own sub-term", basic("y", A), apply(basic("m", arrow(B, A)), ka), true, "a"},
  };
  for (const auto& c : cases) {
    Graph graph;
    if (c.before) peer(graph).register_term(*c.before);
    const auto [uid, written] = peer(graph).register_term_impl(c.term, true);
    EXPECT_EQ(uid, peer(graph).register_type(*A)) << c.name;
    EXPECT_EQ(written, c.written) << c.name;
    EXPECT_EQ(graph.term_to_string(uid).value(), c.held) << c.name;
  }
}

TEST_F(Store, ANodeWhoseTermHoldsASubTermOfItsTypeStillBecomesAnEdge) {
  const TypePtr ab = arrow(A, B);
  node(ab, apply(basic("g", arrow(ab, ab)), basic("f", ab)));
  EXPECT_EQ(text_of_node(ab), "Node((A -> B):f {})");
  EXPECT_EQ(graph.edge_to_string({uid_of(A), uid_of(B)}).value(), "Edge((A -> B):f {})");
}

TEST(Constants, ALaterConstantOfTheSameNameWins) {
  Graph graph({Constant::make("c", TypeSchema::make("A").value()), Constant::make("c", TypeSchema::make("B").value())});
  EXPECT_EQ(peer(graph).constants().size(), 1u);
  EXPECT_EQ(peer(graph).constants().get("c")->type_schema.pattern, "B");
  const Constant id = Constant::make("id", TypeSchema::make("(a: *) -> (b: *)").value());
  EXPECT_EQ(id.type_parameters, (std::vector<std::string>{"a", "b"}));
}

// Two registrations that each replace the other's entry by a term naming it:
// A := f b (f: B -> A) and B := g a (g: A -> B). Whichever order they take,
// the index must not end up with A and B naming each other.
TEST(ConcurrentRegistration, NeverTiesTwoEntriesIntoACycle) {
  const TypePtr A = var("A"), B = var("B");
  const Term fb = apply(basic("f", arrow(B, A)), basic("b", B));
  const Term ga = apply(basic("g", arrow(A, B)), basic("a", A));
  constexpr int kRounds = 3'000;
  std::unique_ptr<Graph> graph;
  // Each round: the main thread makes a fresh store, both threads register
  // at once, then the main thread looks.
  std::barrier all(3);
  auto registrar = [&](const Term& term) {
    return std::thread([&all, &graph, &term] {
      for (int round = 0; round < kRounds; ++round) {
        all.arrive_and_wait();
        peer(*graph).register_term(term);
        all.arrive_and_wait();
      }
    });
  };
  std::thread first = registrar(fb);
  std::thread second = registrar(ga);
  int cycles = 0;
  for (int round = 0; round < kRounds; ++round) {
    graph = std::make_unique<Graph>();
    // Both entries exist first, so each write replaces one.
    peer(*graph).register_term(basic("a0", A));
    peer(*graph).register_term(basic("b0", B));
    all.arrive_and_wait();
    all.arrive_and_wait();
    const Uid a = peer(*graph).register_type(*A);
    const Uid b = peer(*graph).register_type(*B);
    if (!graph->term_to_string(a) || !graph->term_to_string(b) || !peer(*graph).term_from_uid(a)) ++cycles;
  }
  first.join();
  second.join();
  EXPECT_EQ(cycles, 0);
}

// ---- insertion -------------------------------------------------------------

TEST_F(Store, AddingAnExistingNodeKeepsItsPropertiesAndCreatesNothing) {
  const Uid a = node(A, std::nullopt, props({{"k", 1}}));
  created = make_created_flag();
  EXPECT_EQ(node(A, std::nullopt, props({{"k", 2}})), a);
  EXPECT_FALSE(*created);
  EXPECT_EQ(text_of_node(A), "Node(A: {k: 1})");
}

TEST_F(Store, ATermOfAnotherTypeIsRefusedButStaysRegistered) {
  const auto result = peer(graph).add_node(A, basic("b", B), PropertyMap(), created);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Invalid Term: 'term provided is of a different type than the type provided'");
  EXPECT_FALSE(peer(graph).node_index().contains(uid_of(A)));
  EXPECT_EQ(graph.term_to_string(uid_of(B)).value(), "b");
  EXPECT_FALSE(*created);
}

TEST_F(Store, AStoredTermIsNeverReplacedByAddNode) {
  node(A, basic("a", A));
  node(A, basic("other", A));
  EXPECT_EQ(text_of_node(A), "Node(A:a {})");
}

TEST_F(Store, AnArrowTypedTermBecomesAnEdgeBetweenNewSideNodes) {
  node(arrow(A, B), basic("f", arrow(A, B)));
  EXPECT_TRUE(*created);
  EXPECT_EQ(text_of_node(A), "Node(A: {})");
  EXPECT_EQ(text_of_node(B), "Node(B: {})");
  const EdgeUid edge{uid_of(A), uid_of(B)};
  EXPECT_EQ(graph.edge_to_string(edge).value(), "Edge((A -> B):f {})");
  EXPECT_EQ(graph.get_edge_type(edge).value(), uid_of(arrow(A, B)));
  EXPECT_TRUE(peer(graph).start_to_edge_index().get(uid_of(A)).value()->contains(edge));
  EXPECT_TRUE(peer(graph).end_to_edge_index().get(uid_of(B)).value()->contains(edge));
}

TEST_F(Store, SideNodesTakeTermsInferredFromConstants) {
  Graph with_constant({Constant::make("k", TypeSchema::make("A").value())});
  ASSERT_TRUE(peer(with_constant).add_node(arrow(A, B), basic("f", arrow(A, B)), PropertyMap(), created));
  // A takes the constant k, and f carries it on to B.
  EXPECT_EQ(with_constant.node_to_string(peer(with_constant).register_type(*A)).value(), "Node(A:k {})");
  EXPECT_EQ(with_constant.node_to_string(peer(with_constant).register_type(*B)).value(), "Node(B:(f k) {})");
}

// n -[f]-> m -[g]-> p, the edges in place before n has a term.
class Chain : public Store {
 protected:
  void SetUp() override {
    node(arrow(A, B), basic("f", arrow(A, B)));
    node(arrow(B, C), basic("g", arrow(B, C)));
  }
};

TEST_F(Chain, ANewTermSpreadsAlongTheEdges) {
  node(A, basic("n", A));
  EXPECT_EQ(text_of_node(B), "Node(B:(f n) {})");
  EXPECT_EQ(text_of_node(C), "Node(C:(g (f n)) {})");
}

TEST_F(Chain, AddEdgeGivesOnlyItsOwnEndATerm) {
  Graph graph2;
  auto add = [&](const TypePtr& type, std::optional<Term> term) {
    return peer(graph2).add_node(type, std::move(term), PropertyMap(), created).value();
  };
  add(A, basic("n", A));
  add(B, std::nullopt);
  add(C, std::nullopt);
  add(arrow(B, C), basic("g", arrow(B, C)));
  ASSERT_TRUE(peer(graph2).add_edge(basic("f", arrow(A, B)), PropertyMap(), created));
  EXPECT_EQ(graph2.node_to_string(peer(graph2).register_type(*B)).value(), "Node(B:(f n) {})");
  EXPECT_EQ(graph2.node_to_string(peer(graph2).register_type(*C)).value(), "Node(C: {})");
}

TEST_F(Store, PropagationOverACycleEnds) {
  node(arrow(A, B), basic("f", arrow(A, B)));
  node(arrow(B, A), basic("g", arrow(B, A)));
  node(A, basic("a", A));
  EXPECT_EQ(text_of_node(B), "Node(B:(f a) {})");
  EXPECT_EQ(text_of_node(A), "Node(A:a {})");
}

// Everything of the store that records edges: a failed add_edge must leave
// all of it as it was.
struct EdgeRecords {
  std::size_t type_to_edge, edge_to_type, edges, out_entries, in_entries, nodes;
  bool operator==(const EdgeRecords&) const = default;
};

EdgeRecords edge_records(const Graph& graph) {
  EdgeRecords records{peer(graph).type_to_edge_index().size(),
                      peer(graph).edge_to_type_index().size(),
                      peer(graph).edge_index().size(),
                      0,
                      0,
                      peer(graph).node_index().size()};
  peer(graph).start_to_edge_index().for_each(
      [&](const Uid&, const EdgeRow& row) { records.out_entries += row->size(); });
  peer(graph).end_to_edge_index().for_each([&](const Uid&, const EdgeRow& row) { records.in_entries += row->size(); });
  return records;
}

TEST_F(Store, AddEdgeWithoutOneOfItsNodesWritesNothingOfTheEdge) {
  struct Case {
    const char* present;  // the one side that is a node
    const char* error;
  };
  const Case cases[] = {
      {"A", "Index Corruption: 'end_to_edge_index not initialized for some node already in the graph' (add edge)"},
      {"B", "Index Corruption: 'start_to_edge_index not initialized for some node already in the graph' (add edge)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.present);
    Graph fresh;
    peer(fresh).add_node(var(c.present), std::nullopt, PropertyMap(), created).value();
    // Another edge already in place, whose rows the failed call must not touch.
    peer(fresh).add_node(arrow(C, C), basic("loop", arrow(C, C)), PropertyMap(), created).value();
    const EdgeRecords before = edge_records(fresh);
    const auto result = peer(fresh).add_edge(basic("f", arrow(A, B)), PropertyMap(), created);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(edge_records(fresh), before);
    const EdgeUid edge{peer(fresh).register_type(*A), peer(fresh).register_type(*B)};
    EXPECT_FALSE(peer(fresh).edge_to_type_index().contains(edge));
    EXPECT_FALSE(peer(fresh).type_to_edge_index().contains(peer(fresh).register_type(*arrow(A, B))));
    // The term itself is registered, as before any row is looked at.
    EXPECT_TRUE(peer(fresh).term_index().contains(peer(fresh).register_type(*arrow(A, B))));
    // Once the missing node exists the same edge is recorded whole.
    peer(fresh).add_node(var(c.present[0] == 'A' ? "B" : "A"), std::nullopt, PropertyMap(), created).value();
    ASSERT_TRUE(peer(fresh).add_edge(basic("f", arrow(A, B)), PropertyMap(), created));
    EXPECT_EQ(fresh.edge_to_string(edge).value(), "Edge((A -> B):f {})");
    EXPECT_TRUE(peer(fresh).end_to_edge_index().get(edge.end).value()->contains(edge));
  }
}

TEST_F(Store, AddingAnExistingEdgeReplacesItsProperties) {
  node(arrow(A, B), basic("f", arrow(A, B)));
  created = make_created_flag();
  ASSERT_TRUE(peer(graph).add_edge(basic("f", arrow(A, B)), props({{"w", 3}}), created));
  EXPECT_FALSE(*created);
  EXPECT_EQ(graph.edge_to_string({uid_of(A), uid_of(B)}).value(), "Edge((A -> B):f {w: 3})");
}

TEST_F(Store, ARowMissingDuringPropagationIsCorruption) {
  node(arrow(A, B), basic("f", arrow(A, B)));
  peer(graph).start_to_edge_index().remove(uid_of(B));
  node(arrow(B, C), std::nullopt);
  const auto result = peer(graph).add_node(A, basic("a", A), PropertyMap(), created);
  ASSERT_FALSE(result);
  // B takes its term one step below A's insertion, then finds no row.
  EXPECT_EQ(result.error().to_string(),
            "Index Corruption: 'node exists without row in the StartToEdgeIndex' (graph - add node)\n"
            " \u2192 graph - add node [src\\graph\\base:205]");
}

TEST_F(Store, ConcurrentInsertionOfOneNodeCreatesItOnce) {
  constexpr int kThreads = 16;
  std::vector<CreatedFlag> flags;
  for (int i = 0; i < kThreads; ++i) flags.push_back(make_created_flag());
  ASSERT_TRUE(parallel_for_each(kThreads, [&](std::size_t i) -> Status {
    auto uid = peer(graph).add_node(A, basic("a", A), props({{"i", static_cast<std::int64_t>(i)}}), flags[i]);
    if (!uid) return std::unexpected(std::move(uid.error()));
    return {};
  }));
  int created_count = 0;
  for (const auto& flag : flags) created_count += *flag ? 1 : 0;
  EXPECT_EQ(created_count, 1);
  EXPECT_EQ(peer(graph).node_index().size(), 1u);
  EXPECT_EQ(peer(graph).start_to_edge_index().size(), 1u);
}

// ---- removal ---------------------------------------------------------------

TEST_F(Store, RemovingAbsentElementsChangesNothing) {
  node(A);
  EXPECT_EQ(graph.remove_edge({uid_of(A), uid_of(B)}).value(), std::nullopt);
  EXPECT_EQ(graph.remove_node(uid_of(B)).value(), std::nullopt);
  EXPECT_EQ(peer(graph).node_index().size(), 1u);
}

TEST_F(Store, RemovingANodeRemovesEveryEdgeAtItOnce) {
  node(arrow(A, B), basic("f", arrow(A, B)));
  node(arrow(A, C), basic("g", arrow(A, C)));
  node(arrow(C, A), basic("h", arrow(C, A)));
  node(arrow(A, A), basic("loop", arrow(A, A)));
  const Uid a = uid_of(A);
  EXPECT_EQ(graph.remove_node(a).value(), a);
  EXPECT_EQ(peer(graph).edge_index().size(), 0u);
  EXPECT_EQ(peer(graph).edge_to_type_index().size(), 0u);
  EXPECT_EQ(peer(graph).type_to_edge_index().size(), 0u);
  EXPECT_FALSE(peer(graph).start_to_edge_index().contains(a));
  EXPECT_FALSE(peer(graph).end_to_edge_index().contains(a));
  EXPECT_TRUE(peer(graph).start_to_edge_index().get(uid_of(C)).value()->empty());
  // Terms stay: the arrow nodes still print theirs.
  EXPECT_EQ(text_of_node(arrow(A, B)), "Node((A -> B):f {})");
}

TEST_F(Store, ARemovedNodeComesBackWithItsTerm) {
  node(A, basic("a", A));
  ASSERT_TRUE(graph.remove_node(uid_of(A)));
  node(A);
  EXPECT_EQ(text_of_node(A), "Node(A:a {})");
}

TEST_F(Store, RemovingAnEdgeWhoseTypeEntryIsGoneIsCorruption) {
  node(arrow(A, B), basic("f", arrow(A, B)));
  peer(graph).type_to_edge_index().remove(uid_of(arrow(A, B)));
  const auto result = graph.remove_node(uid_of(A));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "Index Corruption: 'type_to_edge_index lacks a pair that is contained in the edge_to_type_index' "
            "(remove edge)\n \u2192 graph - remove node [src\\graph\\base:343]");
}

// ---- lookups and text forms -----------------------------------------------

TEST_F(Store, LookupFailures) {
  const Uid missing = uid_of(var("Missing"));
  peer(graph).type_index().remove(missing);
  node(arrow(A, B), basic("f", arrow(A, B)));
  const Uid ab = uid_of(arrow(A, B));
  struct Case {
    std::string name;
    Status result;
    std::string text;
  };
  auto status = [](auto result) -> Status {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  };
  const std::string hex = missing.to_hex();
  const std::vector<Case> cases = {
      {"type_from_uid", status(peer(graph).type_from_uid(missing)),
       "Type with Uid: '" + hex + "' not found (type from uid)"},
      {"term_from_uid", status(peer(graph).term_from_uid(missing)),
       "Term with Uid: '" + hex + "' not found (term from uid)"},
      {"type_as_var", status(graph.type_as_var(missing)), "Type with Uid: '" + hex + "' not found (type as var)"},
      {"type_as_arrow", status(graph.type_as_arrow(missing)), "Type with Uid: '" + hex + "' not found (type as arrow)"},
      {"get_edge_type", status(graph.get_edge_type({missing, missing})),
       "Edge with Uid: '(" + hex + ", " + hex + ")' not found (graph - get edge type)"},
      {"node_properties", status(graph.get_node_properties(missing)),
       "Node with Uid: '" + hex + "' not found (node properties)"},
      {"edge_properties", status(graph.get_edge_properties({missing, missing})),
       "Edge with Uid: '(" + hex + ", " + hex + ")' not found (edge properties)"},
      {"node_to_string", status(graph.node_to_string(missing)),
       "Node with Uid: '" + hex + "' not found (node to string)"},
      {"edge_to_string", status(graph.edge_to_string({missing, missing})),
       "Edge with Uid: '(" + hex + ", " + hex + ")' not found (edge to string)"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().to_string(), c.text) << c.name;
  }
  EXPECT_EQ(graph.type_as_var(ab).value(), std::nullopt);
  EXPECT_EQ(graph.type_as_arrow(uid_of(A)).value(), std::nullopt);
  EXPECT_EQ(graph.type_as_var(uid_of(A)).value(), "A");
}

TEST_F(Store, ABrokenSideOfAnArrowIsOneCorruptionWithoutContextTexts) {
  const TypePtr deep = arrow(A, arrow(B, arrow(C, var("D"))));
  const Uid uid = uid_of(deep);
  peer(graph).type_index().remove(uid_of(var("D")));
  const auto result = peer(graph).type_from_uid(uid);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "Index Corruption: 'type repr points to a uid that does not belong to the index!' (type from uid)");
  // The text walks down and names each level it passed.
  const auto text = graph.type_to_string(uid);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().contexts(), (std::vector<std::string>{"graph - type to string [src\\graph\\base:772]",
                                                               "graph - type to string [src\\graph\\base:772]",
                                                               "graph - type to string [src\\graph\\base:772]"}));
}

// An edge's term is rebuilt from the index the first time it is looked up;
// its type is mostly an arrow between two variables.
TEST_F(Store, AnEdgeTermRebuiltFromTheIndex) {
  const std::string broken =
      "Index Corruption: 'type repr points to a uid that does not belong to the index!' (type from uid)";
  const struct {
    const char* name;
    TypePtr type;
    std::vector<TypePtr> removed;
    const char* text;  // the term's text; null when the lookup fails
  } cases[] = {
      {"two variables", arrow(A, B), {}, "f"},
      {"one variable twice", arrow(A, A), {}, "f"},
      {"an arrow on the right", arrow(A, arrow(B, C)), {}, "f"},
      {"an arrow on the left", arrow(arrow(A, B), C), {}, "f"},
      {"left gone", arrow(A, B), {A}, nullptr},
      {"right gone", arrow(A, B), {B}, nullptr},
      {"both gone", arrow(A, B), {A, B}, nullptr},
      {"the one variable gone", arrow(A, A), {A}, nullptr},
  };
  for (const auto& c : cases) {
    Graph store;
    const Uid uid = peer(store).register_term(basic("f", c.type));
    for (const TypePtr& gone : c.removed) peer(store).type_index().remove(peer(store).register_type(*gone));
    for (int lookup = 0; lookup < 2; ++lookup) {
      const auto term = peer(store).term_box_from_uid(uid);
      const auto type = peer(store).type_from_uid(uid);
      if (c.text == nullptr) {
        ASSERT_FALSE(term) << c.name;
        EXPECT_EQ(term.error().to_string(), broken) << c.name;
        ASSERT_FALSE(type) << c.name;
        EXPECT_EQ(type.error().to_string(), broken) << c.name;
        continue;
      }
      ASSERT_TRUE(term) << c.name;
      EXPECT_EQ((*term)->to_string(), c.text) << c.name;
      EXPECT_EQ((*term)->type()->to_string(), c.type->to_string()) << c.name;
      EXPECT_EQ(*(*term)->type(), *c.type) << c.name;
      ASSERT_TRUE(type) << c.name;
      EXPECT_EQ(**type, *c.type) << c.name;
      // A variable met twice is one box.
      if (const auto* arrow_type = (*type)->as_arrow();
          arrow_type != nullptr && *arrow_type->left == *arrow_type->right) {
        EXPECT_EQ(arrow_type->left, arrow_type->right) << c.name;
      }
    }
  }
}

TEST_F(Store, ATermWithoutItsTypeIsCorruption) {
  node(A, basic("a", A));
  const Uid a = uid_of(A);
  peer(graph).type_index().remove(a);
  EXPECT_EQ(peer(graph).term_from_uid(peer(graph).register_type(*B)).error().current_error().index(),
            GraphError(errors::TermNotFound{}).index());
  peer(graph).type_index().remove(uid_of(B));
  const auto result = peer(graph).term_from_uid(a);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "Index Corruption: 'Found a term in the TermIndex without its corresponding type in the TypeIndex' (term "
            "from uid)");
}

TEST_F(Store, NodeAndEdgeTexts) {
  node(arrow(A, B), std::nullopt);
  EXPECT_EQ(text_of_node(arrow(A, B)), "Node((A -> B): {})");
  node(arrow(B, C), basic("g", arrow(B, C)));
  const EdgeUid edge{uid_of(B), uid_of(C)};
  // An edge whose term is gone does not print.
  peer(graph).term_index().remove(uid_of(arrow(B, C)));
  const auto text = graph.edge_to_string(edge);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "Term with Uid: '" + uid_of(arrow(B, C)).to_hex() +
                                          "' not found (term to string)\n \u2192 graph - edge to string "
                                          "[src\\graph\\base:841]");
  // The properties handle is the stored map itself.
  (void)graph.get_node_properties(uid_of(B)).value().insert("seen", PropertyValue::boolean(true));
  EXPECT_EQ(text_of_node(B), "Node(B: {seen: true})");
}

TEST_F(Store, ATermCycleInTheIndexIsReportedNotFollowed) {
  node(A);
  const Uid a = uid_of(A);
  peer(graph).term_index().insert(uid_of(arrow(A, A)), TermRepr{TermRepr::Basic{"f"}});
  peer(graph).term_index().insert(a, TermRepr{TermRepr::Application{uid_of(arrow(A, A)), a}});
  const auto term = peer(graph).term_from_uid(a);
  ASSERT_FALSE(term);
  EXPECT_TRUE(term.error().current_error().is<errors::IndexCorruption>());
  EXPECT_FALSE(graph.term_to_string(a));
  EXPECT_EQ(text_of_node(A), "Node(A: {})");
}

// Terms grow one level per edge of a chain; walking them must not recurse.
TEST_F(Store, DeepStoredTerms) {
  // A fresh type per level (each two boxes deep over the one below), so every
  // level keeps its own entry: the stored term is as deep as the loop.
  constexpr int kLevels = 100'000;
  TypePtr level = A;
  Term term = basic("x", A);
  for (int i = 0; i < kLevels; ++i) {
    TypePtr next = arrow(level, A);
    term = apply(basic("h", arrow(level, next)), term);
    level = next;
  }
  const Uid uid = peer(graph).register_term(term);
  const auto text = graph.term_to_string(uid);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, term.to_string());
  const auto rebuilt = peer(graph).term_from_uid(uid);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->to_string(), *text);
  EXPECT_EQ(graph.type_to_string(uid).value(), level->to_string());
  node(level);
  EXPECT_EQ(graph.node_to_string(uid).value().size(), text->size() + level->to_string().size() + 10);
}

TEST_F(Store, PropagationAlongALongChain) {
  constexpr int kLength = 20'000;
  std::vector<TypePtr> types;
  for (int i = 0; i <= kLength; ++i) types.push_back(var("N" + std::to_string(i)));
  for (int i = 0; i < kLength; ++i) {
    node(arrow(types[i], types[i + 1]), basic("e" + std::to_string(i), arrow(types[i], types[i + 1])));
  }
  node(types[0], basic("start", types[0]));
  const auto last = peer(graph).term_from_uid(uid_of(types[kLength]));
  ASSERT_TRUE(last);
  std::string expected;
  for (int i = kLength - 1; i >= 0; --i) expected += "(e" + std::to_string(i) + " ";
  expected += "start" + std::string(kLength, ')');
  EXPECT_EQ(last->to_string(), expected);
  EXPECT_EQ(graph.term_to_string(uid_of(types[kLength])).value(), expected);
  // Each node's term shares the box of the one before: n boxes, not n^2.
  for (int i = 1; i <= kLength; ++i) {
    const TermPtr here = peer(graph).term_box_from_uid(uid_of(types[i])).value();
    const TermPtr before = peer(graph).term_box_from_uid(uid_of(types[i - 1])).value();
    ASSERT_EQ(here->as_application()->argument, before) << i;
  }
}

// The spread down a chain in a large store is read ahead of itself; what
// lies ahead (a fork, a cycle, a node that has a term, a missing row)
// changes nothing of what it writes or reports.
TEST_F(Store, PropagationDownAChainWhateverLiesAhead) {
  auto n = [](int i) { return var("N" + std::to_string(i)); };
  // Edge k of a case is named ek; `path` lists edge indices from the start.
  auto through = [](std::vector<int> path, const std::string& base) {
    std::string text = base;
    for (int k : path) text = "(e" + std::to_string(k) + " " + text + ")";
    return text;
  };
  auto upto = [](int count) {
    std::vector<int> path;
    for (int k = 0; k < count; ++k) path.push_back(k);
    return path;
  };
  auto straight = [](int length) {
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i < length; ++i) edges.emplace_back(i, i + 1);
    return edges;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> edges;
    std::vector<std::pair<int, std::string>> expected;  // node, its term
    int had_term = -1;                                  // given `old` first
    int missing_row = -1;
    std::size_t error_steps = 0;  // add-node contexts of the corruption
  };
  auto forked = straight(6);
  forked.insert(forked.end(), {{6, 7}, {6, 8}, {8, 9}});
  auto cycle = straight(8);
  cycle.emplace_back(8, 3);
  const std::vector<Case> cases = {
      {"straight", straight(12), {{12, through(upto(12), "s")}, {5, through(upto(5), "s")}}},
      {"fork", forked, {{7, through({0, 1, 2, 3, 4, 5, 6}, "s")}, {9, through({0, 1, 2, 3, 4, 5, 7, 8}, "s")}}},
      {"cycle", cycle, {{8, through(upto(8), "s")}, {3, through(upto(3), "s")}}},
      {"term ahead", straight(10), {{4, through(upto(4), "s")}, {10, through({5, 6, 7, 8, 9}, "old")}}, 5},
      {"missing row", straight(10), {{6, through(upto(6), "s")}, {7, ""}}, -1, 6, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph store;
    // Large enough a store for the spread to read ahead.
    for (int i = 0; i < (1 << 13); ++i) peer(store).register_type(*var("F" + std::to_string(i)));
    auto add = [&](const TypePtr& type, std::optional<Term> term) {
      return peer(store).add_node(type, std::move(term), PropertyMap(), created);
    };
    for (std::size_t k = 0; k < c.edges.size(); ++k) {
      const TypePtr type = arrow(n(c.edges[k].first), n(c.edges[k].second));
      ASSERT_TRUE(add(type, basic("e" + std::to_string(k), type)));
    }
    if (c.had_term >= 0) {
      ASSERT_TRUE(add(n(c.had_term), basic("old", n(c.had_term))));
    }
    if (c.missing_row >= 0) peer(store).start_to_edge_index().remove(peer(store).register_type(*n(c.missing_row)));
    const auto started = add(n(0), basic("s", n(0)));
    if (c.missing_row >= 0) {
      ASSERT_FALSE(started);
      std::string error = "Index Corruption: 'node exists without row in the StartToEdgeIndex' (graph - add node)";
      for (std::size_t i = 0; i < c.error_steps; ++i) error += "\n \u2192 graph - add node [src\\graph\\base:205]";
      EXPECT_EQ(started.error().to_string(), error);
    } else {
      ASSERT_TRUE(started);
    }
    for (const auto& [node, term] : c.expected) {
      const std::string type = "N" + std::to_string(node);
      EXPECT_EQ(store.node_to_string(peer(store).register_type(*n(node))).value(), "Node(" + type + ":" + term + " {})")
          << type;
    }
  }
}

// Side nodes and the edges of derived arrow-typed terms are made one per
// level of an arrow type; types deepen over many queries, so neither may
// nest C calls per level.
class DeepArrows : public Store {
 protected:
  static constexpr int kDepth = 100'000;
  // A -> (A -> ... (A -> B)): `kDepth` arrows.
  TypePtr deep_type() const {
    TypePtr type = B;
    for (int i = 0; i < kDepth; ++i) type = arrow(A, type);
    return type;
  }
};

TEST_F(DeepArrows, EveryLevelGetsItsSideNodeAndEdge) {
  Graph store({Constant::make("f", TypeSchema::make("(a: *) -> (b: *)").value())});
  const TypePtr type = deep_type();
  ASSERT_TRUE(peer(store).add_node(type, basic("f", type), PropertyMap(), created));
  EXPECT_EQ(peer(store).node_index().size(), static_cast<std::size_t>(kDepth) + 2);
  EXPECT_EQ(peer(store).edge_index().size(), static_cast<std::size_t>(kDepth));
  EXPECT_EQ(store.edge_to_string({peer(store).register_type(*A), peer(store).register_type(*B)}).value(),
            "Edge((A -> B):f {})");
}

TEST_F(DeepArrows, SchemasAndInferenceReadDeepTypesWithoutRecursion) {
  Graph store({Constant::make("f", TypeSchema::make("(a: *) -> (b: *)").value())});
  const TypePtr type = deep_type();
  const Uid uid = peer(store).register_type(*type);
  // Inference matches the pattern's two levels and takes the type as it is.
  const auto inferred = peer(store).infer_term(uid);
  ASSERT_TRUE(inferred);
  ASSERT_TRUE(inferred->has_value());
  EXPECT_EQ((*inferred)->as_basic()->name, "f");
  EXPECT_TRUE(types_equal((*inferred)->type(), type));
  // A name bound to the deep type instantiates to it, inside a new arrow.
  const auto scope = Match::make();
  ASSERT_TRUE(scope->insert("x", MatchElement::type(uid)));
  const auto instantiated = peer(store).type_schema_to_type(TypeSchema::make("x -> C").value(), scope);
  ASSERT_TRUE(instantiated);
  EXPECT_EQ(peer(store).register_type(**instantiated), peer(store).register_type(*arrow(type, C)));
  // A term variable bound to a term of the deep type rebuilds it.
  peer(store).register_term(basic("k", type));
  const auto terms = Match::make();
  ASSERT_TRUE(terms->insert("t", MatchElement::term(uid)));
  const auto term = peer(store).term_schema_to_term(TermSchema::make("t").value(), terms);
  ASSERT_TRUE(term);
  EXPECT_TRUE(types_equal(term->type(), type));
}

TEST_F(DeepArrows, AFailureAtTheBottomComesUpUnchanged) {
  // f fits every level but the last, whose only constant has a bad name.
  Graph store({Constant::make("f", TypeSchema::make("A -> ((c: *) -> (d: *))").value()),
               Constant::make("bad-name", TypeSchema::make("A -> B").value())});
  const TypePtr type = deep_type();
  const auto result = peer(store).add_node(type, basic("f", type), PropertyMap(), created);
  ASSERT_FALSE(result);
  ErrorReport expected = BasicTerm::make("bad-name", arrow(A, B)).error();
  expected.attach("graph - infer term [src\\graph\\base:964]");
  EXPECT_EQ(result.error().to_string(), expected.to_string());
  // No node above the failing level was made; A was, as the first side.
  EXPECT_FALSE(peer(store).node_index().contains(peer(store).register_type(*type)));
  EXPECT_TRUE(peer(store).node_index().contains(peer(store).register_type(*A)));
}

TEST_F(DeepArrows, AnEdgeGivesEveryLevelBelowItsEndATerm) {
  // e: A -> R1 with R1 = A -> (... -> B): R1 takes (e a), which is an edge
  // from A to R2, which takes ((e a) a), and so on down to B.
  node(A, basic("a", A));
  const TypePtr r1 = deep_type();
  node(r1);
  const auto edge = peer(graph).add_edge(basic("e", arrow(A, r1)), PropertyMap(), created);
  ASSERT_TRUE(edge);
  // The edge made, not one of those its end's new term made below it.
  EXPECT_EQ(*edge, (EdgeUid{uid_of(A), uid_of(r1)}));
  std::string expected(kDepth + 1, '(');
  expected += "e a)";
  for (int i = 0; i < kDepth; ++i) expected += " a)";
  EXPECT_EQ(graph.term_to_string(uid_of(B)).value(), expected);
  EXPECT_EQ(peer(graph).term_from_uid(uid_of(B)).value().to_string(), expected);
  EXPECT_EQ(peer(graph).edge_index().size(), static_cast<std::size_t>(kDepth) + 1);
}

// ---- property updates and views -------------------------------------------

TEST_F(Store, OverwriteReplacesAndMergeInserts) {
  const Uid a = node(A, std::nullopt, props({{"a", 1}, {"b", 2}}));
  const Uid b = node(B, std::nullopt, props({{"a", 1}, {"b", 2}}));
  const PropertyMap update = props({{"b", 3}});
  ASSERT_TRUE(graph.set_node_properties(a, update, true));
  ASSERT_TRUE(graph.set_node_properties(b, update, false));
  EXPECT_EQ(text_of_node(A), "Node(A: {b: 3})");
  EXPECT_EQ(text_of_node(B), "Node(B: {a: 1, b: 3})");
  // The given map is copied, never shared with the element.
  (void)update.insert("late", PropertyValue::integer(9));
  (void)graph.get_node_properties(a).value().insert("own", PropertyValue::integer(1));
  EXPECT_EQ(update.to_string(), "{b: 3, late: 9}");
  // Passing an element's own map back leaves it as it is.
  ASSERT_TRUE(graph.set_node_properties(b, graph.get_node_properties(b).value(), false));
  EXPECT_EQ(text_of_node(B), "Node(B: {a: 1, b: 3})");
}

TEST_F(Store, UpdatesOfAbsentElementsFailAndInsertNothing) {
  const Uid a = uid_of(A);
  const auto node_result = peer(graph).set_node_properties_entry({a, PropertyMap()}, true);
  ASSERT_FALSE(node_result);
  EXPECT_EQ(node_result.error().to_string(), "Node with Uid: '" + a.to_hex() +
                                                 "' not found (graph - set node properties)\n \u2192 graph - set "
                                                 "node properties [src\\graph\\base:1095]");
  EXPECT_FALSE(peer(graph).node_index().contains(a));
  const auto edge_result = peer(graph).set_edge_properties_entry({{a, a}, PropertyMap()}, false);
  ASSERT_FALSE(edge_result);
  EXPECT_EQ(edge_result.error().contexts(),
            std::vector<std::string>{"graph - set node properties [src\\graph\\base:1131]"});
  EXPECT_TRUE(edge_result.error().current_error().is<errors::EdgeNotFound>());
}

TEST_F(Store, NodeFilters) {
  const Uid a = uid_of(A);
  const auto filter = Graph::parse_node_filter({a.to_hex(), a.to_hex()});
  ASSERT_TRUE(filter);
  EXPECT_EQ((*filter)->size(), 1u);
  EXPECT_EQ(Graph::parse_node_filter({}).value()->size(), 0u);
  const auto bad = Graph::parse_node_filter({a.to_hex(), "xyz"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().contexts(), std::vector<std::string>{"graph - subgraph [src\\graph\\base:1020]"});

  node(arrow(A, B), basic("f", arrow(A, B)));
  EXPECT_TRUE(graph.edges_in_filter(*filter).empty());
  (*filter)->insert(uid_of(B));
  (*filter)->insert(uid_of(C));
  EXPECT_EQ(graph.edges_in_filter(*filter), (std::vector<EdgeUid>{{a, uid_of(B)}}));
}

}  // namespace
}  // namespace quorvex
