// Queries end to end on a small store: operation texts, runs of CREATE,
// MATCH, SET, REMOVE and LIMIT, the rows they leave for RETURN, and the
// errors with the context texts each level adds.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "graph_test_peer.hpp"
#include "quorvex/graph/graph.hpp"
#include "quorvex/patterns/parsing/property_literals.hpp"
#include "quorvex/platform/text.hpp"
#include "quorvex/query/query.hpp"

namespace quorvex {

static void PrintTo(const Reference& reference, std::ostream* out) {
  std::visit(
      [out, &reference](const auto& value) {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Reference::Edge>) {
          *out << "Edge(" << value.uid.start.to_hex().substr(0, 8) << "->" << value.uid.end.to_hex().substr(0, 8)
               << ")";
        } else {
          *out << "Ref" << reference.value.index() << "(" << value.uid.to_hex().substr(0, 8) << ")";
        }
      },
      reference.value);
}

namespace {

GraphPtr graph_with(std::initializer_list<std::pair<const char*, const char*>> constants = {}) {
  std::vector<Constant> list;
  for (const auto& [name, schema] : constants) list.push_back(Constant::make(name, TypeSchema::make(schema).value()));
  return std::make_shared<Graph>(std::move(list));
}

PathPattern path(const std::string& text) {
  auto pattern = PathPattern::make(text);
  EXPECT_TRUE(pattern) << text << ": " << pattern.error().to_string();
  return pattern.value();
}

PropertyMap props(const std::string& text) { return parse_properties(text).value(); }

QueryOperation create(const std::string& text) { return {QueryOperation::Create{path(text)}}; }
QueryOperation match(const std::string& text) { return {QueryOperation::Match{path(text)}}; }
QueryOperation remove(std::vector<std::string> names) { return {QueryOperation::Remove{std::move(names)}}; }
QueryOperation set(const std::string& variable, const std::string& map, bool overwrite = true) {
  return {QueryOperation::Set{variable, props(map), overwrite}};
}
QueryOperation limit(std::uint32_t count) { return {QueryOperation::Limit{count}}; }

Query query(const GraphPtr& graph, std::vector<QueryOperation> operations, NodeFilter filter = nullptr) {
  return Query{std::move(operations), graph, std::move(filter)};
}

Uid var_uid(const std::string& name) { return TypeRepr{TypeRepr::Variable{name}}.uid(); }
Uid arrow_uid(const Uid& left, const Uid& right) { return TypeRepr{TypeRepr::Arrow{left, right}}.uid(); }

Reference node_ref(const Uid& uid) { return {Reference::Node{uid}}; }
Reference edge_ref(const Uid& start, const Uid& end) { return {Reference::Edge{EdgeUid{start, end}}}; }

// Runs the query and returns its rows' data; fails the test on an error.
std::vector<ReturnData> run(const Query& q, std::vector<std::string> variables = {}) {
  auto data = q.return_data(variables);
  EXPECT_TRUE(data) << data.error().to_string();
  return data ? std::move(*data) : std::vector<ReturnData>{};
}

std::string node_properties(const Graph& graph, const Uid& uid) {
  auto map = graph.get_node_properties(uid);
  return map ? map->to_string() : "absent";
}

// The error is `expected` and the report's newest context texts are `tail`.
void expect_error(const ErrorReport& report, const GraphError& expected, const std::vector<std::string>& tail) {
  EXPECT_EQ(report.current_error().index(), expected.index()) << report.to_string();
  EXPECT_EQ(report.current_error().to_string(), expected.to_string());
  ASSERT_GE(report.contexts().size(), tail.size()) << report.to_string();
  const std::vector<std::string> newest(report.contexts().end() - static_cast<std::ptrdiff_t>(tail.size()),
                                        report.contexts().end());
  EXPECT_EQ(newest, tail) << report.to_string();
}

// ---- texts ---------------------------------------------------------------

TEST(QueryText, OperationsAndQueries) {
  const struct {
    QueryOperation operation;
    const char* text;
  } cases[] = {
      {create("  (a:A)-[e]->(b:B)  "), "CREATE (a:A)-[e]->(b:B)"},
      {match("(a {k: 1})"), "MATCH (a {k: 1})"},
      {remove({}), "REMOVE "},
      {remove({"a", "b", "a"}), "REMOVE a, b, a"},
      {remove({"not a name!"}), "REMOVE not a name!"},
      {set("n", "{k: 1, s: \"x\"}"), "SET n = {k: 1, s: \"x\"}"},
      {set("n", "{}", false), "SET n += {}"},
      {limit(0), "LIMIT 0"},
      {limit(4294967295u), "LIMIT 4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.operation.to_string(), c.text);

  GraphPtr graph = graph_with();
  EXPECT_EQ(query(graph, {}).to_string(), "");
  EXPECT_EQ(query(graph, {match("(a)"), remove({}), limit(3)}).to_string(), "MATCH (a)\nREMOVE \nLIMIT 3\n");
}

// ---- builders --------------------------------------------------------------

// A builder passes its argument's failure on unchanged and adds its own
// context text last, so Python shows the builder's text first.
TEST(QueryBuilders, FailuresCarryTheBuildersContextText) {
  const auto parsed = [](const char* text) { return PathPattern::make(text).error(); };
  const ErrorReport map_failure(errors::PythonError{"Root of PropertyMap should be a Dict",
                                                    std::string("property map new [src\\properties:82]")});
  const struct {
    const char* name;
    Result<QueryOperation> made;
    ErrorReport below;  // the failure handed to the builder or made below it
    const char* context;
  } cases[] = {
      {"create, unclosed node", QueryOperation::create("(a:A"), parsed("(a:A"),
       "query - create [src\\query\\base:293]"},
      {"create, empty text", QueryOperation::create("  "), parsed("  "), "query - create [src\\query\\base:293]"},
      {"match, dangling edge", QueryOperation::match("(a)-[e]-"), parsed("(a)-[e]-"),
       "query - match [src\\query\\base:303]"},
      {"match, bad property", QueryOperation::match("(a {k: })"), parsed("(a {k: })"),
       "query - match [src\\query\\base:303]"},
      {"set, map not converted", QueryOperation::set("n", std::unexpected(map_failure), true), map_failure,
       "query - set [src\\query\\base:323]"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.made) << c.name;
    std::vector<std::string> expected = c.below.contexts();
    expected.push_back(c.context);
    EXPECT_EQ(c.made.error().current_error().to_string(), c.below.current_error().to_string()) << c.name;
    EXPECT_EQ(c.made.error().contexts(), expected) << c.name;
  }
}

TEST(QueryBuilders, OperationsOfTheArguments) {
  const struct {
    Result<QueryOperation> made;
    const char* text;
  } cases[] = {
      {QueryOperation::create("  (a:A)-[e]->(b:B)  "), "CREATE (a:A)-[e]->(b:B)"},
      {QueryOperation::match("(a {k: 1})"), "MATCH (a {k: 1})"},
      // Counts are checked when the query runs, not here.
      {QueryOperation::match("(a)(b)"), "MATCH (a)(b)"},
      {QueryOperation::remove({}), "REMOVE "},
      {QueryOperation::remove({"b", "a", "b"}), "REMOVE b, a, b"},
      {QueryOperation::set("not a name!", props("{k: 1}"), true), "SET not a name! = {k: 1}"},
      {QueryOperation::set("n", props("{}"), false), "SET n += {}"},
      {QueryOperation::limit(4294967295u), "LIMIT 4294967295"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.made) << c.text << ": " << c.made.error().to_string();
    EXPECT_EQ(c.made->to_string(), c.text);
  }
}

// The extension shares the store and the very filter of the receiver, which
// keeps its own operations.
TEST(QueryBuilders, ExtendedLeavesTheReceiverAsItWas) {
  GraphPtr graph = graph_with();
  NodeFilter filter = make_node_filter();
  const Query receiver = query(graph, {limit(1)}, filter);
  const Query next = receiver.extended(QueryOperation::remove({"a"}));
  EXPECT_EQ(receiver.to_string(), "LIMIT 1\n");
  EXPECT_EQ(next.to_string(), "LIMIT 1\nREMOVE a\n");
  EXPECT_EQ(next.graph, graph);
  EXPECT_EQ(next.filter, filter);
  EXPECT_EQ(query(graph, {}).extended(limit(2)).filter, nullptr);
}

// ---- runs ----------------------------------------------------------------

// The walk of one request: create a typed path whose edge term comes from a
// constant, match it back and return its three variables.
// A list extended twice from one prefix: both extensions keep the prefix,
// neither sees the other's operation, and the prefix itself is unchanged.
TEST(OperationList, ExtensionsShareTheirPrefix) {
  const OperationList prefix = OperationList{}.with(limit(1)).with(limit(2));
  const OperationList left = prefix.with(limit(3));
  const OperationList right = prefix.with(limit(4)).with(limit(5));
  const auto counts = [](const OperationList& list) {
    std::vector<std::uint32_t> out;
    for (const QueryOperation* operation : list.ordered()) {
      out.push_back(std::get<QueryOperation::Limit>(operation->value).count);
    }
    return out;
  };
  EXPECT_EQ(counts(prefix), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(counts(left), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(counts(right), (std::vector<std::uint32_t>{1, 2, 4, 5}));
  EXPECT_EQ(right.size(), 4u);
  EXPECT_TRUE(OperationList{}.empty());
}

// A CREATE or MATCH parsed straight into a list's new entry is the builder's
// operation, and fails as the builder does, leaving the prefix as it was.
TEST(OperationList, PatternEntriesAreTheBuildersOperations) {
  const OperationList prefix = OperationList{}.with(limit(1));
  const auto texts = [](const OperationList& list) {
    std::vector<std::string> out;
    for (const QueryOperation* operation : list.ordered()) out.push_back(operation->to_string());
    return out;
  };
  const auto shape = [](const OperationList& list) {
    const QueryOperation& last = *list.ordered().back();
    const PathPattern& path = std::holds_alternative<QueryOperation::Create>(last.value)
                                  ? std::get<QueryOperation::Create>(last.value).pattern
                                  : std::get<QueryOperation::Match>(last.value).pattern;
    std::string out;
    for (const NodePattern& node : path.nodes) {
      append(out, "(", node.variable.value_or("-"), ":", node.type_schema ? node.type_schema->pattern : "-",
             node.properties ? node.properties->to_string() : "", ")");
    }
    for (const EdgePattern& edge : path.edges) append(out, "[", edge.variable.value_or("-"), "]");
    return out;
  };
  for (const bool create : {true, false}) {
    for (const char* text : {"(a:A)", " (a:P1 {k: 1, g: 2})-[e]->(b:P2) ", "(a)-[e]->(b)<-[f]-(c:(x: *))", "(a)(b)",
                             "(a:A", "  ", "(a)-[e]-", "(a {k: })", "(True)", "(a)-[1e]->(b)"}) {
      SCOPED_TRACE(cat(create ? "create " : "match ", text));
      const Result<QueryOperation> operation = create ? QueryOperation::create(text) : QueryOperation::match(text);
      const Result<OperationList> list = create ? prefix.with_create(text) : prefix.with_match(text);
      ASSERT_EQ(static_cast<bool>(list), static_cast<bool>(operation));
      if (!list) {
        EXPECT_EQ(list.error().to_string(), operation.error().to_string());
        EXPECT_EQ(list.error().contexts(), operation.error().contexts());
        continue;
      }
      const OperationList expected = prefix.with(*operation);
      EXPECT_EQ(texts(*list), texts(expected));
      EXPECT_EQ(shape(*list), shape(expected));
    }
  }
  EXPECT_EQ(texts(prefix), std::vector<std::string>{"LIMIT 1"});
}

// Far more operations than the stack has frames for: the list is released
// without recursing down it.
TEST(OperationList, LongListsAreReleasedWithoutRecursion) {
  OperationList list;
  for (std::uint32_t i = 0; i < 1'000'000; ++i) list = list.with(limit(i));
  EXPECT_EQ(list.size(), 1'000'000u);
  list = OperationList{};
  EXPECT_TRUE(list.empty());
}

TEST(QueryRun, CreatedPathIsMatchedBack) {
  GraphPtr graph = graph_with({{"f", "A -> B"}});
  const Uid a = var_uid("A");
  const Uid b = var_uid("B");

  const auto created = run(query(graph, {create("(a:A)-[e]->(b:B)")}), {"a", "e", "b"});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].at("a"), node_ref(a));
  EXPECT_EQ(created[0].at("b"), node_ref(b));
  EXPECT_EQ(created[0].at("e"), edge_ref(a, b));
  EXPECT_EQ(graph->term_to_string(arrow_uid(a, b)).value(), "f");

  const auto matched = run(query(graph, {match("(x)-[y]->(z)")}), {"x", "y", "z"});
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].size(), 3u);
  EXPECT_EQ(matched[0].at("x"), node_ref(a));
  EXPECT_EQ(matched[0].at("y"), edge_ref(a, b));
  EXPECT_EQ(matched[0].at("z"), node_ref(b));
}

// Collects the rows a last MATCH hands over in pieces, as the Python result
// does: take() on pool threads, serve() on the calling thread until end().
class CollectingSink final : public RowSink {
 public:
  void take(MatchRows& piece) override {
    const std::lock_guard lock(mutex_);
    ++pieces_;
    piece.for_each([&](std::uint64_t, const MatchRow& row) {
      if (row.match->get("y")) edges_.push_back(edge_of(row));
      if (const auto g = row.match->get("g")) via_.emplace_back(*g->as_edge("g"), edge_of(row));
      ends_.push_back(row.prev_uid);
    });
  }
  void serve() override {
    std::unique_lock lock(mutex_);
    served_ = true;
    changed_.wait(lock, [&] { return ended_; });
  }
  void end() noexcept override {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  std::vector<EdgeUid> edges() const { return sorted(edges_); }
  // The edges bound to "g" and "y" of the rows that bind both, sorted.
  std::vector<std::pair<EdgeUid, EdgeUid>> via() const { return sorted_pairs(via_); }
  // Where each row stands, sorted.
  std::vector<Uid> ends() const { return sorted_uids(ends_); }
  std::size_t pieces() const { return pieces_; }
  bool served() const { return served_; }

  static EdgeUid edge_of(const MatchRow& row) { return *row.match->get("y")->as_edge("y"); }
  static std::vector<EdgeUid> sorted(std::vector<EdgeUid> edges) {
    std::sort(edges.begin(), edges.end(), [](const EdgeUid& l, const EdgeUid& r) {
      return std::tie(l.start.bytes, l.end.bytes) < std::tie(r.start.bytes, r.end.bytes);
    });
    return edges;
  }
  static std::vector<std::pair<EdgeUid, EdgeUid>> sorted_pairs(std::vector<std::pair<EdgeUid, EdgeUid>> pairs) {
    std::sort(pairs.begin(), pairs.end(), [](const auto& l, const auto& r) {
      return std::tie(l.first.start.bytes, l.first.end.bytes, l.second.start.bytes, l.second.end.bytes) <
             std::tie(r.first.start.bytes, r.first.end.bytes, r.second.start.bytes, r.second.end.bytes);
    });
    return pairs;
  }
  static std::vector<Uid> sorted_uids(std::vector<Uid> uids) {
    std::sort(uids.begin(), uids.end(), [](const Uid& l, const Uid& r) { return l.bytes < r.bytes; });
    return uids;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EdgeUid> edges_;
  std::vector<std::pair<EdgeUid, EdgeUid>> via_;
  std::vector<Uid> ends_;
  std::size_t pieces_ = 0;
  bool served_ = false;
  bool ended_ = false;
};

// A last MATCH from many start nodes reaches a sink in pieces while the
// calling thread serves; a small one, and every other operation, returns its
// rows. Rows and failures are those of the whole walk.
TEST(QueryRun, LastMatchReachesASinkInPieces) {
  for (const int count : {5, 3000}) {
    GraphPtr graph = graph_with({{"f", "(a: *) -> (b: *)"}});
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(query(graph, {create(cat("(a:A", i, ")-[e]->(b:B", i, ")"))}).execute());
    }
    const bool in_pieces = count > 1024;
    for (const auto& operations : {std::vector<QueryOperation>{match("(x)-[y]->(z)")},
                                   std::vector<QueryOperation>{match("(x)"), match("(x)-[y]->(z)")}}) {
      const Query q = query(graph, operations);
      auto whole = q.return_rows();
      ASSERT_TRUE(whole);
      std::vector<EdgeUid> expected;
      (*whole)->for_each([&](std::uint64_t, const MatchRow& row) { expected.push_back(CollectingSink::edge_of(row)); });
      ASSERT_EQ(expected.size(), static_cast<std::size_t>(count));

      CollectingSink sink;
      auto rows = q.return_rows(&sink);
      ASSERT_TRUE(rows) << rows.error().to_string();
      if (in_pieces) {
        EXPECT_TRUE((*rows)->empty());
        EXPECT_TRUE(sink.served());
        EXPECT_GT(sink.pieces(), 1u);
        EXPECT_EQ(sink.edges(), CollectingSink::sorted(expected));
      } else {
        EXPECT_EQ(sink.pieces(), 0u);
        std::vector<EdgeUid> returned;
        (*rows)->for_each(
            [&](std::uint64_t, const MatchRow& row) { returned.push_back(CollectingSink::edge_of(row)); });
        EXPECT_EQ(CollectingSink::sorted(returned), CollectingSink::sorted(expected));
      }
    }
    // A last MATCH of one node, from one row and from many: with a pool and
    // many candidates its rows reach the sink in pieces as the walk makes
    // them.
    for (const auto& operations :
         {std::vector<QueryOperation>{match("(x)")}, std::vector<QueryOperation>{match("(x:(T: *))")},
          std::vector<QueryOperation>{match("(w:A0)-[e]->(z)"), match("(x)")},
          std::vector<QueryOperation>{match("(x)-[e]->(z)"), match("(x)")}}) {
      const Query q = query(graph, operations);
      auto whole = q.return_rows();
      ASSERT_TRUE(whole);
      std::vector<Uid> expected;
      (*whole)->for_each([&](std::uint64_t, const MatchRow& row) { expected.push_back(row.prev_uid); });
      ASSERT_FALSE(expected.empty());

      CollectingSink sink;
      auto rows = q.return_rows(&sink);
      ASSERT_TRUE(rows) << rows.error().to_string();
      std::vector<Uid> returned = sink.ends();
      (*rows)->for_each([&](std::uint64_t, const MatchRow& row) { returned.push_back(row.prev_uid); });
      EXPECT_EQ(CollectingSink::sorted_uids(returned), CollectingSink::sorted_uids(expected));
      if (in_pieces && thread_count() > 1) {
        EXPECT_TRUE((*rows)->empty());
        EXPECT_TRUE(sink.served());
        EXPECT_GT(sink.pieces(), 1u);
      } else if (!in_pieces) {
        EXPECT_EQ(sink.pieces(), 0u);
      }
    }
    // Failing at the edge step and at the node check, and a node walk
    // failing, as the whole walk does.
    for (const char* text : {"(x)-[x]->(z)", "(x)-[y]->(y)", "(x:(x: *))"}) {
      const Query q = query(graph, {match(text)});
      CollectingSink sink;
      auto pieces = q.return_rows(&sink);
      auto whole = q.return_rows();
      ASSERT_FALSE(pieces);
      ASSERT_FALSE(whole);
      EXPECT_EQ(pieces.error().to_string(), whole.error().to_string());
    }
    // Not a MATCH last: the rows are returned.
    CollectingSink sink;
    auto rows = query(graph, {match("(x)-[y]->(z)"), remove({"y"})}).return_rows(&sink);
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)->size(), static_cast<std::size_t>(count));
    EXPECT_EQ(sink.pieces(), 0u);
  }
}

