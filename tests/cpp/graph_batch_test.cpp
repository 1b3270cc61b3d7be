// Batch property updates (keys and maps converted before any update runs,
// later keys of one identifier winning) and the store's listings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "graph_test_peer.hpp"
#include "quorvex/graph/batch.hpp"
#include "quorvex/graph/graph.hpp"
#include "quorvex/patterns/parsing/property_literals.hpp"
#include "quorvex/platform/parallel.hpp"
#include "quorvex/platform/text.hpp"
#include "quorvex/utils/hex_to_uid.hpp"

namespace quorvex {
namespace {

TypePtr var(const std::string& name) { return make_type(Variable::make(name).value()); }
TypePtr arrow(TypePtr left, TypePtr right) { return make_arrow(std::move(left), std::move(right)); }
PropertyMap props(const std::string& text) { return parse_properties(text).value(); }
std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A store holding the nodes A -> B, A and B and the edge A -> B (the term f
// of the arrow node becomes the edge between its sides).
class Batch : public ::testing::Test {
 protected:
  Batch() {
    const TypePtr ab = arrow(A, B);
    (void)peer(graph).add_node(ab, Term(BasicTerm::make("f", ab).value()), PropertyMap(), created).value();
    a = peer(graph).register_type(*A);
    b = peer(graph).register_type(*B);
    ab_uid = peer(graph).register_type(*ab);
  }
  std::string node_text(const Uid& uid) { return graph.node_to_string(uid).value(); }

  Graph graph;
  CreatedFlag created = make_created_flag();
  TypePtr A = var("A"), B = var("B");
  Uid a, b, ab_uid;
};

const char* const kBad = "zz";
const char* const kShort = "abcd";

TEST(BatchKeys, FailuresCarryTheTextOfTheirPart) {
  const std::string good = Uid{}.to_hex();
  const struct {
    const char* name;
    Result<EdgeUid> key;
    const char* context;
  } edges[] = {
      {"bad start", EdgePropertyUpdates::key(kBad, good), "graph - set node properties [src\\graph\\base:1113]"},
      {"bad end", EdgePropertyUpdates::key(good, kShort), "graph - set node properties [src\\graph\\base:1116]"},
      {"both bad: the start first", EdgePropertyUpdates::key(kShort, kBad),
       "graph - set node properties [src\\graph\\base:1113]"},
  };
  for (const auto& c : edges) {
    ASSERT_FALSE(c.key) << c.name;
    EXPECT_TRUE(c.key.error().current_error().is<errors::HexConversionError>()) << c.name;
    EXPECT_EQ(c.key.error().contexts(), std::vector<std::string>{c.context}) << c.name;
  }
  auto node = NodePropertyUpdates::key(kBad);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().to_string(),
            attach(hex_to_uid(kBad), "graph - set node properties [src\\graph\\base:1080]").error().to_string());
  EXPECT_EQ(NodePropertyUpdates::key(upper(good)).value(), Uid{});
  EXPECT_EQ(EdgePropertyUpdates::key(good, upper(good)).value(), (EdgeUid{Uid{}, Uid{}}));
}

// A view's texts: one Uid per identifier however it is written; the first
// bad text fails the whole list.
TEST(BatchKeys, ViewFilters) {
  const std::string hex = Uid{}.to_hex();
  auto filter = Graph::parse_node_filter({hex, upper(hex)});
  ASSERT_TRUE(filter);
  EXPECT_EQ((*filter)->keys(), std::vector<Uid>{Uid{}});
  EXPECT_EQ(Graph::parse_node_filter({}).value()->size(), 0u);
  auto failed = Graph::parse_node_filter({hex, kShort, kBad});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            attach(hex_to_uid(kShort), "graph - subgraph [src\\graph\\base:1020]").error().to_string());
}

// A map whose conversion failed is passed on with the put's text and leaves
// the list as it was.
TEST(BatchKeys, AFailedMapIsNotPut) {
  const ErrorReport failure(errors::PythonError{"Root of PropertyMap should be a Dict", std::nullopt});
  NodePropertyUpdates nodes;
  auto put = nodes.put(Uid{}, std::unexpected(failure));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().contexts(), std::vector<std::string>{"graph - set node properties [src\\graph\\base:1083]"});
  EdgePropertyUpdates edges;
  auto edge_put = edges.put(EdgeUid{}, std::unexpected(failure));
  ASSERT_FALSE(edge_put);
  EXPECT_EQ(edge_put.error().contexts(),
            std::vector<std::string>{"graph - set node properties [src\\graph\\base:1119]"});
  EXPECT_TRUE(nodes.entries().empty());
  EXPECT_TRUE(edges.entries().empty());
}

