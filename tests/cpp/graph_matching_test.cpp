// Node, edge and path matching on a small hand-built store.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "graph_test_peer.hpp"
#include "quorvex/graph/batch.hpp"
#include "quorvex/graph/graph.hpp"
#include "quorvex/patterns/parsing/property_literals.hpp"
#include "quorvex/patterns/path.hpp"
#include "quorvex/platform/fault.hpp"
#include "quorvex/platform/parallel.hpp"
#include "quorvex/platform/text.hpp"

namespace quorvex {

// Readable failure output: the first bytes of an identifier in hex.
static void PrintTo(const Uid& uid, std::ostream* out) { *out << uid.to_hex().substr(0, 8); }
static void PrintTo(const EdgeUid& edge, std::ostream* out) {
  *out << edge.start.to_hex().substr(0, 8) << "->" << edge.end.to_hex().substr(0, 8);
}

namespace {

constexpr const char* kAnyFault = "not yet implemented: any direction not supported yet";

TypePtr var(const std::string& name) { return make_type(Variable{name}); }

PropertyMap props(const std::string& text) { return parse_properties(text).value(); }

Uid bogus_uid() {
  Uid uid;
  uid.bytes.fill(0xAB);
  return uid;
}

NodePattern node_pattern(const std::string& text) {
  auto path = PathPattern::make(text);
  EXPECT_TRUE(path) << text << ": " << path.error().to_string();
  return path->nodes.at(0);
}

// `arrow` is an edge written between two nodes, such as "-[e]->".
EdgePattern edge_pattern(const std::string& arrow) {
  auto path = PathPattern::make("()" + arrow + "()");
  EXPECT_TRUE(path) << arrow << ": " << path.error().to_string();
  return path->edges.at(0);
}

PathPattern path_pattern(const std::string& text) {
  auto path = PathPattern::make(text);
  EXPECT_TRUE(path) << text << ": " << path.error().to_string();
  return *path;
}

std::vector<std::pair<std::uint64_t, MatchRow>> rows_of(const MatchRows& rows) {
  std::vector<std::pair<std::uint64_t, MatchRow>> out;
  rows.for_each([&](std::uint64_t id, const MatchRow& row) { out.emplace_back(id, row); });
  return out;
}

std::shared_ptr<MatchRows> one_row(const Uid& prev_uid, std::shared_ptr<Match> scope) {
  auto rows = std::make_shared<MatchRows>();
  rows->insert(0, MatchRow{prev_uid, std::move(scope)});
  return rows;
}

NodeFilter filter_of(std::initializer_list<Uid> uids) {
  NodeFilter filter = make_node_filter();
  for (const Uid& uid : uids) filter->insert(uid);
  return filter;
}

// The error, its fields (through its message) and the context texts attached
// to it, oldest first. With `tail_only`, only the newest texts are compared.
void expect_error(const ErrorReport& report, const GraphError& expected, const std::vector<std::string>& contexts,
                  bool tail_only = false) {
  EXPECT_EQ(report.current_error().index(), expected.index()) << report.to_string();
  EXPECT_EQ(report.current_error().to_string(), expected.to_string());
  if (!tail_only) {
    EXPECT_EQ(report.contexts(), contexts) << report.to_string();
    return;
  }
  ASSERT_GE(report.contexts().size(), contexts.size()) << report.to_string();
  const std::vector<std::string> tail(report.contexts().end() - static_cast<std::ptrdiff_t>(contexts.size()),
                                      report.contexts().end());
  EXPECT_EQ(tail, contexts) << report.to_string();
}

std::optional<Uid> bound_node(const Match& scope, const std::string& name) {
  const auto element = scope.get(name);
  if (!element) return std::nullopt;
  auto uid = element->as_node(name);
  if (!uid) return std::nullopt;
  return *uid;
}

std::optional<EdgeUid> bound_edge(const Match& scope, const std::string& name) {
  const auto element = scope.get(name);
  if (!element) return std::nullopt;
  auto uid = element->as_edge(name);
  if (!uid) return std::nullopt;
  return *uid;
}

// The store:
//   x: A (term a) {name: 'x', n: 1}      x -f-> y   {w: 1}
//   y: B (term b) {name: 'y'}            y -g-> z   {w: 2, extra: true}
//   z: C (term c) {name: 'z', n: 1}      z -k-> w   {}
//   w: D (no term) {}                    s -h-> s   {}
//   s: S (term s0) {}
// built by direct index inserts, so that w stays without a term.
class GraphMatching : public ::testing::Test {
 protected:
  void SetUp() override {
    x = add_node("A", "a", props("{name: 'x', n: 1}"));
    y = add_node("B", "b", props("{name: 'y'}"));
    z = add_node("C", "c", props("{name: 'z', n: 1}"));
    w = add_node("D", std::nullopt, props("{}"));
    s = add_node("S", "s0", props("{}"));
    xy = add_edge("f", "A", "B", props("{w: 1}"));
    yz = add_edge("g", "B", "C", props("{w: 2, extra: true}"));
    zw = add_edge("k", "C", "D", props("{}"));
    ss = add_edge("h", "S", "S", props("{}"));
  }

  Uid add_node(const std::string& type, const std::optional<std::string>& term, const PropertyMap& properties) {
    const TypePtr node_type = var(type);
    const Uid uid =
        term ? peer(graph).register_term(Term(BasicTerm{*term, node_type})) : peer(graph).register_type(*node_type);
    peer(graph).node_index().insert(uid, properties);
    peer(graph).start_to_edge_index().insert(uid, peer(graph).make_edge_row());
    peer(graph).end_to_edge_index().insert(uid, peer(graph).make_edge_row());
    return uid;
  }

  EdgeUid add_edge(const std::string& term, const std::string& from, const std::string& to,
                   const PropertyMap& properties) {
    const Uid type = peer(graph).register_term(Term(BasicTerm{term, make_arrow(var(from), var(to))}));
    const EdgeUid edge{peer(graph).register_type(*var(from)), peer(graph).register_type(*var(to))};
    peer(graph).edge_index().insert(edge, properties);
    peer(graph).edge_to_type_index().insert(edge, type);
    peer(graph).type_to_edge_index().insert(type, edge);
    (*peer(graph).start_to_edge_index().get(edge.start))->insert(edge);
    (*peer(graph).end_to_edge_index().get(edge.end))->insert(edge);
    return edge;
  }

  Uid type_uid(const TypePtr& type) { return peer(graph).register_type(*type); }

  // The nodes the node matcher binds to `n`, checking the shape of every row:
  // prev_uid is the bound node, each row has a scope of its own below the
  // input scope, and the input scope stays unchanged.
  std::multiset<Uid> matched_nodes(const std::string& text, const NodeFilter& filter = nullptr) {
    const auto root = Match::make();
    auto result = peer(graph).match_node_pattern(node_pattern(text), *one_row(Uid{}, root), filter);
    EXPECT_TRUE(result) << text << ": " << result.error().to_string();
    if (!result) return {};
    std::multiset<Uid> nodes;
    std::set<const Match*> scopes;
    for (const auto& [id, row] : rows_of(**result)) {
      nodes.insert(row.prev_uid);
      EXPECT_NE(row.match, root) << text;
      EXPECT_TRUE(scopes.insert(row.match.get()).second) << text << ": rows share a scope";
      const auto n = bound_node(*row.match, "n");
      if (node_pattern(text).variable) {
        EXPECT_EQ(n, row.prev_uid) << text;
      }
    }
    EXPECT_FALSE(root->contains("n")) << text;
    return nodes;
  }