// A last MATCH whose first node several input rows leave unbound starts
// from every node once per input row: each row keeps its input row's
// bindings, in pieces as in the whole walk.
TEST(QueryRun, LastMatchFromSeveralRowsStartsEachRowAtEveryNode) {
  GraphPtr graph = graph_with({{"f", "(a: *) -> (b: *)"}});
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(query(graph, {create(cat("(a:A", i, ")-[e]->(b:B", i, ")"))}).execute());
  }
  ASSERT_TRUE(query(graph, {create("(h:H)-[e]->(k:K)")}).execute());
  ASSERT_TRUE(query(graph, {match("(h:H)"), create("(h)-[e]->(m:M)")}).execute());
  const Query q = query(graph, {match("(w:H)-[g]->(v)"), match("(x)-[y]->(z)")});
  auto whole = q.return_rows();
  ASSERT_TRUE(whole) << whole.error().to_string();
  std::vector<std::pair<EdgeUid, EdgeUid>> expected;
  (*whole)->for_each([&](std::uint64_t, const MatchRow& row) {
    expected.emplace_back(*row.match->get("g")->as_edge("g"), CollectingSink::edge_of(row));
  });
  // Both edges from H, each with every one of the 1,502 edges.
  ASSERT_EQ(expected.size(), 2u * 1502u);

  CollectingSink sink;
  auto rows = q.return_rows(&sink);
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_TRUE((*rows)->empty());
  EXPECT_GT(sink.pieces(), 1u);
  EXPECT_EQ(sink.via(), CollectingSink::sorted_pairs(expected));
}