// Two texts of one Uid: one entry, where the first appeared, with the later map.
TEST_F(Batch, ALaterKeyOfTheSameUidReplacesTheMap) {
  NodePropertyUpdates updates;
  ASSERT_TRUE(updates.put(NodePropertyUpdates::key(a.to_hex()).value(), props("{k: 1}")));
  ASSERT_TRUE(updates.put(b, props("{k: 2}")));
  ASSERT_TRUE(updates.put(NodePropertyUpdates::key(upper(a.to_hex())).value(), props("{k: 3}")));
  ASSERT_EQ(updates.entries().size(), 2u);
  EXPECT_EQ(updates.entries()[0].key, a);
  const auto map = updates.map(updates.entries()[0]);
  EXPECT_EQ(PropertyMap::from_unsorted_entries({map.begin(), map.end()}).to_string(), "{k: 3}");
  ASSERT_TRUE(graph.set_node_properties(updates, true));
  EXPECT_EQ(node_text(a), "Node(A: {k: 3})");
  EXPECT_EQ(node_text(b), "Node(B: {k: 2})");
}

// Keys put as texts: lowercase distinct texts skip the search for an earlier
// key, yet a text in another case (before or after them) still finds it.
TEST_F(Batch, TextKeysOfOneUidInEitherCaseShareAnEntry) {
  const auto fill = [](const char* text) {
    return [text](PropertyMap::Entries& out) -> Status {
      const PropertyMap::Entries entries = props(text).entries();
      out.insert(out.end(), entries.begin(), entries.end());
      return {};
    };
  };
  const std::vector<std::vector<std::string>> orders = {
      {a.to_hex(), b.to_hex(), upper(a.to_hex())},
      {upper(a.to_hex()), b.to_hex(), a.to_hex()},
      {a.to_hex(), upper(b.to_hex()), upper(a.to_hex())},
  };
  for (const auto& order : orders) {
    NodePropertyUpdates updates;
    ASSERT_TRUE(updates.put_text(order[0], true, fill("{k: 1}")));
    ASSERT_TRUE(updates.put_text(order[1], true, fill("{k: 2}")));
    ASSERT_TRUE(updates.put_text(order[2], true, fill("{k: 3}")));
    auto failed = updates.put_text(kShort, true, fill("{k: 4}"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              attach(hex_to_uid(kShort), "graph - set node properties [src\\graph\\base:1080]").error().to_string());
    ASSERT_EQ(updates.entries().size(), 2u) << order[0];
    EXPECT_EQ(updates.entries()[0].key, a);
    EXPECT_EQ(updates.entries()[1].key, b);
    const auto map = updates.map(updates.entries()[0]);
    EXPECT_EQ(PropertyMap::from_unsorted_entries({map.begin(), map.end()}).to_string(), "{k: 3}");

    EdgePropertyUpdates edges;
    ASSERT_TRUE(edges.put_texts(order[0], order[1], true, fill("{k: 1}")));
    ASSERT_TRUE(edges.put_texts(order[1], order[0], true, fill("{k: 2}")));
    ASSERT_TRUE(edges.put_texts(order[2], order[1], true, fill("{k: 3}")));
    ASSERT_EQ(edges.entries().size(), 2u) << order[0];
    EXPECT_EQ(edges.entries()[0].key, (EdgeUid{a, b}));
    const auto edge_map = edges.map(edges.entries()[0]);
    EXPECT_EQ(PropertyMap::from_unsorted_entries({edge_map.begin(), edge_map.end()}).to_string(), "{k: 3}");
  }
}

// An entry of an element not in the store fails with the store's error and
// the batch's text, in both modes. The loop stops at a failure, and what was
// applied stays: on one thread the entries run in their order, so the first,
// which exists, is applied; on several it may not have started yet, and is
// then left whole.
TEST_F(Batch, MissingElementsFailAndTheOthersApply) {
  const Uid missing = peer(graph).register_type(*var("Nowhere"));
  for (const bool overwrite : {true, false}) {
    NodePropertyUpdates nodes;
    ASSERT_TRUE(nodes.put(a, props("{m: 1}")));
    ASSERT_TRUE(nodes.put(missing, props("{m: 1}")));
    auto status = graph.set_node_properties(nodes, overwrite);
    ASSERT_FALSE(status) << overwrite;
    EXPECT_TRUE(status.error().current_error().is<errors::NodeNotFound>());
    EXPECT_EQ(status.error().contexts().back(), "graph - set node properties [src\\graph\\base:1095]");

    EdgePropertyUpdates edges;
    ASSERT_TRUE(edges.put(EdgeUid{a, b}, props("{w: 2}")));
    ASSERT_TRUE(edges.put(EdgeUid{b, a}, props("{w: 2}")));
    status = graph.set_edge_properties(edges, overwrite);
    ASSERT_FALSE(status) << overwrite;
    EXPECT_TRUE(status.error().current_error().is<errors::EdgeNotFound>());
    EXPECT_EQ(status.error().contexts().back(), "graph - set node properties [src\\graph\\base:1131]");
  }
  const std::string node = node_text(a);
  const std::string edge = graph.edge_to_string(EdgeUid{a, b}).value();
  if (thread_count() == 1) {
    EXPECT_EQ(node, "Node(A: {m: 1})");
    EXPECT_EQ(edge, "Edge((A -> B):f {w: 2})");
  } else {
    EXPECT_TRUE(node == "Node(A: {m: 1})" || node == "Node(A: {})") << node;
    EXPECT_TRUE(edge == "Edge((A -> B):f {w: 2})" || edge == "Edge((A -> B):f {})") << edge;
  }
}

TEST_F(Batch, OverwriteReplacesAndMergeAdds) {
  NodePropertyUpdates first;
  ASSERT_TRUE(first.put(a, props("{k: 1, s: 2}")));
  ASSERT_TRUE(graph.set_node_properties(first, true));
  NodePropertyUpdates merge;
  ASSERT_TRUE(merge.put(a, props("{s: 3, t: 4}")));
  ASSERT_TRUE(graph.set_node_properties(merge, false));
  EXPECT_EQ(node_text(a), "Node(A: {k: 1, s: 3, t: 4})");
  ASSERT_TRUE(graph.set_node_properties(merge, true));
  EXPECT_EQ(node_text(a), "Node(A: {s: 3, t: 4})");
  // An empty list changes nothing and does not fail.
  ASSERT_TRUE(graph.set_node_properties(NodePropertyUpdates{}, false));
  ASSERT_TRUE(graph.set_edge_properties(EdgePropertyUpdates{}, true));
}

// Merges of many entries (which go shard by shard): maps of their own, bare
// maps and empty updates side by side all land; with missing elements among
// them, the error is a missing one's (the earlier when both are tried), and
// every element has either its old or its new map.
TEST_F(Batch, LargeMergesReachEveryElement) {
  constexpr std::size_t kNodes = 300;
  std::vector<Uid> nodes;
  for (std::size_t i = 0; i < kNodes; ++i) {
    const PropertyMap start = i % 3 == 0 ? PropertyMap::bare_handle() : props(cat("{k: ", i, ", z: 0}"));
    nodes.push_back(peer(graph).add_node(var(cat("N", i)), std::nullopt, start, created).value());
  }
  const auto old_text = [&](std::size_t i) {
    return i % 3 == 0 ? cat("Node(N", i, ": {})") : cat("Node(N", i, ": {k: ", i, ", z: 0})");
  };
  const auto new_text = [&](std::size_t i) {
    if (i % 5 == 4) return old_text(i);
    return i % 3 == 0 ? cat("Node(N", i, ": {k: -1, m: ", i, "})") : cat("Node(N", i, ": {k: -1, m: ", i, ", z: 0})");
  };
  const auto update = [](std::size_t i) { return i % 5 == 4 ? props("{}") : props(cat("{m: ", i, ", k: -1}")); };

  const Uid missing[] = {peer(graph).register_type(*var("Missing1")), peer(graph).register_type(*var("Missing2"))};
  NodePropertyUpdates failing;
  for (std::size_t i = 0; i < kNodes; ++i) {
    if (i == 10) {
      ASSERT_TRUE(failing.put(missing[0], props("{m: 0}")));
    }
    if (i == 250) {
      ASSERT_TRUE(failing.put(missing[1], props("{m: 0}")));
    }
    ASSERT_TRUE(failing.put(nodes[i], update(i)));
  }
  const auto status = graph.set_node_properties(failing, false);
  ASSERT_FALSE(status);
  const auto expected = [&](const Uid& uid) {
    return graph.set_node_properties(uid, PropertyMap(), false)
        .error()
        .attach("graph - set node properties [src\\graph\\base:1095]")
        .to_string();
  };
  EXPECT_TRUE(status.error().to_string() == expected(missing[0]) || status.error().to_string() == expected(missing[1]))
      << status.error().to_string();
  for (std::size_t i = 0; i < kNodes; ++i) {
    const std::string text = node_text(nodes[i]);
    EXPECT_TRUE(text == old_text(i) || text == new_text(i)) << text;
  }

  NodePropertyUpdates merge;
  for (std::size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(merge.put(nodes[i], update(i)));
  ASSERT_TRUE(graph.set_node_properties(merge, false));
  for (std::size_t i = 0; i < kNodes; ++i) EXPECT_EQ(node_text(nodes[i]), new_text(i));
}

// Merges into one element from many threads at once (each holding only the
// element's shard read-locked) lose none of each other's entries, and a
// merge racing with overwrites of another element stays whole.
TEST_F(Batch, ConcurrentMergesIntoOneElementAllLand) {
  constexpr std::size_t kWriters = 64;
  ASSERT_TRUE(parallel_for_each(2 * kWriters, [&](std::size_t i) -> Status {
    if (i % 2 == 1) return graph.set_node_properties(b, props("{x: 1, y: 2}"), true);
    return graph.set_node_properties(a, props(cat("{k", i, ": ", i, "}")), false);
  }));
  const PropertyMap stored = graph.get_node_properties(a).value();
  EXPECT_EQ(stored.entries().size(), kWriters);
  for (std::size_t i = 0; i < 2 * kWriters; i += 2) EXPECT_EQ(stored.get(cat("k", i))->to_string(), cat(i));
  EXPECT_EQ(node_text(b), "Node(B: {x: 1, y: 2})");
}

TEST_F(Batch, Listings) {
  std::vector<Uid> nodes = graph.node_uids();
  std::ranges::sort(nodes);
  std::vector<Uid> expected{a, b, ab_uid};
  std::ranges::sort(expected);
  EXPECT_EQ(nodes, expected);
  EXPECT_EQ(graph.edge_uids(), std::vector<EdgeUid>{(EdgeUid{a, b})});
  // The arrow node holds f; A and B have no term (no constant gives one).
  EXPECT_TRUE(graph.has_term(ab_uid));
  EXPECT_FALSE(graph.has_term(a));
  EXPECT_FALSE(graph.has_term(Uid{}));
  EXPECT_TRUE(Graph().node_uids().empty());
  EXPECT_TRUE(Graph().edge_uids().empty());
}

}  // namespace
}  // namespace quorvex