  Graph graph;
  Uid x, y, z, w, s;
  EdgeUid xy, yz, zw, ss;
};

// ---- node matching ---------------------------------------------------------

TEST_F(GraphMatching, NodeSearchRoadsFindTheFittingNodes) {
  const std::multiset<Uid> all{x, y, z, w, s};
  const std::multiset<Uid> with_terms{x, y, z, s};
  const std::vector<std::pair<std::string, std::multiset<Uid>>> cases = {
      {"(n)", all},
      {"()", all},
      {"(:A)", {x}},
      {"(n:A)", {x}},
      {"(n:Q)", {}},
      // Arrow types fit the wildcard too; only the nodes among them count.
      {"(n:*)", all},
      {"(n:* -> *)", {}},
      // The term road: edge terms are stored under arrow types, not nodes.
      {"(n::*)", with_terms},
      {"(n::t)", with_terms},
      // A node without a term does not fit on the type road, and is no error.
      {"(n:*:*)", with_terms},
      {"(n:D:*)", {}},
      {"(n {n: 1})", {x, z}},
      {"(n:* {n: 1})", {x, z}},
      {"(n::* {n: 1})", {x, z}},
      {"(n:*:* {name: 'y'})", {y}},
      {"(n {})", all},
      {"(n {n: 2})", {}},
      {"(n {n: 1.0})", {}},
      {"(n {name: 'x', n: 1, more: 1})", {}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(matched_nodes(text), expected);
  }
}

// The walk over every node screens nodes by a copy of their maps' digests
// that the store keeps apart from the maps: every road that writes a node's
// map must leave the node findable by what it wrote.
TEST_F(GraphMatching, EveryWriteOfANodeMapIsFoundByTheWalkOverEveryNode) {
  const auto fresh = [&](const std::string& type, PropertyMap properties) {
    return peer(graph).add_node(var(type), std::nullopt, std::move(properties), make_created_flag()).value();
  };
  const auto tag = [](int value) { return props(cat("{tag: ", value, "}")); };
  // Enough nodes for a batch merge to go shard by shard, half of them with
  // maps of their own and half bare (which take the one-by-one road).
  std::vector<Uid> many;
  for (int i = 0; i < 80; ++i) {
    many.push_back(fresh(cat("M", i), i % 2 == 0 ? props("{own: 1}") : PropertyMap::bare_handle()));
  }
  const Uid bare = fresh("Bare", PropertyMap::bare_handle());
  const Uid handed_bare = fresh("HandedBare", PropertyMap::bare_handle());

  const struct Case {
    const char* road;
    int tag;
    std::function<void()> write;
    std::multiset<Uid> found;
  } cases[] = {
      {"stored by the store", 1, [&] { (void)fresh("Made", tag(1)); }, {type_uid(var("Made"))}},
      {"merged into a map of its own", 2, [&] { ASSERT_TRUE(graph.set_node_properties(x, tag(2), false)); }, {x}},
      {"merged into a bare map", 3, [&] { ASSERT_TRUE(graph.set_node_properties(bare, tag(3), false)); }, {bare}},
      {"overwritten", 4, [&] { ASSERT_TRUE(graph.set_node_properties(y, tag(4), true)); }, {y}},
      {"batch merge", 5,
       [&] {
         NodePropertyUpdates updates;
         for (const Uid& uid : many) ASSERT_TRUE(updates.put(uid, tag(5)));
         ASSERT_TRUE(graph.set_node_properties(updates, false));
       },
       std::multiset<Uid>(many.begin(), many.end())},
      {"merged by a SET",
       6,
       [&] { ASSERT_TRUE(graph.merge_node_properties(std::vector<Uid>{z}, tag(6).entries(), "set")); },
       {z}},
      {"written through a handle",
       7,
       [&] { ASSERT_TRUE(graph.get_node_properties(s).value().insert("tag", PropertyValue::integer(7))); },
       {s}},
      {"written through a handle of a bare map",
       8,
       [&] { ASSERT_TRUE(graph.get_node_properties(handed_bare).value().insert("tag", PropertyValue::integer(8))); },
       {handed_bare}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string text = cat("(n {tag: ", c.tag, "})");
    EXPECT_TRUE(matched_nodes(text).empty());
    c.write();
    EXPECT_EQ(matched_nodes(text), c.found);
  }
}

// Merges into maps run under their shard's read lock, beside walks: a walk
// finds every merge that was done before it started.
TEST_F(GraphMatching, AWalkFindsEveryMergeDoneBeforeItStarted) {
  constexpr int kNodes = 400;
  std::vector<Uid> nodes;
  for (int i = 0; i < kNodes; ++i) {
    PropertyMap properties = i % 2 == 0 ? props("{own: 1}") : PropertyMap::bare_handle();
    nodes.push_back(
        peer(graph).add_node(var(cat("R", i)), std::nullopt, std::move(properties), make_created_flag()).value());
  }
  std::atomic<int> merged{0};
  std::thread writer([&] {
    for (int i = 0; i < kNodes; ++i) {
      EXPECT_TRUE(graph.set_node_properties(nodes[static_cast<std::size_t>(i)], props("{tag: 1}"), false));
      merged.store(i + 1, std::memory_order_release);
    }
  });
  for (bool last = false; !last;) {
    const int done = merged.load(std::memory_order_acquire);
    last = done == kNodes;
    const std::multiset<Uid> found = matched_nodes("(n {tag: 1})");
    const auto missing =
        std::count_if(nodes.begin(), nodes.begin() + done, [&](const Uid& uid) { return found.count(uid) != 1; });
    if (missing != 0) {
      ADD_FAILURE() << missing << " of the first " << done << " merged nodes not found";
      break;
    }
  }
  writer.join();
}

TEST_F(GraphMatching, NodeSearchOnAViewTestsOnlyTheFilter) {
  const Uid arrow_ab = type_uid(make_arrow(var("A"), var("B")));
  const NodeFilter filter = filter_of({x, z, bogus_uid()});
  const std::vector<std::tuple<std::string, NodeFilter, std::multiset<Uid>>> cases = {
      // Every filter member is a candidate, node or not.
      {"(n)", filter, {x, z, bogus_uid()}},
      {"(n:*)", filter, {x, z}},
      {"(n:A)", filter, {x}},
      {"(n::*)", filter, {x, z}},
      {"(n:* {n: 1})", filter, {x, z}},
      // A type in the filter yields a row whether or not it is a node.
      {"(n:*)", filter_of({x, arrow_ab}), {x, arrow_ab}},
      {"(n:*:*)", filter_of({x, arrow_ab}), {x, arrow_ab}},
      {"(n)", make_node_filter(), {}},
  };
  for (const auto& [text, view, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(matched_nodes(text, view), expected);
  }

  auto result = peer(graph).match_node_pattern(node_pattern("(n {n: 1})"), *MatchRows::root(), filter);
  ASSERT_FALSE(result);
  expect_error(result.error(), errors::NodeNotFound{bogus_uid(), "check node matches properties"},
               {R"(graph - match node pattern [src\graph\matches\node:266])"});
}

// Nodes whose types are arrows, among the arrow types of edges: the type road
// finds exactly the nodes that fit, with or without a view, and a pattern
// whose check fails on some type fails even when only edge types reach it.
TEST_F(GraphMatching, ArrowTypedNodesAmongEdgeTypes) {
  const TypePtr ab = make_arrow(var("A"), var("B"));
  const TypePtr aa = make_arrow(var("A"), var("A"));
  const Uid node_ab = type_uid(ab);
  const Uid node_aa = type_uid(aa);
  peer(graph).node_index().insert(node_ab, props("{n: 1}"));
  peer(graph).node_index().insert(node_aa, props("{n: 2}"));
  const Uid arrow_bc = type_uid(make_arrow(var("B"), var("C")));
  const std::vector<std::tuple<std::string, NodeFilter, std::multiset<Uid>>> cases = {
      {"(n:(X: *) -> (Y: *))", nullptr, {node_ab, node_aa}},
      {"(n:(X: *) -> X)", nullptr, {node_aa}},
      {"(n:A -> B)", nullptr, {node_ab}},
      {"(n:(X: *) -> * {n: 2})", nullptr, {node_aa}},
      // x has the properties but no arrow type; node_aa the type but not them.
      {"(n:(X: *) -> * {n: 1})", nullptr, {node_ab}},
      {"(n:* -> * {n: 3})", nullptr, {}},
      {"(n:(X: A) -> (Y: *))", filter_of({node_aa, arrow_bc, x}), {node_aa}},
      {"(n:(X: *) -> (Y: *))", filter_of({node_ab, arrow_bc, bogus_uid()}), {node_ab, arrow_bc}},
  };
  for (const auto& [text, view, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(matched_nodes(text, view), expected);
  }

  // A bound type name is read as that type.
  const auto root = Match::make();
  ASSERT_TRUE(root->insert("T", MatchElement::type(y)));
  auto bound = peer(graph).match_node_pattern(node_pattern("(n:(X: *) -> T)"), *one_row(Uid{}, root), nullptr);
  ASSERT_TRUE(bound) << bound.error().to_string();
  ASSERT_EQ(rows_of(**bound).size(), 1U);
  EXPECT_EQ(rows_of(**bound).front().second.prev_uid, node_ab);

  // Two captures of one name fail on every arrow type, nodes or not, and on
  // a view whose only arrow is no node.
  for (const NodeFilter& view : {NodeFilter{}, filter_of({x, arrow_bc})}) {
    auto twice = peer(graph).match_node_pattern(node_pattern("(n:(T: *) -> (T: *))"), *MatchRows::root(), view);
    ASSERT_FALSE(twice);
    expect_error(twice.error(), errors::VariableAlreadyExists{"T", R"(match insert [src\matches:167])"},
                 {R"(graph - match node pattern [src\graph\matches\node:102])"}, true);
  }
}

// A store of many nodes, half of them of arrow types, so that every shard's
// walk holds arrow-typed nodes back a block at a time and ends with a part
// of a block. Each arrow node is (L<i> -> R<i % 7>), L<i> being a node too.
struct ArrowStore {
  Graph graph;
  std::vector<Uid> arrow_nodes;  // in the order the store walks its nodes
  std::map<Uid, std::pair<Uid, Uid>> sides;

  explicit ArrowStore(int count) {
    for (int i = 0; i < count; ++i) {
      const TypePtr left = var("L" + std::to_string(i));
      const TypePtr arrow = make_arrow(left, var("R" + std::to_string(i % 7)));
      const Uid left_uid = peer(graph).register_type(*left);
      const Uid arrow_uid = peer(graph).register_type(*arrow);
      sides[arrow_uid] = {left_uid, peer(graph).register_type(*var("R" + std::to_string(i % 7)))};
      peer(graph).node_index().insert(left_uid, PropertyMap());
      peer(graph).node_index().insert(arrow_uid, PropertyMap());
    }
    for (const Uid& uid : graph.node_uids()) {
      if (sides.contains(uid)) arrow_nodes.push_back(uid);
    }
  }
};

// The arrow-typed nodes are checked a block at a time, their sides asked
// for first: every one is found with its captures, in the walk's order on
// one thread, and a side missing from the index fails the match with the
// error of the first broken node in that order (any broken one on several
// threads), wherever it stands in its block or shard.
TEST(GraphMatchingArrows, HeldBackArrowNodesKeepRowsOrderAndFirstFailure) {
  constexpr int kCount = 3000;
  const NodePattern pattern = node_pattern("(n:(X: *) -> (Y: *))");
  {
    ArrowStore store(kCount);
    auto result = peer(store.graph).match_node_pattern(pattern, *MatchRows::root(), nullptr);
    ASSERT_TRUE(result) << result.error().to_string();
    std::vector<Uid> order;
    for (const auto& [id, row] : rows_of(**result)) {
      order.push_back(row.prev_uid);
      const auto sides = store.sides.find(row.prev_uid);
      ASSERT_NE(sides, store.sides.end());
      EXPECT_EQ(row.match->get("X"), MatchElement::type(sides->second.first));
      EXPECT_EQ(row.match->get("Y"), MatchElement::type(sides->second.second));
      EXPECT_EQ(bound_node(*row.match, "n"), row.prev_uid);
    }
    if (thread_count() == 1) {
      EXPECT_EQ(order, store.arrow_nodes);
    } else {
      EXPECT_EQ(std::multiset<Uid>(order.begin(), order.end()),
                std::multiset<Uid>(store.arrow_nodes.begin(), store.arrow_nodes.end()));
    }
  }

  // Positions in the walk's order of arrow nodes whose left side is taken
  // out of the type index: the first, the last (left in the last part of a
  // block when its shard ends), and two in the middle.
  const std::vector<std::vector<std::size_t>> cases = {{0}, {kCount - 1}, {kCount / 2, kCount / 3}, {7, 1500}};
  for (const std::vector<std::size_t>& broken : cases) {
    SCOPED_TRACE(::testing::PrintToString(broken));
    ArrowStore store(kCount);
    std::set<Uid> missing;
    for (const std::size_t at : broken) {
      const Uid left = store.sides.at(store.arrow_nodes.at(at)).first;
      ASSERT_TRUE(peer(store.graph).type_index().remove(left));
      missing.insert(left);
    }
    auto result = peer(store.graph).match_node_pattern(pattern, *MatchRows::root(), nullptr);
    ASSERT_FALSE(result);
    const auto* not_found = result.error().current_error().get_if<errors::TypeNotFound>();
    ASSERT_NE(not_found, nullptr) << result.error().to_string();
    EXPECT_TRUE(missing.contains(not_found->uid));
    if (thread_count() == 1) {
      const Uid first = store.sides.at(store.arrow_nodes.at(*std::min_element(broken.begin(), broken.end()))).first;
      expect_error(result.error(), errors::TypeNotFound{first, "check type matches"},
                   {R"(graph - match node pattern [src\graph\matches\node:102])"}, true);
    }
  }
}

// Walks that make many rows from each of several input rows, on the road
// over every node (with and without a property test) and on the type road:
// every row has an id of its own, sees the bindings of its input row (each
// binds r apart) and its own node, and no input scope gains a binding.
TEST(GraphMatchingArrows, ManyRowsFromEachInputRowKeepTheirScopesApart) {
  constexpr int kCount = 3000;
  ArrowStore store(kCount);
  const std::vector<Uid> marked = {store.arrow_nodes[0], store.arrow_nodes[kCount / 2]};
  for (const Uid& uid : marked) ASSERT_TRUE(peer(store.graph).node_index().remove(uid));
  for (const Uid& uid : marked) peer(store.graph).node_index().insert(uid, props("{m: 1}"));
  auto inputs = std::make_shared<MatchRows>();
  std::vector<std::shared_ptr<Match>> scopes;
  for (int i = 0; i < 3; ++i) {
    scopes.push_back(Match::make());
    ASSERT_TRUE(scopes.back()->insert("r", MatchElement::node(store.arrow_nodes[static_cast<std::size_t>(i)])));
    inputs->insert(static_cast<std::uint64_t>(i), MatchRow{Uid{}, scopes.back()});
  }
  const struct Case {
    const char* text;
    std::size_t per_input;
  } cases[] = {{"(n)", 2 * kCount}, {"(n {m: 1})", marked.size()}, {"(n:(X: *) -> (Y: *))", kCount}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = peer(store.graph).match_node_pattern(node_pattern(c.text), *inputs, nullptr);
    ASSERT_TRUE(result) << result.error().to_string();
    std::set<std::uint64_t> ids;
    std::map<std::optional<Uid>, std::set<Uid>> found;  // by the r each row sees
    for (const auto& [id, row] : rows_of(**result)) {
      ids.insert(id);
      EXPECT_EQ(bound_node(*row.match, "n"), row.prev_uid);
      found[bound_node(*row.match, "r")].insert(row.prev_uid);
    }
    EXPECT_EQ(ids.size(), scopes.size() * c.per_input);
    EXPECT_EQ(found.size(), scopes.size());
    for (const auto& scope : scopes) {
      EXPECT_EQ(found[bound_node(*scope, "r")].size(), c.per_input);
      EXPECT_FALSE(scope->contains("n"));
    }
  }
}

TEST_F(GraphMatching, NodeTypeCapturesAndTermVariablesAreBoundPerRow) {
  const auto root = Match::make();
  auto result = peer(graph).match_node_pattern(node_pattern("(n:(T: *):t)"), *one_row(Uid{}, root), nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  std::set<Uid> seen;
  for (const auto& [id, row] : rows_of(**result)) {
    seen.insert(row.prev_uid);
    EXPECT_EQ(row.match->get("T"), MatchElement::type(row.prev_uid));
    EXPECT_EQ(row.match->get("t"), MatchElement::term(row.prev_uid));
    EXPECT_EQ(row.match->get("n"), MatchElement::node(row.prev_uid));
  }
  EXPECT_EQ(seen, (std::set<Uid>{x, y, z, s}));
  EXPECT_FALSE(root->contains("T"));
  EXPECT_FALSE(root->contains("t"));

  // With properties, the capture and the variable are bound for the nodes
  // that have them, and only for those.
  auto filtered = peer(graph).match_node_pattern(node_pattern("(n:(T: *) {n: 1})"), *one_row(Uid{}, root), nullptr);
  ASSERT_TRUE(filtered) << filtered.error().to_string();
  seen.clear();
  for (const auto& [id, row] : rows_of(**filtered)) {
    seen.insert(row.prev_uid);
    EXPECT_EQ(row.match->get("T"), MatchElement::type(row.prev_uid));
    EXPECT_EQ(row.match->get("n"), MatchElement::node(row.prev_uid));
  }
  EXPECT_EQ(seen, (std::set<Uid>{x, z}));
  EXPECT_FALSE(root->contains("T"));
}

TEST_F(GraphMatching, BoundNodeVariableIsTestedAsItIs) {
  struct Case {
    std::string text;
    Uid bound;
    NodeFilter filter;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"(n)", y, nullptr, true},
      {"(n:B)", y, nullptr, true},
      {"(n:A)", y, nullptr, false},
      {"(n:B:*)", y, nullptr, true},
      {"(n {name: 'y'})", y, nullptr, true},
      {"(n {name: 'x'})", y, nullptr, false},
      // Neither the filter nor the node index is asked about a bound node.
      {"(n)", y, filter_of({x}), true},
      {"(n:B)", y, filter_of({x}), true},
      {"(n)", bogus_uid(), nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto root = Match::make();
    ASSERT_TRUE(root->insert("n", MatchElement::node(c.bound)));
    auto result = peer(graph).match_node_pattern(node_pattern(c.text), *one_row(x, root), c.filter);
    ASSERT_TRUE(result) << result.error().to_string();
    const auto rows = rows_of(**result);
    ASSERT_EQ(rows.size(), c.fits ? 1U : 0U);
    if (c.fits) {
      EXPECT_EQ(rows[0].second.prev_uid, c.bound);
      // Nothing new to bind: the row goes on with the input scope itself.
      EXPECT_EQ(rows[0].second.match, root);
    }
  }

  // A capture on the bound road goes into a child of the input scope.
  const auto root = Match::make();
  ASSERT_TRUE(root->insert("n", MatchElement::node(w)));
  auto captured = peer(graph).match_node_pattern(node_pattern("(n:(T: *))"), *one_row(x, root), nullptr);
  ASSERT_TRUE(captured);
  const auto rows = rows_of(**captured);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].second.match->get("T"), MatchElement::type(w));
  EXPECT_FALSE(root->contains("T"));
}

TEST_F(GraphMatching, NodeMatchingErrors) {
  const std::string insert_context = R"(match insert [src\matches:167])";
  struct Case {
    std::string text;
    std::optional<MatchElement> bound_n;
    GraphError error;
    std::vector<std::string> contexts;
  };
  const std::vector<Case> cases = {
      // Bound road: a node without a term under a term schema is an error.
      {"(n::*)",
       MatchElement::node(w),
       errors::TermNotFound{w, "check term matches"},
       {R"(graph - match node pattern [src\graph\matches\node:64])"}},
      {"(n {k: 1})",
       MatchElement::node(bogus_uid()),
       errors::NodeNotFound{bogus_uid(), "check node matches properties"},
       {R"(graph - match node pattern [src\graph\matches\node:78])"}},
      {"(n)",
       MatchElement::edge(EdgeUid{x, y}),
       errors::ContextConflict{"n", "edge", "node", "match node pattern"},
       {R"(graph - match node pattern [src\graph\matches\node:34])"}},
      {"(n:A)",
       MatchElement::type(x),
       errors::ContextConflict{"n", "type", "node", "match node pattern"},
       {R"(graph - match node pattern [src\graph\matches\node:34])"}},
      // The variable has the name of one of its own schema's bindings.
      {"(T:(T: *))",
       std::nullopt,
       errors::VariableAlreadyExists{"T", insert_context},
       {R"(graph - match node pattern [src\graph\matches\node:182])"}},
      {"(T:(T: *):*)",
       std::nullopt,
       errors::VariableAlreadyExists{"T", insert_context},
       {R"(graph - match node pattern [src\graph\matches\node:142])"}},
      {"(t::t)",
       std::nullopt,
       errors::VariableAlreadyExists{"t", insert_context},
       {R"(graph - match node pattern [src\graph\matches\node:232])"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto root = Match::make();
    if (c.bound_n) {
      ASSERT_TRUE(root->insert("n", *c.bound_n));
    }
    auto result = peer(graph).match_node_pattern(node_pattern(c.text), *one_row(Uid{}, root), nullptr);
    ASSERT_FALSE(result);
    expect_error(result.error(), c.error, c.contexts);
  }

  // A scan's own failure gets the road's text after the scan's texts.
  const auto root = Match::make();
  ASSERT_TRUE(root->insert("T", MatchElement::node(x)));
  auto scan = peer(graph).match_node_pattern(node_pattern("(n:T)"), *one_row(Uid{}, root), nullptr);
  ASSERT_FALSE(scan);
  expect_error(scan.error(), errors::ContextConflict{"T", "node", "type", "check type matches"},
               {R"(graph - match node pattern [src\graph\matches\node:102])"}, true);
  // Only arrow types reach these failures, and no node has one: the types of
  // edges fail the scan all the same.
  auto arrow_scan = peer(graph).match_node_pattern(node_pattern("(n:(* -> T))"), *one_row(Uid{}, root), nullptr);
  ASSERT_FALSE(arrow_scan);
  expect_error(arrow_scan.error(), errors::ContextConflict{"T", "node", "type", "check type matches"},
               {R"(graph - match node pattern [src\graph\matches\node:102])"}, true);
  auto capture_scan = peer(graph).match_node_pattern(node_pattern("(n:((T: *) -> *))"), *one_row(Uid{}, root), nullptr);
  ASSERT_FALSE(capture_scan);
  expect_error(capture_scan.error(), errors::VariableAlreadyExists{"T", R"(match insert [src\matches:167])"},
               {R"(graph - match node pattern [src\graph\matches\node:102])"}, true);
  auto term_scan = peer(graph).match_node_pattern(node_pattern("(n::T)"), *one_row(Uid{}, root), nullptr);
  ASSERT_FALSE(term_scan);
  expect_error(term_scan.error(), errors::ContextConflict{"T", "node", "term", "check term matches"},
               {R"(graph - match node pattern [src\graph\matches\node:200])"}, true);
}

TEST_F(GraphMatching, NodeSearchOverEmptyStoreOrNoRows) {
  Graph empty;
  for (const std::string text : {"(n)", "(n:*)", "(n::*)", "(n {a: 1})"}) {
    SCOPED_TRACE(text);
    auto result = peer(empty).match_node_pattern(node_pattern(text), *MatchRows::root(), nullptr);
    ASSERT_TRUE(result);
    EXPECT_TRUE((*result)->empty());
    auto no_rows = peer(graph).match_node_pattern(node_pattern(text), MatchRows(), nullptr);
    ASSERT_TRUE(no_rows);
    EXPECT_TRUE((*no_rows)->empty());
  }
}

TEST_F(GraphMatching, CheckNodeMatches) {
  const auto root = Match::make();
  auto fits = peer(graph).check_node_matches(x, node_pattern("(other:A {n: 1})"), root);
  ASSERT_TRUE(fits);
  ASSERT_TRUE(*fits);
  // A new scope below the given one; the pattern's variable is not bound.
  EXPECT_EQ((**fits)->parent(), root);
  EXPECT_FALSE((**fits)->contains("other"));

  for (const std::string text : {"(:B)", "(::f b)", "({n: 2})"}) {
    auto misfit = peer(graph).check_node_matches(x, node_pattern(text), root);
    ASSERT_TRUE(misfit) << text;
    EXPECT_FALSE(*misfit) << text;
  }

  auto termless = peer(graph).check_node_matches(w, node_pattern("(:D:*)"), root);
  ASSERT_FALSE(termless);
  expect_error(termless.error(), errors::TermNotFound{w, "check term matches"},
               {R"(check node matches [src\graph\matches\node:327])"});
  auto missing = peer(graph).check_node_matches(bogus_uid(), node_pattern("({a: 1})"), root);
  ASSERT_FALSE(missing);
  expect_error(missing.error(), errors::NodeNotFound{bogus_uid(), "check node matches properties"},
               {R"(check node matches [src\graph\matches\node:336])"});
  auto unknown_type = peer(graph).check_node_matches(bogus_uid(), node_pattern("(:*)"), root);
  ASSERT_FALSE(unknown_type);
  expect_error(unknown_type.error(), errors::TypeNotFound{bogus_uid(), "check type matches"},
               {R"(check node matches [src\graph\matches\node:316])"});
}

// ---- edge matching ---------------------------------------------------------

TEST_F(GraphMatching, EdgeSearchFollowsTheDirection) {
  struct Case {
    Uid from;
    std::string arrow;
    NodeFilter filter;
    std::set<std::pair<Uid, EdgeUid>> expected;  // (the node reached, the edge bound to e)
  };
  const std::vector<Case> cases = {
      {x, "-[e]->", nullptr, {{y, xy}}},
      {y, "-[e]->", nullptr, {{z, yz}}},
      {y, "<-[e]-", nullptr, {{x, xy}}},
      {x, "<-[e]-", nullptr, {}},
      {w, "-[e]->", nullptr, {}},
      // A self-loop continues at its node in both directions.
      {s, "-[e]->", nullptr, {{s, ss}}},
      {s, "<-[e]-", nullptr, {{s, ss}}},
      {x, "-[e:A -> B]->", nullptr, {{y, xy}}},
      {x, "-[e:B -> *]->", nullptr, {}},
      {x, "-[e::f]->", nullptr, {{y, xy}}},
      {x, "-[e::g]->", nullptr, {{y, xy}}},
      {y, "-[e {w: 2}]->", nullptr, {{z, yz}}},
      {x, "-[e {w: 2}]->", nullptr, {}},
      {y, "-[e {w: 2, missing: 1}]->", nullptr, {}},
      {y, "-[e {}]->", nullptr, {{z, yz}}},
      // Both ends must be in the view.
      {x, "-[e]->", filter_of({x}), {}},
      {y, "<-[e]-", filter_of({y}), {}},
      {x, "-[e]->", filter_of({x, y}), {{y, xy}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arrow);
    const auto root = Match::make();
    auto result = peer(graph).match_edge_pattern(edge_pattern(c.arrow), *one_row(c.from, root), c.filter);
    ASSERT_TRUE(result) << result.error().to_string();
    std::set<std::pair<Uid, EdgeUid>> found;
    for (const auto& [id, row] : rows_of(**result)) {
      const auto edge = bound_edge(*row.match, "e");
      ASSERT_TRUE(edge);
      found.emplace(row.prev_uid, *edge);
      EXPECT_NE(row.match, root);
    }
    EXPECT_EQ(found, c.expected);
    EXPECT_FALSE(root->contains("e"));
  }
}

TEST_F(GraphMatching, BoundEdgeVariableIsFollowedWithoutTheFilter) {
  struct Case {
    Uid from;
    std::string arrow;
    NodeFilter filter;
    std::optional<Uid> reached;
  };
  const std::vector<Case> cases = {
      {x, "-[e]->", nullptr, y},
      {x, "-[e]->", filter_of({x}), y},
      {x, "-[e]->", make_node_filter(), y},
      // The bound edge does not leave the row's node that way.
      {y, "-[e]->", nullptr, std::nullopt},
      {x, "<-[e]-", nullptr, std::nullopt},
      {y, "<-[e]-", nullptr, x},
      {x, "-[e {w: 1}]->", nullptr, y},
      {x, "-[e {w: 3}]->", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arrow);
    const auto root = Match::make();
    ASSERT_TRUE(root->insert("e", MatchElement::edge(xy)));
    auto result = peer(graph).match_edge_pattern(edge_pattern(c.arrow), *one_row(c.from, root), c.filter);
    ASSERT_TRUE(result) << result.error().to_string();
    const auto rows = rows_of(**result);
    ASSERT_EQ(rows.size(), c.reached ? 1U : 0U);
    if (c.reached) {
      EXPECT_EQ(rows[0].second.prev_uid, *c.reached);
      EXPECT_EQ(rows[0].second.match->parent(), root);
    }
  }
}

TEST_F(GraphMatching, EdgeMatchingErrors) {
  const std::string missing_row = "prev_uid should be pointing at a valid node, and it dos not have an entry in the ";
  struct Case {
    std::string name;
    Uid from;
    std::string arrow;
    std::optional<std::pair<std::string, MatchElement>> bound;
    GraphError error;
    std::vector<std::string> contexts;
    bool tail_only = false;
  };
  const std::vector<Case> cases = {
      {"bound to a node",
       x,
       "-[e]->",
       std::pair{std::string("e"), MatchElement::node(x)},
       errors::ContextConflict{"e", "node", "edge", std::nullopt},
       {R"(graph - match edge pattern [src\graph\matches\edge:39])"}},
      {"bound to an edge that is not stored",
       x,
       "-[e]->",
       std::pair{std::string("e"), MatchElement::edge(EdgeUid{x, z})},
       errors::IndexCorruption{"missing type for edge in edge_to_type_index", "check edge matches"},
       {R"(graph - match edge pattern [src\graph\matches\edge:59])"}},
      {"no forward row",
       bogus_uid(),
       "-[e]->",
       std::nullopt,
       errors::IndexCorruption{missing_row + "StartToEdgeIndex", "graph - match edge pattern"},
       {}},
      {"no backward row",
       bogus_uid(),
       "<-[e]-",
       std::nullopt,
       errors::IndexCorruption{missing_row + "end_to_edge_index", "graph - match edge pattern"},
       {}},
      {"variable named as its own capture",
       x,
       "-[T:(T: *)]->",
       std::nullopt,
       errors::VariableAlreadyExists{"T", R"(match insert [src\matches:167])"},
       {R"(graph - match edge pattern [src\graph\matches\edge:97])"}},
      {"type schema fails",
       x,
       "-[e:N]->",
       std::pair{std::string("N"), MatchElement::node(x)},
       errors::ContextConflict{"N", "node", "type", "check type matches"},
       {R"(check edge matches [src\graph\matches\edge:163])",
        R"(graph - match edge pattern [src\graph\matches\edge:115])"},
       true},
      {"term schema fails",
       x,
       "-[e::N]->",
       std::pair{std::string("N"), MatchElement::node(x)},
       errors::ContextConflict{"N", "node", "term", "check term matches"},
       {R"(check edge matches [src\graph\matches\edge:175])",
        R"(graph - match edge pattern [src\graph\matches\edge:115])"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = Match::make();
    if (c.bound) {
      ASSERT_TRUE(root->insert(c.bound->first, c.bound->second));
    }
    auto result = peer(graph).match_edge_pattern(edge_pattern(c.arrow), *one_row(c.from, root), nullptr);
    ASSERT_FALSE(result);
    expect_error(result.error(), c.error, c.contexts, c.tail_only);
  }
}

TEST_F(GraphMatching, EdgeWithoutPropertiesEntryFailsItsPropertyTest) {
  ASSERT_TRUE(peer(graph).edge_index().remove(xy));
  auto result = peer(graph).match_edge_pattern(edge_pattern("-[e {w: 1}]->"), *one_row(x, Match::make()), nullptr);
  ASSERT_FALSE(result);
  expect_error(result.error(), errors::EdgeNotFound{xy, "check edge matches properties"},
               {R"(check edge matches [src\graph\matches\edge:184])",
                R"(graph - match edge pattern [src\graph\matches\edge:115])"});
  // Without properties in the pattern the edge index is not consulted.
  auto plain = peer(graph).match_edge_pattern(edge_pattern("-[e]->"), *one_row(x, Match::make()), nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->size(), 1U);
}

TEST_F(GraphMatching, AnyDirectionFaultsOnlyWhenARowReachesIt) {
  const EdgePattern any = edge_pattern("-[e]-");
  ASSERT_EQ(any.direction, Direction::Any);
  const auto expect_fault = [&](const std::function<void()>& run) {
    try {
      run();
      ADD_FAILURE() << "no fault";
    } catch (const InternalFault& fault) {
      EXPECT_EQ(fault.message(), kAnyFault);
    }
  };
  expect_fault([&] { (void)peer(graph).match_edge_pattern(any, *one_row(x, Match::make()), nullptr); });
  // A node with no edges at all: the direction is refused before the search.
  expect_fault([&] { (void)peer(graph).match_edge_pattern(any, *one_row(w, Match::make()), nullptr); });
  // The bound road refuses it too.
  expect_fault([&] {
    const auto root = Match::make();
    ASSERT_TRUE(root->insert("e", MatchElement::edge(xy)));
    (void)peer(graph).match_edge_pattern(any, *one_row(x, root), nullptr);
  });
  expect_fault([&] { (void)peer(graph).check_edge_matches(x, xy, any, Match::make()); });

  auto no_rows = peer(graph).match_edge_pattern(any, MatchRows(), nullptr);
  ASSERT_TRUE(no_rows);
  EXPECT_TRUE((*no_rows)->empty());
}

// ---- path matching ---------------------------------------------------------

// (a, e, b) as bound on each result row; prev_uid must be b.
std::set<std::tuple<Uid, EdgeUid, Uid>> triples(const MatchRows& rows) {
  std::set<std::tuple<Uid, EdgeUid, Uid>> out;
  for (const auto& [id, row] : rows_of(rows)) {
    const auto a = bound_node(*row.match, "a");
    const auto e = bound_edge(*row.match, "e");
    const auto b = bound_node(*row.match, "b");
    EXPECT_TRUE(a && e && b);
    if (!(a && e && b)) continue;
    EXPECT_EQ(row.prev_uid, *b);
    out.emplace(*a, *e, *b);
  }
  return out;
}

TEST_F(GraphMatching, PathOverAChain) {
  using Triples = std::set<std::tuple<Uid, EdgeUid, Uid>>;
  const std::vector<std::tuple<std::string, NodeFilter, Triples>> cases = {
      {"(a)-[e]->(b)", nullptr, {{x, xy, y}, {y, yz, z}, {z, zw, w}, {s, ss, s}}},
      {"(b)<-[e]-(a)", nullptr, {}},  // a is bound after b here; see the check below
      {"(a:A)-[e]->(b)", nullptr, {{x, xy, y}}},
      {"(a)-[e]->(b:C)", nullptr, {{y, yz, z}}},
      {"(a)-[e {w: 2}]->(b {name: 'z'})", nullptr, {{y, yz, z}}},
      {"(a)-[e]->(b {name: 'x'})", nullptr, {}},
      // Only self-loops: elsewhere the path arrives at another node than a.
      {"(a)-[e]->(a)", nullptr, {}},
      // The view drops the first node s and the edge leading out to w.
      {"(a)-[e]->(b)", filter_of({x, y, z}), {{x, xy, y}, {y, yz, z}}},
      {"(a)-[e]->(b::t)", filter_of({x, y, z}), {{x, xy, y}, {y, yz, z}}},
  };
  for (const auto& [text, filter, expected] : cases) {
    SCOPED_TRACE(text);
    auto result = graph.match_path_pattern(path_pattern(text), *MatchRows::root(), filter);
    ASSERT_TRUE(result) << result.error().to_string();
    if (text == "(b)<-[e]-(a)") {
      std::set<std::pair<Uid, Uid>> pairs;
      for (const auto& [id, row] : rows_of(**result)) {
        pairs.emplace(*bound_node(*row.match, "b"), *bound_node(*row.match, "a"));
        EXPECT_EQ(row.prev_uid, *bound_node(*row.match, "a"));
      }
      EXPECT_EQ(pairs, (std::set<std::pair<Uid, Uid>>{{y, x}, {z, y}, {w, z}, {s, s}}));
      continue;
    }
    if (text == "(a)-[e]->(a)") {
      const auto rows = rows_of(**result);
      ASSERT_EQ(rows.size(), 1U);
      EXPECT_EQ(rows[0].second.prev_uid, s);
      EXPECT_EQ(bound_edge(*rows[0].second.match, "e"), ss);
      continue;
    }
    EXPECT_EQ(triples(**result), expected);
  }

  auto two_steps = graph.match_path_pattern(path_pattern("(a)-[e]->(b)-[e2]->(c)"), *MatchRows::root(), nullptr);
  ASSERT_TRUE(two_steps);
  std::set<std::tuple<Uid, Uid, Uid>> walks;
  for (const auto& [id, row] : rows_of(**two_steps)) {
    walks.emplace(*bound_node(*row.match, "a"), *bound_node(*row.match, "b"), *bound_node(*row.match, "c"));
    EXPECT_EQ(row.prev_uid, *bound_node(*row.match, "c"));
  }
  EXPECT_EQ(walks, (std::set<std::tuple<Uid, Uid, Uid>>{{x, y, z}, {y, z, w}, {s, s, s}}));
}

TEST_F(GraphMatching, PathRowsSeeTheInputBindingsAndAreNumberedFresh) {
  // Two input rows, each with a bound first node and a binding of its own.
  MatchRows input;
  const auto first = Match::make();
  ASSERT_TRUE(first->insert("a", MatchElement::node(x)));
  ASSERT_TRUE(first->insert("mark", MatchElement::type(x)));
  const auto second = Match::make();
  ASSERT_TRUE(second->insert("a", MatchElement::node(y)));
  ASSERT_TRUE(second->insert("mark", MatchElement::type(y)));
  input.insert(0, MatchRow{Uid{}, first});
  input.insert(1, MatchRow{Uid{}, second});

  auto result = graph.match_path_pattern(path_pattern("(a)-[e]->(b)"), input, nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  const auto rows = rows_of(**result);
  EXPECT_EQ(triples(**result), (std::set<std::tuple<Uid, EdgeUid, Uid>>{{x, xy, y}, {y, yz, z}}));
  for (const auto& [id, row] : rows) {
    // The first id of the call always goes to a one-row map.
    EXPECT_NE(id, 0U);
    const Uid a = *bound_node(*row.match, "a");
    EXPECT_EQ(row.match->get("mark"), MatchElement::type(a));
  }
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_NE(rows[0].first, rows[1].first);
  // The input scopes gained nothing.
  for (const auto& scope : {first, second}) {
    EXPECT_FALSE(scope->contains("e"));
    EXPECT_FALSE(scope->contains("b"));
  }

  // Many result rows: all ids distinct, none 0.
  auto wide = graph.match_path_pattern(path_pattern("(n)"), *MatchRows::root(), nullptr);
  ASSERT_TRUE(wide);
  std::set<std::uint64_t> ids;
  std::set<Uid> nodes;
  for (const auto& [id, row] : rows_of(**wide)) {
    ids.insert(id);
    nodes.insert(row.prev_uid);
    EXPECT_EQ(bound_node(*row.match, "n"), row.prev_uid);
  }
  EXPECT_EQ(ids.size(), 5U);
  EXPECT_FALSE(ids.contains(0));
  EXPECT_EQ(nodes, (std::set<Uid>{x, y, z, w, s}));
}

TEST_F(GraphMatching, BoundVariableConstrainsWhereThePathArrives) {
  const auto root = Match::make();
  ASSERT_TRUE(root->insert("b", MatchElement::node(y)));
  auto result = graph.match_path_pattern(path_pattern("(a)-[e]->(b)"), *one_row(Uid{}, root), nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(triples(**result), (std::set<std::tuple<Uid, EdgeUid, Uid>>{{x, xy, y}}));
}

TEST_F(GraphMatching, TermSchemaOnTheNodeAfterAnEdge) {
  // The first node is searched for through a type schema: a node without a
  // term just does not fit.
  auto first = graph.match_path_pattern(path_pattern("(b:*:*)"), *MatchRows::root(), nullptr);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ((*first)->size(), 4U);

  // Reached over an edge, the node without a term is an error.
  auto reached = graph.match_path_pattern(path_pattern("(a)-[e]->(b:*:*)"), *MatchRows::root(), nullptr);
  ASSERT_FALSE(reached);
  expect_error(reached.error(), errors::TermNotFound{w, "check term matches"},
               {R"(check node matches [src\graph\matches\node:327])",
                R"(graph - match path pattern [src\graph\matches\path:70])",
                R"(graph - match path pattern [src\graph\matches\path:101])"});
}

TEST_F(GraphMatching, PathMatchingErrors) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, MatchElement>> bound;
    GraphError error;
    std::vector<std::string> contexts;
    bool tail_only = false;
  };
  const std::string path29 = R"(graph - match path pattern [src\graph\matches\path:29])";
  const std::string path43 = R"(graph - match path pattern [src\graph\matches\path:43])";
  const std::string path54 = R"(graph - match path pattern [src\graph\matches\path:54])";
  const std::string path78 = R"(graph - match path pattern [src\graph\matches\path:78])";
  const std::string path101 = R"(graph - match path pattern [src\graph\matches\path:101])";
  const std::vector<Case> cases = {
      {"(a)(b)",
       std::nullopt,
       errors::InvalidPattern{"(a)(b)", "the number of nodes should be the number of edges plus 1"},
       {path29}},
      {"(a)-[e]->(b)",
       std::pair{std::string("b"), MatchElement::edge(xy)},
       errors::ContextConflict{"b", "edge", "node", "get previously matched element"},
       {path78, path101}},
      // The node's own capture T is seen before the node could be bound.
      {"(a:A)-[e]->(T:(T: *))",
       std::nullopt,
       errors::ContextConflict{"T", "type", "node", "get previously matched element"},
       {path78, path101}},
      {"(a)-[e]->(b)",
       std::pair{std::string("a"), MatchElement::edge(xy)},
       errors::ContextConflict{"a", "edge", "node", "match node pattern"},
       {R"(graph - match node pattern [src\graph\matches\node:34])", path43}},
      {"(a:A)-[T:(T: *)]->(b)",
       std::nullopt,
       errors::VariableAlreadyExists{"T", R"(match insert [src\matches:167])"},
       {R"(graph - match edge pattern [src\graph\matches\edge:97])", path54}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto root = Match::make();
    if (c.bound) {
      ASSERT_TRUE(root->insert(c.bound->first, c.bound->second));
    }
    auto result = graph.match_path_pattern(path_pattern(c.text), *one_row(Uid{}, root), nullptr);
    ASSERT_FALSE(result);
    expect_error(result.error(), c.error, c.contexts, c.tail_only);
  }

  // Validation comes first, even without input rows.
  auto invalid = graph.match_path_pattern(path_pattern("(a)(b)"), MatchRows(), nullptr);
  ASSERT_FALSE(invalid);
  expect_error(invalid.error(),
               errors::InvalidPattern{"(a)(b)", "the number of nodes should be the number of edges plus 1"}, {path29});
  auto empty = graph.match_path_pattern(path_pattern("(a)-[e]->(b)"), MatchRows(), nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->empty());

  // An edge that leads to a node the node index lost.
  ASSERT_TRUE(peer(graph).node_index().remove(y));
  auto lost = graph.match_path_pattern(path_pattern("(a:A)-[e]->(b)"), *MatchRows::root(), nullptr);
  ASSERT_FALSE(lost);
  expect_error(lost.error(),
               errors::IndexCorruption{"previously matched node should exist in NodeIndex",
                                       R"(checking node matches pattern [src\graph\matches\path:64])"},
               {path101});
}

TEST_F(GraphMatching, PathWithAnyEdgeFaultsOnlyWhenReached) {
  for (const std::string text : {"(a:Nothing)-[e]-(b)", "(a:A)-[e]->(b:Nothing)-[e2]-(c)", "(a:D)-[e]->(b)-[e2]-(c)"}) {
    SCOPED_TRACE(text);
    auto result = graph.match_path_pattern(path_pattern(text), *MatchRows::root(), nullptr);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE((*result)->empty());
  }
  for (const std::string text : {"(a:A)-[e]-(b)", "(a)-[e]-(b)", "(a:A)-[e]->(b)-[e2]-(c)"}) {
    SCOPED_TRACE(text);
    try {
      (void)graph.match_path_pattern(path_pattern(text), *MatchRows::root(), nullptr);
      ADD_FAILURE() << "no fault";
    } catch (const InternalFault& fault) {
      EXPECT_EQ(fault.message(), kAnyFault);
    }
  }
}

// A longer chain so that rows really spread over the pool's threads.
TEST(GraphMatchingChain, EveryWalkOfTwoStepsIsFoundOnce) {
  constexpr int kNodes = 300;
  Graph graph;
  std::vector<Uid> nodes;
  for (int i = 0; i < kNodes; ++i) {
    const TypePtr type = var("N" + std::to_string(i));
    const Uid uid = peer(graph).register_term(Term(BasicTerm{"t" + std::to_string(i), type}));
    peer(graph).node_index().insert(uid, props("{i: " + std::to_string(i) + "}"));
    peer(graph).start_to_edge_index().insert(uid, peer(graph).make_edge_row());
    peer(graph).end_to_edge_index().insert(uid, peer(graph).make_edge_row());
    nodes.push_back(uid);
  }
  for (int i = 0; i + 1 < kNodes; ++i) {
    const TypePtr arrow = make_arrow(var("N" + std::to_string(i)), var("N" + std::to_string(i + 1)));
    const Uid type = peer(graph).register_term(Term(BasicTerm{"e" + std::to_string(i), arrow}));
    const EdgeUid edge{nodes[static_cast<std::size_t>(i)], nodes[static_cast<std::size_t>(i + 1)]};
    peer(graph).edge_index().insert(edge, PropertyMap());
    peer(graph).edge_to_type_index().insert(edge, type);
    peer(graph).type_to_edge_index().insert(type, edge);
    (*peer(graph).start_to_edge_index().get(edge.start))->insert(edge);
    (*peer(graph).end_to_edge_index().get(edge.end))->insert(edge);
  }
  std::map<Uid, int> index;
  for (int i = 0; i < kNodes; ++i) index[nodes[static_cast<std::size_t>(i)]] = i;

  auto result = graph.match_path_pattern(path_pattern("(a:*:*)-[e]->(b)<-[back]-(c)"), *MatchRows::root(), nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  // Going back over the same edge returns to a.
  std::set<int> starts;
  std::set<std::uint64_t> ids;
  for (const auto& [id, row] : rows_of(**result)) {
    ids.insert(id);
    const int a = index.at(*bound_node(*row.match, "a"));
    EXPECT_EQ(index.at(*bound_node(*row.match, "b")), a + 1);
    EXPECT_EQ(index.at(*bound_node(*row.match, "c")), a);
    EXPECT_EQ(bound_edge(*row.match, "e"), bound_edge(*row.match, "back"));
    EXPECT_EQ(row.prev_uid, *bound_node(*row.match, "c"));
    starts.insert(a);
  }
  EXPECT_EQ(starts.size(), static_cast<std::size_t>(kNodes - 1));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kNodes - 1));
}

}  // namespace
}  // namespace quorvex