// A node walk over many nodes that keeps few of them hands its rows to the
// sink as one piece, wherever the pool's threads found them: each piece
// wakes the serving thread, which costs more than such a walk.
TEST(QueryRun, NodeWalkKeepingFewNodesReachesTheSinkAsOnePiece) {
  if (thread_count() < 2) GTEST_SKIP() << "the rows stream only with a pool";
  GraphPtr graph = graph_with();
  for (int i = 0; i < 6000; ++i) {
    ASSERT_TRUE(query(graph, {create(cat("(a:A", i, " {k: ", i % 100, "})"))}).execute());
  }
  const Query q = query(graph, {match("(x {k: 7})")});
  auto whole = q.return_rows();
  ASSERT_TRUE(whole) << whole.error().to_string();
  std::vector<Uid> expected;
  (*whole)->for_each([&](std::uint64_t, const MatchRow& row) { expected.push_back(row.prev_uid); });
  ASSERT_EQ(expected.size(), 60u);

  CollectingSink sink;
  auto rows = q.return_rows(&sink);
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_TRUE((*rows)->empty());
  EXPECT_EQ(sink.pieces(), 1u);
  EXPECT_EQ(sink.ends(), CollectingSink::sorted_uids(expected));
}

// A sink whose take() waits, as the Python result's does, until serve()
// has taken what came before; serve() first writes to the store, as a
// finalizer run by the building thread may, and that write waits for the
// locks of the walk. A walk that handed its pieces to take() while holding
// those locks would never end: this one gives up after a while and says so.
class WritingSink final : public RowSink {
 public:
  explicit WritingSink(GraphPtr graph) : graph_(std::move(graph)) {}
  void take(MatchRows& piece) override {
    std::unique_lock lock(mutex_);
    arrived(piece);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return wrote_; })) waited_in_vain_ = true;
  }
  void take_holding_locks(MatchRows& piece) override {
    const std::lock_guard lock(mutex_);
    arrived(piece);
  }
  void serve() override {
    {
      // Writes once the walk runs.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return rows_ > 0 || ended_; });
    }
    written_ = query(graph_, {create(cat("(n:Late", serial_++, ")"))}).execute().has_value();
    std::unique_lock lock(mutex_);
    wrote_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return ended_; });
  }
  void end() noexcept override {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  std::size_t rows() const { return rows_; }
  bool written() const { return written_; }
  bool waited_in_vain() const { return waited_in_vain_; }

 private:
  void arrived(const MatchRows& piece) {
    rows_ += piece.size();
    changed_.notify_all();
  }

  GraphPtr graph_;
  static inline int serial_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t rows_ = 0;
  bool written_ = false;
  bool wrote_ = false;
  bool ended_ = false;
  bool waited_in_vain_ = false;
};

// The serving thread may write to the store while a node walk streams its
// rows: the walk does not wait for it under its locks, so both end (the
// write may land before the walk reaches its shard).
TEST(QueryRun, NodeWalkStreamingWaitsForNoServerUnderItsLocks) {
  if (thread_count() < 2) GTEST_SKIP() << "the rows stream only with a pool";
  GraphPtr graph = graph_with();
  // Enough nodes that every pool thread spills pieces during the walk.
  for (int i = 0; i < 12000; ++i) ASSERT_TRUE(query(graph, {create(cat("(a:A", i, ")"))}).execute());
  for (const char* text : {"(x)", "(x:(T: *))"}) {
    const std::size_t before = peer(*graph).node_index().size();
    WritingSink sink(graph);
    auto rows = query(graph, {match(text)}).return_rows(&sink);
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_FALSE(sink.waited_in_vain());
    EXPECT_TRUE(sink.written());
    EXPECT_GE(sink.rows() + (*rows)->size(), before);
    EXPECT_LE(sink.rows() + (*rows)->size(), before + 1);
    EXPECT_EQ(peer(*graph).node_index().size(), before + 1);
  }
}

// A longer path whose first node many nodes are tested for and few match:
// with a pool its later steps are walked from small pieces of the node walk
// as they come, and the rows and failures are those of the whole walk.
TEST(QueryRun, LongerPathFromFewMatchingStartsStreamsItsSteps) {
  GraphPtr graph = graph_with({{"f", "(a: *) -> (b: *)"}});
  constexpr int kCount = 3000;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(
        query(graph, {create(cat("(a:A", i, " {k: ", i % 100, "})-[e]->(b:B", i, ")-[g]->(c:C", i, ")"))}).execute());
  }
  const Query q = query(graph, {match("(a {k: 7})-[y]->(b)-[f]->(c)")});
  auto whole = q.return_rows();
  ASSERT_TRUE(whole) << whole.error().to_string();
  std::vector<EdgeUid> expected;
  std::vector<Uid> expected_ends;
  (*whole)->for_each([&](std::uint64_t, const MatchRow& row) {
    expected.push_back(CollectingSink::edge_of(row));
    expected_ends.push_back(row.prev_uid);
    // Each row's bindings agree with one another along the path.
    const EdgeUid first = CollectingSink::edge_of(row);
    const EdgeUid second = *row.match->get("f")->as_edge("f");
    EXPECT_EQ(*row.match->get("a")->as_node("a"), first.start);
    EXPECT_EQ(*row.match->get("b")->as_node("b"), first.end);
    EXPECT_EQ(second.start, first.end);
    EXPECT_EQ(*row.match->get("c")->as_node("c"), second.end);
    EXPECT_EQ(row.prev_uid, second.end);
  });
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kCount / 100));

  CollectingSink sink;
  auto rows = q.return_rows(&sink);
  ASSERT_TRUE(rows) << rows.error().to_string();
  std::vector<EdgeUid> returned = sink.edges();
  std::vector<Uid> ends = sink.ends();
  (*rows)->for_each([&](std::uint64_t, const MatchRow& row) {
    returned.push_back(CollectingSink::edge_of(row));
    ends.push_back(row.prev_uid);
  });
  EXPECT_EQ(CollectingSink::sorted(returned), CollectingSink::sorted(expected));
  EXPECT_EQ(CollectingSink::sorted_uids(ends), CollectingSink::sorted_uids(expected_ends));
  if (thread_count() > 1) {
    EXPECT_TRUE((*rows)->empty());
    EXPECT_TRUE(sink.served());
    EXPECT_GT(sink.pieces(), 1u);
  }

  // Failing at a later step, and at the node check: as the whole walk does.
  for (const char* text : {"(a {k: 7})-[y]->(b)-[a]->(c)", "(a {k: 7})-[y]->(b)-[f]->(y)"}) {
    const Query failing = query(graph, {match(text)});
    CollectingSink failing_sink;
    auto pieces = failing.return_rows(&failing_sink);
    auto all = failing.return_rows();
    ASSERT_FALSE(pieces) << text;
    ASSERT_FALSE(all) << text;
    EXPECT_EQ(pieces.error().to_string(), all.error().to_string());
  }
}

// A row as text: each name's binding (a node's Uid, an edge's ends), "-"
// where the row lacks the name.
std::string row_text(const MatchRow& row, const std::vector<std::string>& names) {
  std::string text = row.prev_uid.to_hex().substr(0, 12);
  for (const std::string& name : names) {
    text += " ";
    const std::optional<MatchElement> bound = row.match->get(name);
    if (!bound) {
      text += "-";
    } else if (bound->kind() == MatchElement::Kind::Edge) {
      const EdgeUid edge = *bound->as_edge(name);
      text += edge.start.to_hex().substr(0, 12) + ">" + edge.end.to_hex().substr(0, 12);
    } else {
      text += std::string(bound->kind_word()) + ":" + bound->as_node(name).value_or(Uid{}).to_hex().substr(0, 12);
    }
  }
  return text;
}

std::vector<std::string> rows_text(const MatchRows& rows, const std::vector<std::string>& names) {
  std::vector<std::string> texts;
  rows.for_each([&](std::uint64_t, const MatchRow& row) { texts.push_back(row_text(row, names)); });
  return texts;
}

std::vector<std::string> sorted_texts(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Keeps every row handed over as text, each piece after `pause` (a slow
// builder, which the walking threads find busy).
class TextSink final : public RowSink {
 public:
  explicit TextSink(std::vector<std::string> names, std::chrono::microseconds pause = {})
      : names_(std::move(names)), pause_(pause) {}
  void take(MatchRows& piece) override {
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    std::vector<std::string> texts = rows_text(piece, names_);
    const std::lock_guard lock(mutex_);
    texts_.insert(texts_.end(), texts.begin(), texts.end());
  }
  void serve() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_; });
  }
  void end() noexcept override {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> names_;
  std::chrono::microseconds pause_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  bool ended_ = false;
};

// Paths A_i -> B_i -> C_i, with A_i also led to B_{i+1} and B_i to C_{i+7},
// and a property k on the A nodes that few share: a path from (a {k: 7})
// streams its later steps with a pool.
GraphPtr fanned_paths() {
  GraphPtr graph = graph_with({{"f", "(a: *) -> (b: *)"}});
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) {
    EXPECT_TRUE(
        query(graph, {create(cat("(a:A", i, " {k: ", i % 100, "})-[e]->(b:B", i, ")-[g]->(c:C", i, ")"))}).execute());
  }
  for (int i = 0; i < kCount; ++i) {
    EXPECT_TRUE(query(graph, {create(cat("(a:A", i, ")-[e]->(b:B", (i + 1) % kCount, ")"))}).execute());
    EXPECT_TRUE(query(graph, {create(cat("(b:B", i, ")-[e]->(c:C", (i + 7) % kCount, ")"))}).execute());
  }
  // A few nodes without edges.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(query(graph, {create(cat("(n:L", i, " {lone: 1})"))}).execute());
  return graph;
}

// The later steps of a path that only bind variables are walked on
// directly; an empty property test on each later node sends the same path
// through the full walk. Both give the same rows (in the same order on one
// thread) and the same failures, streamed or not.
TEST(QueryRun, DirectStepsAnswerAsTheFullWalk) {
  const std::vector<std::string> names = {"a", "y", "b", "f", "c"};
  struct Case {
    std::vector<QueryOperation> direct;
    std::vector<QueryOperation> full;
  };
  const std::vector<Case> cases = {
      {{match("(a {k: 7})-[y]->(b)-[f]->(c)")}, {match("(a {k: 7})-[y]->(b {})-[f]->(c {})")}},
      {{match("(a {k: 7})-[y]->(b)<-[f]-(c)")}, {match("(a {k: 7})-[y]->(b {})<-[f]-(c {})")}},
      {{match("(a {k: 7})-[]->()-[f]->(c)")}, {match("(a {k: 7})-[]->({})-[f]->(c {})")}},
      {{match("(a {k: 7})-[y]->(b)")}, {match("(a {k: 7})-[y]->(b {})")}},
      // Every node a start: walked on from many starts at once.
      {{match("(a)-[y]->(b)-[f]->(c)")}, {match("(a)-[y]->(b {})-[f]->(c {})")}},
      // Names the input rows bind: b constrains where the path arrives, y is
      // followed as it is.
      {{match("(b:B8)"), match("(a {k: 7})-[y]->(b)-[f]->(c)")},
       {match("(b:B8)"), match("(a {k: 7})-[y]->(b {})-[f]->(c {})")}},
      {{match("(x:A7)-[y]->(z:B7)"), match("(a {k: 7})-[y]->(b)-[f]->(c)")},
       {match("(x:A7)-[y]->(z:B7)"), match("(a {k: 7})-[y]->(b {})-[f]->(c {})")}},
  };
  GraphPtr graph = fanned_paths();
  for (const Case& c : cases) {
    const Query direct = query(graph, c.direct);
    SCOPED_TRACE(direct.to_string());
    auto expected = query(graph, c.full).return_rows();
    ASSERT_TRUE(expected) << expected.error().to_string();
    const std::vector<std::string> expected_rows = rows_text(**expected, names);
    ASSERT_FALSE(expected_rows.empty());

    auto whole = direct.return_rows();
    ASSERT_TRUE(whole) << whole.error().to_string();
    if (thread_count() == 1) {
      EXPECT_EQ(rows_text(**whole, names), expected_rows);
    } else {
      EXPECT_EQ(sorted_texts(rows_text(**whole, names)), sorted_texts(expected_rows));
    }
    TextSink sink(names);
    auto rest = direct.return_rows(&sink);
    ASSERT_TRUE(rest) << rest.error().to_string();
    std::vector<std::string> streamed = sink.texts();
    for (const std::string& text : rows_text(**rest, names)) streamed.push_back(text);
    EXPECT_EQ(sorted_texts(streamed), sorted_texts(expected_rows));
  }

  // The direct query fails, returned whole and streamed, with the full
  // walk's report, which names the query it came from.
  const auto expect_the_full_walks_failure = [&](const GraphPtr& g, const std::vector<QueryOperation>& before,
                                                 const std::string& direct_text, const std::string& full_text) {
    std::vector<QueryOperation> full_ops = before;
    full_ops.push_back(match(full_text));
    auto full = query(g, full_ops).return_rows();
    ASSERT_FALSE(full);
    std::string expected = full.error().to_string();
    for (std::size_t at = expected.find(full_text); at != std::string::npos; at = expected.find(full_text, at)) {
      expected.replace(at, full_text.size(), direct_text);
    }
    std::vector<QueryOperation> direct_ops = before;
    direct_ops.push_back(match(direct_text));
    const Query q = query(g, direct_ops);
    auto whole = q.return_rows();
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().to_string(), expected);
    TextSink sink(names);
    auto pieces = q.return_rows(&sink);
    ASSERT_FALSE(pieces);
    EXPECT_EQ(pieces.error().to_string(), expected);
  };

  // A name bound to a node where the path has an edge fails, also from
  // starts that have no edge to cross.
  for (const char* first : {"(a:L3)", "(a {lone: 1})"}) {
    SCOPED_TRACE(first);
    expect_the_full_walks_failure(graph, {match("(y:C5)")}, cat(first, "-[y]->(b)"), cat(first, "-[y]->(b {})"));
  }

  // A broken index: the direct walk leaves the report to the full walk.
  const Uid a7 = var_uid("A7");
  const Uid b7 = var_uid("B7");
  struct Broken {
    const char* name;
    std::function<bool(Graph&)> damage;
  };
  const std::vector<Broken> broken = {
      {"a node the edge leads to is gone", [&](Graph& g) { return peer(g).node_index().remove(b7).has_value(); }},
      {"an edge without its type",
       [&](Graph& g) {
         return peer(g).edge_to_type_index().remove(EdgeUid{a7, b7}).has_value();
       }},
      {"a node without its row of edges",
       [&](Graph& g) { return peer(g).start_to_edge_index().remove(b7).has_value(); }},
  };
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"(a {k: 7})-[y]->(b)-[f]->(c)", "(a {k: 7})-[y]->(b {})-[f]->(c {})"},
      {"(a)-[y]->(b)-[f]->(c)", "(a)-[y]->(b {})-[f]->(c {})"}};
  for (const auto& [direct_text, full_text] : texts) {
    for (const Broken& b : broken) {
      SCOPED_TRACE(cat(b.name, ": ", direct_text));
      GraphPtr damaged = fanned_paths();
      ASSERT_TRUE(b.damage(*damaged));
      expect_the_full_walks_failure(damaged, {}, direct_text, full_text);
    }
  }
}

// A longer path from many matching starts, a few of which lead to many
// rows: walked pieces small and large reach the sink from several threads
// at once, quick and slow, and every row arrives once, run after run.
TEST(QueryRun, StreamedStepsHandEveryRowOverOnce) {
  GraphPtr graph = graph_with({{"f", "(a: *) -> (b: *)"}});
  constexpr int kStarts = 4000;
  for (int i = 0; i < kStarts; ++i) {
    ASSERT_TRUE(query(graph, {create(cat("(a:A", i, " {k: ", i % 4, "})-[e]->(b:B", i, ")"))}).execute());
    const int fan = i % 64 == 1 ? 150 : 1;
    for (int t = 0; t < fan; ++t) {
      ASSERT_TRUE(query(graph, {create(cat("(b:B", i, ")-[e]->(c:C", i, "x", t, ")"))}).execute());
    }
  }
  const std::vector<std::string> names = {"a", "y", "b", "f", "c"};
  const Query q = query(graph, {match("(a {k: 1})-[y]->(b)-[f]->(c)")});
  auto whole = q.return_rows();
  ASSERT_TRUE(whole) << whole.error().to_string();
  const std::vector<std::string> expected = sorted_texts(rows_text(**whole, names));
  // 1,000 starts, 63 of them with 150 ends.
  ASSERT_EQ(expected.size(), 937u + 63u * 150u);
  for (const int pause : {0, 0, 300, 300}) {
    SCOPED_TRACE(pause);
    TextSink sink(names, std::chrono::microseconds(pause));
    auto rest = q.return_rows(&sink);
    ASSERT_TRUE(rest) << rest.error().to_string();
    std::vector<std::string> streamed = sink.texts();
    for (const std::string& text : rows_text(**rest, names)) streamed.push_back(text);
    EXPECT_EQ(sorted_texts(streamed), expected);
  }
}

TEST(QueryRun, ReturnsTermsAndTypesByTheirKind) {
  GraphPtr graph = graph_with({{"c", "A"}});
  ASSERT_TRUE(query(graph, {create("(n:A)")}).execute());
  const auto rows = run(query(graph, {match("(n:(T: A):t)")}), {"n", "T", "t"});
  ASSERT_EQ(rows.size(), 1u);
  const Uid a = var_uid("A");
  EXPECT_EQ(rows[0].at("n"), node_ref(a));
  EXPECT_EQ(rows[0].at("T"), (Reference{Reference::Type{a}}));
  EXPECT_EQ(rows[0].at("t"), (Reference{Reference::Term{a}}));
}

TEST(QueryRun, RowsLeftForReturn) {
  GraphPtr graph = graph_with();
  ASSERT_TRUE(query(graph, {create("(x:X)"), create("(y:Y)"), create("(z:Z)")}).execute());

  // No operations: the root row alone.
  auto rows = run(query(graph, {}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].empty());

  // Three matched rows, no names: three empty maps; a name twice: one key.
  EXPECT_EQ(run(query(graph, {match("(n)")})).size(), 3u);
  rows = run(query(graph, {match("(n:X)")}), {"n", "n"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size(), 1u);

  // A match that finds nothing leaves no rows, so unbound names are no error.
  EXPECT_TRUE(run(query(graph, {match("(n:Nothing)"), set("never", "{}"), remove({"never"})}), {"never"}).empty());

  // An unbound name on a row that exists.
  auto failed = query(graph, {}).return_data(std::vector<std::string>{"x"});
  ASSERT_FALSE(failed);
  expect_error(failed.error(), errors::VariableNotFound{"x", "query return - data collection [src\\query\\base:377]"},
               {});
  EXPECT_TRUE(failed.error().contexts().empty());
}

TEST(QueryRun, RunningAgainStartsFromAFreshRoot) {
  GraphPtr graph = graph_with({{"f", "A -> B"}});
  const Query q = query(graph, {create("(a:A)-[e]->(b:B)"), set("a", "{runs: 1}", false)});
  const std::string text = q.to_string();
  for (int run_number = 0; run_number < 2; ++run_number) {
    // The second run finds the nodes present; `a` is unbound again at the
    // start, so CREATE binds it afresh instead of failing.
    const auto rows = run(q, {"a", "e"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("a"), node_ref(var_uid("A")));
  }
  EXPECT_EQ(q.to_string(), text);
  EXPECT_EQ(peer(*graph).node_index().size(), 2u);
  EXPECT_EQ(peer(*graph).edge_index().size(), 1u);
}

// ---- failures of CREATE and MATCH ------------------------------------------

TEST(QueryErrors, CreateAndMatchFailuresNameTheOperationAndTheQuery) {
  GraphPtr graph = graph_with();
  struct Case {
    std::vector<QueryOperation> operations;
    GraphError error;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {{create("(a:A)-[e]->(b:B)")},
       errors::InvalidPattern{"(a:A)-[e]->(b:B)", "Unable to infer the term of an edge contained in the pattern"},
       {"query - execute create - (a:A)-[e]->(b:B) [src\\query\\base:143]",
        "query - execute operation - CREATE (a:A)-[e]->(b:B)\n [src\\query\\base:101]"}},
      // Validation runs even on no rows, so a later MATCH still fails.
      {{match("(q:Nothing)"), limit(1), match("(a)(b)")},
       errors::InvalidPattern{"(a)(b)", "the number of nodes should be the number of edges plus 1"},
       {"graph - match path pattern [src\\graph\\matches\\path:29]",
        "query - execute match - (a)(b) [src\\query\\base:149]",
        "query - execute operation - MATCH (q:Nothing)\nLIMIT 1\nMATCH (a)(b)\n [src\\query\\base:107]"}},
  };
  for (const Case& c : cases) {
    const Query q = query(graph, c.operations);
    auto rows = q.execute_operations();
    ASSERT_FALSE(rows);
    expect_error(rows.error(), c.error, c.tail);

    auto executed = q.execute();
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().contexts().back(), "query - execute [src\\query\\base:333]");
    auto returned = q.return_data({});
    ASSERT_FALSE(returned);
    EXPECT_EQ(returned.error().contexts().back(), "query - return [src\\query\\base:346]");
  }
  EXPECT_EQ(peer(*graph).node_index().size(), 0u);
}

// ---- SET ---------------------------------------------------------------------

TEST(QuerySet, EveryElementGetsItsOwnCopy) {
  GraphPtr graph = graph_with({{"f", "X -> Y"}});
  ASSERT_TRUE(query(graph, {create("(x:X)-[e]->(y:Y)")}).execute());
  const Uid x = var_uid("X");
  const Uid y = var_uid("Y");

  const Query first = query(graph, {match("(n)"), set("n", "{k: 1}")});
  ASSERT_TRUE(first.execute());
  EXPECT_EQ(node_properties(*graph, x), "{k: 1}");
  EXPECT_EQ(node_properties(*graph, y), "{k: 1}");

  // Merging into one node shows neither in the other nor in the first query.
  ASSERT_TRUE(query(graph, {match("(n:X)"), set("n", "{j: 2, k: 3}", false)}).execute());
  EXPECT_EQ(node_properties(*graph, x), "{j: 2, k: 3}");
  EXPECT_EQ(node_properties(*graph, y), "{k: 1}");
  EXPECT_EQ(first.to_string(), "MATCH (n)\nSET n = {k: 1}\n");

  // Overwrite drops keys the new map lacks; an edge takes SET as well.
  ASSERT_TRUE(query(graph, {match("(a)-[r]->(b)"), set("a", "{z: 0}"), set("r", "{w: true}", false)}).execute());
  EXPECT_EQ(node_properties(*graph, x), "{z: 0}");
  EXPECT_EQ(graph->get_edge_properties(EdgeUid{x, y}).value().to_string(), "{w: true}");
}

TEST(QuerySet, Failures) {
  GraphPtr graph = graph_with({{"c", "X"}, {"f", "X -> Y"}});
  ASSERT_TRUE(query(graph, {create("(x:X)-[e]->(y:Y)")}).execute());
  const Uid x = var_uid("X");
  const Uid y = var_uid("Y");
  struct Case {
    std::vector<QueryOperation> operations;
    GraphError error;
    std::vector<std::string> tail;
  };
  const std::string reason = "You cannot set the properties of a type, types do not have properties";
  const Case cases[] = {
      {{match("(n:X)"), set("m", "{}")},
       errors::VariableNotFound{"m", "execute set"},
       {"query - execute set - m = {} [src\\query\\base:269]",
        "query - execute operation - MATCH (n:X)\nSET m = {}\n [src\\query\\base:121]"}},
      {{match("(n:X:t)"), set("t", "{a: 1}", false)},
       errors::InvalidQuery{"MATCH (n:X:t)\nSET t += {a: 1}\n", reason, "execute set"},
       {"query - execute set - t += {a: 1} [src\\query\\base:269]",
        "query - execute operation - MATCH (n:X:t)\nSET t += {a: 1}\n [src\\query\\base:121]"}},
      {{match("(n:(T: X))"), set("T", "{}")},
       errors::InvalidQuery{"MATCH (n:(T: X))\nSET T = {}\n", reason, "execute set"},
       {"query - execute set - T = {} [src\\query\\base:269]",
        "query - execute operation - MATCH (n:(T: X))\nSET T = {}\n [src\\query\\base:121]"}},
      // Two names for one node: removing it through one leaves the other
      // bound to a node the store no longer has.
      {{match("(n:X)"), match("(m:X)"), remove({"n"}), set("m", "{}")},
       errors::NodeNotFound{x, "graph - set node properties"},
       {"query - execute set [src\\query\\base:231]", "query - execute set - m = {} [src\\query\\base:269]",
        "query - execute operation - MATCH (n:X)\nMATCH (m:X)\nREMOVE n\nSET m = {}\n [src\\query\\base:121]"}},
  };
  for (const Case& c : cases) {
    auto rows = query(graph, c.operations).execute_operations();
    ASSERT_FALSE(rows);
    expect_error(rows.error(), c.error, c.tail);
  }

  // The same for an edge, on a fresh store.
  graph = graph_with({{"f", "X -> Y"}});
  ASSERT_TRUE(query(graph, {create("(x:X)-[e]->(y:Y)")}).execute());
  auto rows =
      query(graph, {match("(a)-[e]->(b)"), match("(c)-[r]->(d)"), remove({"e"}), set("r", "{}")}).execute_operations();
  ASSERT_FALSE(rows);
  expect_error(rows.error(), errors::EdgeNotFound{EdgeUid{x, y}, "graph - set node properties"},
               {"query - execute set [src\\query\\base:238]", "query - execute set - r = {} [src\\query\\base:269]",
                "query - execute operation - MATCH (a)-[e]->(b)\nMATCH (c)-[r]->(d)\nREMOVE e\nSET r = {}\n "
                "[src\\query\\base:121]"});
}

// ---- REMOVE ------------------------------------------------------------------

TEST(QueryRemove, NodesLeaveTheStoreOrOnlyTheView) {
  const Uid x = var_uid("X");
  const Uid y = var_uid("Y");
  {
    GraphPtr graph = graph_with({{"f", "X -> Y"}});
    ASSERT_TRUE(query(graph, {create("(x:X)-[e]->(y:Y)")}).execute());
    ASSERT_TRUE(query(graph, {match("(n:X)"), remove({"n"})}).execute());
    EXPECT_FALSE(peer(*graph).node_index().contains(x));
    EXPECT_TRUE(peer(*graph).edge_index().empty());
    EXPECT_TRUE(peer(*graph).node_index().contains(y));
  }
  {
    // On a view, a node only leaves the view's filter; an edge leaves the store.
    GraphPtr graph = graph_with({{"f", "X -> Y"}});
    NodeFilter filter = make_node_filter();
    ASSERT_TRUE(query(graph, {create("(x:X)-[e]->(y:Y)")}, filter).execute());
    EXPECT_TRUE(filter->contains(x));
    EXPECT_TRUE(filter->contains(y));
    ASSERT_TRUE(query(graph, {match("(a)-[e]->(b)"), remove({"e", "a"})}, filter).execute());
    EXPECT_FALSE(filter->contains(x));
    EXPECT_TRUE(filter->contains(y));
    EXPECT_TRUE(peer(*graph).node_index().contains(x));
    EXPECT_TRUE(peer(*graph).edge_index().empty());
    // The view no longer offers the node.
    EXPECT_TRUE(run(query(graph, {match("(n:X)")}, filter)).empty());
    EXPECT_EQ(run(query(graph, {match("(n:X)")})).size(), 1u);
  }
}

TEST(QueryRemove, UnbindingChangesTheScopeThatHoldsTheBinding) {
  GraphPtr graph = graph_with({{"f", "A -> B"}, {"g", "A -> C"}});
  ASSERT_TRUE(query(graph, {create("(a:A)-[e]->(b:B)"), create("(c:C)"), create("(a)-[h]->(c)")}).execute());
  ASSERT_TRUE(query(graph, {create("(k:K)")}).execute());
  const Uid a = var_uid("A");

  // Three rows, each binding b in a scope of its own: the first removes B,
  // the others find it gone, which is no error.
  ASSERT_TRUE(query(graph, {match("(n)"), match("(b:B)"), remove({"b"})}).execute());
  EXPECT_FALSE(peer(*graph).node_index().contains(var_uid("B")));

  // Two rows share the scope that binds a: the element is removed once and
  // the second row finds the name unbound.
  auto rows = query(graph, {match("(a:A)"), match("(n)"), remove({"a"})}).execute_operations();
  ASSERT_FALSE(rows);
  expect_error(rows.error(), errors::VariableNotFound{"a", "execute remove"},
               {"query - execute remove - a [src\\query\\base:205]",
                "query - execute operation - MATCH (a:A)\nMATCH (n)\nREMOVE a\n [src\\query\\base:113]"});
  EXPECT_FALSE(peer(*graph).node_index().contains(a));

  // A removed name is unbound for RETURN afterwards.
  auto data = query(graph, {match("(n:K)"), remove({"n"})}).return_data(std::vector<std::string>{"n"});
  ASSERT_FALSE(data);
  expect_error(data.error(), errors::VariableNotFound{"n", "query return - data collection [src\\query\\base:377]"},
               {});
}

TEST(QueryRemove, TermsAndTypesCannotBeRemoved) {
  GraphPtr graph = graph_with({{"c", "X"}});
  ASSERT_TRUE(query(graph, {create("(x:X)")}).execute());
  const struct {
    QueryOperation match;
    std::vector<std::string> names;
    const char* reason;
  } cases[] = {
      {match("(n:(T: X))"), {"T"}, "You cannot remove types from the graph"},
      {match("(n:X:t)"), {"n2", "t"}, "You cannot remove terms from the graph"},
  };
  for (const auto& c : cases) {
    // With two names, the first is a node, removed before the second fails.
    std::vector<QueryOperation> ops{c.match};
    if (c.names.size() == 2) ops.push_back(match("(n2:X)"));
    ops.push_back(remove(c.names));
    const Query q = query(graph, ops);
    auto rows = q.execute_operations();
    ASSERT_FALSE(rows);
    expect_error(rows.error(), errors::InvalidQuery{q.to_string(), c.reason, "execute remove"},
                 {cat("query - execute remove - ", c.names.size() == 2 ? "n2, t" : "T", " [src\\query\\base:205]"),
                  cat("query - execute operation - ", q.to_string(), " [src\\query\\base:113]")});
  }
  // The node was removed by the first name before the second failed.
  EXPECT_FALSE(peer(*graph).node_index().contains(var_uid("X")));
}

// ---- LIMIT -------------------------------------------------------------------

// A store whose constant f gives an edge to Z from any node, and five nodes
// A1..A5.
GraphPtr graph_with_five_nodes() {
  GraphPtr graph = graph_with({{"f", "(x: *) -> Z"}});
  std::vector<QueryOperation> setup;
  for (int i = 1; i <= 5; ++i) setup.push_back(create(cat("(n", i, ":A", i, ")")));
  EXPECT_TRUE(query(graph, std::move(setup)).execute());
  return graph;
}

// Five rows, one per node A1..A5; each row's CREATE adds an edge of its own.
TEST(QueryLimit, CountersSitWhereTheLimitMeetsTheRows) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> before;  // LIMITs before the MATCH
    std::vector<std::uint32_t> after;   // LIMITs between the MATCH and the CREATE
    std::size_t edges;
  } cases[] = {
      {"no limit", {}, {}, 5},
      {"one budget for all rows", {2}, {}, 2},
      {"the first limit of a scope wins", {3, 1}, {}, 3},
      {"a budget per row", {}, {2}, 5},
      {"a budget of nothing per row", {}, {0}, 0},
      {"the nearer counter decides", {0}, {1}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphPtr graph = graph_with_five_nodes();

    std::vector<QueryOperation> ops;
    for (std::uint32_t n : c.before) ops.push_back(limit(n));
    ops.push_back(match("(a)"));
    for (std::uint32_t n : c.after) ops.push_back(limit(n));
    ops.push_back(create("(a)-[e]->(z:Z)"));
    const auto rows = run(query(graph, ops), {"e"});
    EXPECT_EQ(peer(*graph).edge_index().size(), c.edges);
    EXPECT_EQ(rows.size(), c.edges);
  }
}

// A LIMIT only budgets the CREATE steps after it: one that no CREATE
// follows leaves the rows and the store as they are, while one that a
// CREATE follows further on, past a MATCH, still holds it.
TEST(QueryLimit, OnlyALaterCreateReadsTheBudget) {
  const struct {
    const char* name;
    std::vector<QueryOperation> ops;
    std::size_t rows;
    std::size_t edges;
  } cases[] = {
      {"after the last match", {match("(a)"), limit(0)}, 5, 0},
      {"around the only match", {limit(0), match("(a)"), limit(0)}, 5, 0},
      {"after the last create", {match("(a)"), create("(a)-[e]->(z:Z)"), limit(0)}, 5, 5},
      {"read past a match", {limit(0), match("(a)"), match("(b:A1)"), create("(a)-[e]->(z:Z)"), limit(0)}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphPtr graph = graph_with_five_nodes();
    const auto rows = run(query(graph, c.ops), {"a"});
    EXPECT_EQ(rows.size(), c.rows);
    EXPECT_EQ(peer(*graph).edge_index().size(), c.edges);
  }
}

TEST(QueryLimit, ZeroBeforeCreateAddsAndRegistersNothing) {
  GraphPtr graph = graph_with({{"f", "A -> B"}});
  const auto rows = run(query(graph, {limit(0), create("(a:A)-[e]->(b:B)")}), {"a"});
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(peer(*graph).node_index().empty());
  EXPECT_TRUE(peer(*graph).type_index().empty());
}

}  // namespace
}  // namespace quorvex
