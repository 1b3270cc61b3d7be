#include "quorvex/matches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "deadline.hpp"
#include "quorvex/platform/parallel.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

Uid uid_of(std::uint32_t n) {
  Uid uid;
  for (int i = 0; i < 4; ++i) uid.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return uid;
}

TEST(MatchElement, TypedGettersAndConflicts) {
  const EdgeUid edge{uid_of(1), uid_of(2)};
  const MatchElement elements[] = {MatchElement::type(uid_of(7)), MatchElement::term(uid_of(7)),
                                   MatchElement::node(uid_of(7)), MatchElement::edge(edge)};
  const char* const words[] = {"type", "term", "node", "edge"};
  for (std::size_t held = 0; held < 4; ++held) {
    const MatchElement& element = elements[held];
    EXPECT_EQ(element.kind_word(), words[held]);
    for (const ErrorContext& context : {ErrorContext{}, ErrorContext{"some caller"}}) {
      const Result<Uid> uids[] = {element.as_type("x", context), element.as_term("x", context),
                                  element.as_node("x", context)};
      const Result<EdgeUid> as_edge = element.as_edge("x", context);
      for (std::size_t wanted = 0; wanted < 4; ++wanted) {
        SCOPED_TRACE(std::string(words[held]) + " as " + words[wanted]);
        const ErrorReport* report = nullptr;
        if (wanted < 3) {
          if (held == wanted) {
            ASSERT_TRUE(uids[wanted]);
            EXPECT_EQ(*uids[wanted], uid_of(7));
            continue;
          }
          ASSERT_FALSE(uids[wanted]);
          report = &uids[wanted].error();
        } else {
          if (held == wanted) {
            ASSERT_TRUE(as_edge);
            EXPECT_EQ(*as_edge, edge);
            continue;
          }
          ASSERT_FALSE(as_edge);
          report = &as_edge.error();
        }
        const auto* conflict = report->current_error().get_if<errors::ContextConflict>();
        ASSERT_NE(conflict, nullptr);
        EXPECT_EQ(conflict->name, "x");
        EXPECT_EQ(conflict->original, words[held]);
        EXPECT_EQ(conflict->new_, words[wanted]);
        EXPECT_EQ(conflict->context, context);
        EXPECT_TRUE(report->contexts().empty());
      }
    }
  }
}

// The ancestor's binding wins for get; remove takes the nearest first.
TEST(Match, SearchOrders) {
  auto parent = Match::make();
  auto child = Match::make(parent);
  ASSERT_TRUE(child->insert("x", MatchElement::node(uid_of(2))));
  // The parent gains x after its child bound it.
  ASSERT_TRUE(parent->insert("x", MatchElement::node(uid_of(1))));
  EXPECT_EQ(child->get("x"), MatchElement::node(uid_of(1)));
  EXPECT_TRUE(child->contains("x"));
  EXPECT_EQ(child->remove("x"), MatchElement::node(uid_of(2)));
  EXPECT_EQ(child->get("x"), MatchElement::node(uid_of(1)));
  EXPECT_EQ(child->remove("x"), MatchElement::node(uid_of(1)));
  EXPECT_EQ(child->remove("x"), std::nullopt);
  EXPECT_FALSE(child->contains("x"));
  EXPECT_FALSE(parent->contains("x"));
}

TEST(Match, InsertRefusesNamesBoundOnTheChain) {
  auto grandparent = Match::make();
  auto child = Match::make(Match::make(grandparent));
  ASSERT_TRUE(grandparent->insert("a", MatchElement::type(uid_of(1))));
  for (const auto& scope : {grandparent, child}) {
    const Status status = scope->insert("a", MatchElement::edge({uid_of(1), uid_of(2)}));
    ASSERT_FALSE(status);
    const auto* error = status.error().current_error().get_if<errors::VariableAlreadyExists>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->name, "a");
    EXPECT_EQ(error->context, "match insert [src\\matches:167]");
    EXPECT_TRUE(status.error().contexts().empty());
  }
  // The refused insert left the child's own map alone: the only binding is
  // the grandparent's.
  EXPECT_EQ(child->remove("a"), MatchElement::type(uid_of(1)));
  EXPECT_EQ(child->remove("a"), std::nullopt);
  // Siblings do not see each other.
  auto sibling = Match::make(grandparent);
  EXPECT_TRUE(child->insert("b", MatchElement::node(uid_of(3))));
  EXPECT_TRUE(sibling->insert("b", MatchElement::node(uid_of(4))));
}

// A scope made with its bindings reads like one filled by inserts in order,
// and is refused (null) in exactly the cases where such an insert would fail.
TEST(Match, MadeBoundScopesActLikeInsertsInOrder) {
  auto parent = Match::make();
  ASSERT_TRUE(parent->insert("p", MatchElement::node(uid_of(9))));
  const std::vector<Match::Binding> bindings = {
      {"X", MatchElement::type(uid_of(1))}, {"Y", MatchElement::type(uid_of(2))}, {"a", MatchElement::node(uid_of(3))}};
  auto made = Match::make_bound(parent, bindings);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->parent(), parent);
  for (const auto& [name, element] : bindings) EXPECT_EQ(made->get(name), element) << name;
  EXPECT_EQ(made->get("p"), MatchElement::node(uid_of(9)));
  EXPECT_FALSE(parent->contains("X"));
  // Later inserts and removals see the bindings like any others.
  EXPECT_FALSE(made->insert("Y", MatchElement::type(uid_of(5))));
  EXPECT_TRUE(made->insert("b", MatchElement::node(uid_of(4))));
  EXPECT_EQ(made->remove("X"), MatchElement::type(uid_of(1)));
  EXPECT_FALSE(made->contains("X"));
  EXPECT_EQ(made->get("a"), MatchElement::node(uid_of(3)));
  auto child = Match::make(made);
  EXPECT_EQ(child->get("b"), MatchElement::node(uid_of(4)));

  // Refused: a repeated name, a name the chain binds.
  const std::vector<std::vector<Match::Binding>> refused = {
      {{"X", MatchElement::type(uid_of(1))}, {"X", MatchElement::type(uid_of(2))}},
      {{"X", MatchElement::type(uid_of(1))}, {"p", MatchElement::node(uid_of(2))}},
  };
  for (const auto& list : refused) EXPECT_EQ(Match::make_bound(parent, list), nullptr);
  // Nothing to bind: a plain child.
  auto empty = Match::make_bound(parent, {});
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->insert("q", MatchElement::node(uid_of(1))));
  EXPECT_FALSE(parent->contains("q"));
}

// The list of a scope made with several bindings shares the scope's block:
// names too long to sit inline in their strings must still be freed with the
// scope, whether the list is still the scope's or was replaced by an insert
// or a removal (the sanitizer build reports a leak or a bad free).
TEST(Match, MadeBoundListsWithLongNamesAreFreedWithTheirScope) {
  const std::string left(40, 'l');
  const std::string right(40, 'r');
  const std::vector<Match::Binding> bindings = {{left, MatchElement::type(uid_of(1))},
                                                {right, MatchElement::type(uid_of(2))}};
  for (int change = 0; change < 3; ++change) {
    auto made = Match::make_bound(Match::make(), bindings);
    ASSERT_NE(made, nullptr);
    if (change == 1) {
      ASSERT_TRUE(made->insert(std::string(40, 'n'), MatchElement::node(uid_of(3))));
    } else if (change == 2) {
      ASSERT_EQ(made->remove(left), MatchElement::type(uid_of(1)));
    }
    EXPECT_EQ(made->get(right), MatchElement::type(uid_of(2)));
    EXPECT_EQ(made->contains(left), change != 2);
  }
}

// Threads inserting one name into one shared scope: exactly one wins, every
// other one gets VariableAlreadyExists, and the stored binding is the
// winner's.
TEST(Match, ConcurrentInsertsOfOneNameHaveOneWinner) {
  const int threads = 8;
  for (int round = 0; round < 40; ++round) {
    auto parent = Match::make();
    auto scope = Match::make(parent);
    std::atomic<int> ready{0};
    std::atomic<int> winner{-1};
    std::atomic<int> refused{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < threads) std::this_thread::yield();
        const Status status = scope->insert("v", MatchElement::node(uid_of(static_cast<std::uint32_t>(t))));
        if (status) {
          int none = -1;
          EXPECT_TRUE(winner.compare_exchange_strong(none, t));
        } else {
          EXPECT_TRUE(status.error().current_error().is<errors::VariableAlreadyExists>());
          refused.fetch_add(1);
        }
      });
    }
    for (auto& thread : pool) thread.join();
    ASSERT_NE(winner.load(), -1);
    ASSERT_EQ(refused.load(), threads - 1);
    ASSERT_EQ(scope->get("v"), MatchElement::node(uid_of(static_cast<std::uint32_t>(winner.load()))));
  }
}

TEST(MatchRows, RootHoldsOneEmptyRow) {
  const auto rows = MatchRows::root();
  EXPECT_EQ(rows->keys(), std::vector<std::uint64_t>{0});
  const auto row = rows->get(0);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->prev_uid, Uid{});
  ASSERT_TRUE(row->match);
  EXPECT_EQ(row->match->parent(), nullptr);
  EXPECT_EQ(row->match->counter(), nullptr);
  EXPECT_FALSE(row->match->contains("x"));
  EXPECT_FALSE(row->match->get_counter());
}

// drain_runs() must hand out every row once, with its scope whole while it
// is visited (its own binding and a parent shared by all rows), and leave no
// scope behind, whether or not the visit dropped it itself: sizes below, at
// and above the runs it frees at a time.
TEST(MatchRows, DrainHandsOutEachRowOnceAndDropsItsScopes) {
  for (const bool visit_drops : {false, true}) {
    for (const std::size_t count : {std::size_t{3}, std::size_t{5000}, std::size_t{300000}}) {
      SCOPED_TRACE(testing::Message() << count << (visit_drops ? " visit drops half" : ""));
      auto parent = Match::make();
      ASSERT_TRUE(parent->insert("p", MatchElement::node(Uid{})));
      MatchRows rows;
      std::vector<std::weak_ptr<Match>> scopes(count);
      const std::size_t writers = 4;
      std::vector<std::thread> threads;
      for (std::size_t w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
          for (std::size_t i = w; i < count; i += writers) {
            Uid uid{};
            std::memcpy(uid.bytes.data(), &i, sizeof i);
            auto scope = Match::make(parent);
            ASSERT_TRUE(scope->insert("x", MatchElement::node(uid)));
            scopes[i] = scope;
            rows.insert(i, MatchRow{uid, std::move(scope)});
          }
        });
      }
      for (auto& thread : threads) thread.join();

      std::vector<int> seen(count, 0);
      bool whole = true;
      auto visit = [&](std::uint64_t id, const MatchRow& row) {
        ++seen[id];
        const auto x = row.match ? row.match->get("x") : std::nullopt;
        whole = whole && x && x->as_node("x").value() == row.prev_uid && row.match->get("p").has_value();
      };
      rows.drain_runs([&](std::span<MatchRows::Entry> run) {
        for (auto& [id, row] : run) visit(id, row);
        if (!visit_drops) return;
        // Half the rows' scopes are dropped here, the rest by the drain.
        for (auto& [id, row] : run) {
          if (id % 2 == 0) row.match.reset();
        }
      });
      EXPECT_TRUE(whole);
      EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
      EXPECT_EQ(rows.size(), count);
      EXPECT_TRUE(std::all_of(scopes.begin(), scopes.end(), [](const auto& scope) { return scope.expired(); }));
      EXPECT_EQ(parent.use_count(), 1);
    }
  }
}

// A map of one shard keeps its first row inline and moves it out as rows
// are appended: every row is still walked once with its scope, and dropping
// the map frees every scope, whether the rows stayed inline or not.
TEST(MatchRows, OneShardMapsKeepEveryRowAndFreeTheirScopes) {
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{5000}, std::size_t{100000}}) {
    SCOPED_TRACE(count);
    std::vector<std::weak_ptr<Match>> scopes(count);
    {
      MatchRows rows(1);
      std::vector<std::thread> threads;
      for (std::size_t w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
          for (std::size_t i = w; i < count; i += 4) {
            Uid uid{};
            std::memcpy(uid.bytes.data(), &i, sizeof i);
            auto scope = Match::make();
            ASSERT_TRUE(scope->insert("x", MatchElement::node(uid)));
            scopes[i] = scope;
            rows.insert(i, MatchRow{uid, std::move(scope)});
          }
        });
      }
      for (auto& thread : threads) thread.join();
      ASSERT_EQ(rows.size(), count);
      std::vector<std::atomic<int>> seen(count);
      std::atomic<bool> whole{true};
      rows.parallel_walk([&](std::uint64_t id, const MatchRow& row) {
        seen[id].fetch_add(1);
        const auto x = row.match->get("x");
        if (!x || x->as_node("x").value() != row.prev_uid) whole.store(false);
      });
      EXPECT_TRUE(whole.load());
      EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& n) { return n.load() == 1; }));
      const auto first = rows.get(0);
      ASSERT_TRUE(first);
      EXPECT_EQ(first->match, scopes[0].lock());
    }
    EXPECT_TRUE(std::all_of(scopes.begin(), scopes.end(), [](const auto& scope) { return scope.expired(); }));
  }
}

// Dropping a map of many rows frees every row's scope, and the parents with
// them: a parent shared by all rows keeps only the outside handle, and a
// parent that a row's scope alone held goes with it.
TEST(MatchRows, DroppingManyRowsFreesScopesAndTheirParents) {
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared);
    const std::size_t count = 20000;
    auto common = Match::make();
    std::vector<std::weak_ptr<Match>> scopes(count);
    std::vector<std::weak_ptr<Match>> parents(count);
    {
      MatchRows rows;
      const std::size_t writers = 4;
      std::vector<std::thread> threads;
      for (std::size_t w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
          for (std::size_t i = w; i < count; i += writers) {
            auto parent = shared ? common : Match::make(common);
            parents[i] = parent;
            auto scope = Match::make(std::move(parent));
            scopes[i] = scope;
            rows.insert(i, MatchRow{Uid{}, std::move(scope)});
          }
        });
      }
      for (auto& thread : threads) thread.join();
    }
    EXPECT_TRUE(std::all_of(scopes.begin(), scopes.end(), [](const auto& scope) { return scope.expired(); }));
    if (!shared) {
      EXPECT_TRUE(std::all_of(parents.begin(), parents.end(), [](const auto& parent) { return parent.expired(); }));
    }
    EXPECT_EQ(common.use_count(), 1);
  }
}

TEST(MatchIdCounter, IdsAreUniqueAcrossThreads) {
  MatchIdCounter next_match_id;
  MatchRows rows;
  ASSERT_TRUE(parallel_for_each(20000, [&](std::size_t) -> Status {
    rows.insert(next_match_id.next(), MatchRow{});
    return {};
  }));
  std::vector<std::uint64_t> ids = rows.keys();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), 20000u);
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// Scopes remember the nearest counter above them when they are made; a
// counter set on an ancestor while, or after, descendants are made must still
// be found by every one of them.
TEST(CreationCounterCell, ScopesMadeWhileACounterIsSetFindIt) {
  for (int round = 0; round < 50; ++round) {
    auto top = Match::make();
    auto middle = Match::make(top);
    std::vector<std::shared_ptr<Match>> leaves(64);
    std::thread setter([&] { ASSERT_TRUE(middle->set_counter(CreationCounter::make(3))); });
    ASSERT_TRUE(parallel_for_each(leaves.size(), [&](std::size_t i) -> Status {
      leaves[i] = Match::make(Match::make(i % 2 == 0 ? middle : Match::make(middle)));
      return {};
    }));
    setter.join();
    auto late = Match::make(Match::make(middle));
    ASSERT_TRUE(top->set_counter(CreationCounter::make(9)));
    for (const auto& leaf : leaves) ASSERT_EQ(leaf->nearest_counter(), middle->counter());
    EXPECT_EQ(late->nearest_counter(), middle->counter());
    EXPECT_EQ(Match::make(middle)->nearest_counter(), middle->counter());
    EXPECT_EQ(Match::make(Match::make(top))->nearest_counter(), top->counter());
  }
}

TEST(CreationCounterCell, GetCounterFindsTheNearestSetCell) {
  auto root = Match::make();
  auto scope = Match::make(Match::make(root));
  const Result<std::optional<CreationPermit>> missing = scope->get_counter();
  ASSERT_FALSE(missing);
  const auto* error = missing.error().current_error().get_if<errors::CreationCounterNotFound>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->context, "match - get counter");
  EXPECT_TRUE(missing.error().contexts().empty());

  // LIMIT 0: used up at the first call.
  ASSERT_TRUE(root->set_counter(CreationCounter::make(0)));
  auto none = scope->get_counter();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // A second LIMIT on the same scope leaves the first counter.
  const auto first = root->counter();
  EXPECT_FALSE(root->set_counter(CreationCounter::make(5)));
  EXPECT_EQ(root->counter(), first);
  EXPECT_EQ(root->counter()->remaining(), 0u);

  // A nearer counter wins.
  auto middle = scope->parent();
  ASSERT_TRUE(middle->set_counter(CreationCounter::make(1)));
  EXPECT_EQ(scope->nearest_counter(), middle->counter());
  auto permit = scope->get_counter();
  ASSERT_TRUE(permit && permit->has_value());
}

// Of many threads setting one cell at once, exactly one succeeds.
TEST(CreationCounterCell, IsSetOnce) {
  for (int round = 0; round < 100; ++round) {
    auto scope = Match::make();
    std::atomic<int> set{0};
    ASSERT_TRUE(parallel_for_each(16, [&](std::size_t i) -> Status {
      if (scope->set_counter(CreationCounter::make(static_cast<std::uint32_t>(i + 1)))) {
        set.fetch_add(1);
        // The one that set it sees it at once.
        if (scope->counter() == nullptr) return fail(errors::Infallible{});
      }
      return {};
    }));
    ASSERT_EQ(set.load(), 1);
    ASSERT_NE(scope->counter(), nullptr);
  }
}

// The LIMIT 2 cases: two rows hold the permits and a third waits. One permit
// given back unused goes to the waiter; two spent ones leave it with none.
TEST(CreationCounter, WaitsWhilePermitsAreInFlight) {
  const test::Deadline deadline(60s, "WaitsWhilePermitsAreInFlight");
  for (const bool spend_both : {false, true}) {
    SCOPED_TRACE(spend_both);
    auto scope = Match::make();
    ASSERT_TRUE(scope->set_counter(CreationCounter::make(2)));
    const auto counter = scope->counter();
    auto first = scope->get_counter();
    auto second = scope->get_counter();
    ASSERT_TRUE(first && first->has_value());
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ(counter->remaining(), 2u);

    auto third = std::async(std::launch::async, [&] { return scope->get_counter(); });
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);

    if (spend_both) {
      (*first)->set_used();
      std::move(**first).release();
      // One permit is still in flight and might come back: keep waiting.
      EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
      EXPECT_EQ(counter->remaining(), 1u);
      (*second)->set_used();
      std::move(**second).release();
      const auto result = third.get();
      ASSERT_TRUE(result);
      EXPECT_FALSE(result->has_value());
      EXPECT_EQ(counter->remaining(), 0u);
      // Asking after both were spent: none at once.
      const auto late = scope->get_counter();
      ASSERT_TRUE(late);
      EXPECT_FALSE(late->has_value());
    } else {
      std::move(**first).release();  // unused
      auto result = third.get();
      ASSERT_TRUE(result && result->has_value());
      EXPECT_EQ(counter->remaining(), 2u);
      (*result)->set_used();
      std::move(**result).release();
      std::move(**second).release();
      EXPECT_EQ(counter->remaining(), 1u);
    }
  }
}

// LIMIT 1 and a row that creates nothing: the permit goes back and the next
// row may create. A permit dropped without release (a failed row) goes back
// unspent even when marked used.
TEST(CreationCounter, UnusedPermitsGoBack) {
  auto counter = CreationCounter::make(1);
  {
    auto permit = counter->acquire();
    ASSERT_TRUE(permit);
    std::move(*permit).release();
  }
  EXPECT_EQ(counter->remaining(), 1u);
  {
    auto permit = counter->acquire();
    ASSERT_TRUE(permit);
    permit->set_used();
  }
  EXPECT_EQ(counter->remaining(), 1u);
  auto permit = counter->acquire();
  ASSERT_TRUE(permit);
  permit->set_used();
  std::move(*permit).release();
  EXPECT_EQ(counter->remaining(), 0u);
  EXPECT_FALSE(counter->acquire());
}

// Rows on the pool draw permits from one counter; a row holding a permit runs
// a nested parallel loop (as node insertion's propagation does) and then
// spends or returns its permit. No more permits are spent than the limit,
// fewer only if every row got one, and nothing deadlocks.
TEST(CreationCounter, RowsOnThePoolAgreeWithTheLimit) {
  const test::Deadline deadline(120s, "RowsOnThePoolAgreeWithTheLimit");
  for (const std::uint32_t limit : {0u, 1u, 3u, 50u, 1000u}) {
    SCOPED_TRACE(limit);
    auto root = Match::make();
    ASSERT_TRUE(root->set_counter(CreationCounter::make(limit)));
    auto rows = std::make_shared<MatchRows>();
    for (std::uint64_t id = 0; id < 300; ++id) rows->insert(id, MatchRow{uid_of(1), Match::make(root)});
    std::atomic<std::uint32_t> spent{0};
    std::atomic<std::uint32_t> refused{0};
    const Status status = rows->parallel_walk([&](std::uint64_t id, const MatchRow& row) -> Status {
      // A thread that waits inside its row must not start another row: with
      // the permits all in flight it would wait for its own for ever.
      static thread_local bool holds_permit = false;
      if (holds_permit) return fail(errors::RuntimeError{"row started by a thread holding a permit", {}});
      auto permit = row.match->get_counter();
      if (!permit) return std::unexpected(std::move(permit.error()));
      if (!permit->has_value()) {
        refused.fetch_add(1);
        return {};
      }
      holds_permit = true;
      Status nested = parallel_for_each(64, [](std::size_t) -> Status {
        std::this_thread::sleep_for(20us);
        return {};
      });
      holds_permit = false;
      if (!nested) return nested;
      if (id % 3 != 0) {
        (*permit)->set_used();
        spent.fetch_add(1);
      }
      std::move(**permit).release();
      return {};
    });
    ASSERT_TRUE(status);
    EXPECT_LE(spent.load(), limit);
    if (spent.load() < limit) {
      EXPECT_EQ(refused.load(), 0u);
    }
    EXPECT_EQ(root->counter()->remaining(), limit - spent.load());
  }
}

// A row holding the only permit starts a nested loop while every other
// thread of the pool is blocked in acquire on the same counter: the loop
// must finish on the row's own thread alone, and that thread must not take
// up another row (it would wait for its own permit for ever).
TEST(CreationCounter, NestedLoopFinishesWhileOtherWorkersWaitForPermits) {
  const test::Deadline deadline(120s, "NestedLoopFinishesWhileOtherWorkersWaitForPermits");
  auto root = Match::make();
  ASSERT_TRUE(root->set_counter(CreationCounter::make(1)));
  const std::size_t others = thread_count() - 1;
  std::atomic<std::size_t> asking{0};
  std::atomic<int> permits{0};
  std::atomic<int> exhausted{0};
  std::mutex mutex;
  std::set<std::thread::id> nested_threads;
  std::thread::id holder;
  bool all_others_blocked = false;

  const Status status = parallel_for_each(4 * thread_count() + 4, [&](std::size_t) -> Status {
    auto scope = Match::make(root);
    asking.fetch_add(1);
    auto permit = scope->get_counter();
    if (!permit) return std::unexpected(std::move(permit.error()));
    if (!permit->has_value()) {
      exhausted.fetch_add(1);
      return {};
    }
    permits.fetch_add(1);
    holder = std::this_thread::get_id();
    // Wait until every other thread of the pool asks for a permit; each one
    // then blocks, since this row holds the only permit.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (asking.load() < others + 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    all_others_blocked = asking.load() >= others + 1;
    std::this_thread::sleep_for(50ms);
    Status nested = parallel_for_each(2000, [&](std::size_t) -> Status {
      std::this_thread::sleep_for(2us);
      const std::lock_guard lock(mutex);
      nested_threads.insert(std::this_thread::get_id());
      return {};
    });
    (*permit)->set_used();
    std::move(**permit).release();
    return nested;
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(permits.load(), 1);
  EXPECT_EQ(exhausted.load(), static_cast<int>(4 * thread_count() + 3));
  if (!all_others_blocked) {
    GTEST_SKIP() << "the pool did not put a row on every thread, so the nested loop could also run on free "
                    "threads; it was checked only for completion";
  }
  EXPECT_EQ(nested_threads, std::set<std::thread::id>{holder});
}

// Chains gain one scope per path element: lookups along a 100,000-scope
// chain and its destruction must not use stack per scope.
TEST(Match, LongChainsAreWalkedAndReleasedWithoutRecursion) {
  constexpr std::uint32_t kLength = 100000;
  auto root = Match::make();
  ASSERT_TRUE(root->set_counter(CreationCounter::make(1)));
  std::shared_ptr<Match> leaf = root;
  std::shared_ptr<Match> middle;
  // Every insert tests the whole chain above it, so only some scopes bind.
  for (std::uint32_t i = 0; i < kLength; ++i) {
    leaf = Match::make(std::move(leaf));
    if (i % 1000 == 0 || i == 1 || i == kLength - 1) {
      ASSERT_TRUE(leaf->insert("v" + std::to_string(i), MatchElement::node(uid_of(i))));
    }
    if (i == kLength / 2) middle = leaf;
  }
  EXPECT_EQ(leaf->get("v0"), MatchElement::node(uid_of(0)));
  EXPECT_EQ(leaf->get("v99999"), MatchElement::node(uid_of(99999)));
  EXPECT_FALSE(leaf->contains("absent"));
  EXPECT_EQ(leaf->get("absent"), std::nullopt);
  EXPECT_FALSE(leaf->insert("v0", MatchElement::type(uid_of(0))));
  auto permit = leaf->get_counter();
  ASSERT_TRUE(permit && permit->has_value());
  std::move(**permit).release();
  EXPECT_EQ(leaf->remove("v1"), MatchElement::node(uid_of(1)));
  EXPECT_FALSE(leaf->contains("v1"));

  // A second branch shares the first half: dropping the long leaf must stop
  // at the shared scope, and dropping the rest must release it all, on a
  // pool thread (whose stack is smaller than the main thread's) too.
  auto branch = Match::make(middle);
  middle.reset();
  root.reset();
  leaf.reset();
  EXPECT_EQ(branch->get("v0"), MatchElement::node(uid_of(0)));
  EXPECT_EQ(branch->get("v60000"), std::nullopt);
  ASSERT_TRUE(parallel_for_each(2, [&](std::size_t i) -> Status {
    if (i == 1) branch.reset();
    return {};
  }));
  EXPECT_EQ(branch, nullptr);
}

// Lookups on long chains that skip spans of scopes by their name summaries
// must find what a walk of every scope finds: the outermost binding, names
// bound into ancestors after their spans were summarized, and nothing for
// names that were removed or never bound.
TEST(Match, LookupsThatSkipSpansAgreeWithAFullWalk) {
  constexpr std::uint32_t kLength = 2100;  // past the longest span
  std::vector<std::shared_ptr<Match>> chain{Match::make()};
  for (std::uint32_t i = 1; i < kLength; ++i) {
    chain.push_back(Match::make(chain.back()));
    ASSERT_TRUE(chain.back()->insert("n" + std::to_string(i), MatchElement::node(uid_of(i))));
  }
  const auto& leaf = chain.back();
  for (std::uint32_t i = 1; i < kLength; ++i) {
    ASSERT_EQ(leaf->get("n" + std::to_string(i)), MatchElement::node(uid_of(i))) << i;
  }
  // Late bindings, after every summary below them was made: in the middle of
  // a span, at a span's top, at the root; one shadows a nearer binding.
  struct Late {
    std::uint32_t depth;
    std::string name;
    MatchElement expected;  // what the leaf and a new branch then see
  };
  const std::vector<Late> late = {
      {45, "late_mid", MatchElement::term(uid_of(45))},
      {64, "late_top", MatchElement::term(uid_of(64))},
      {0, "late_root", MatchElement::term(uid_of(0))},
      {3, "n500", MatchElement::term(uid_of(3))},
  };
  for (const Late& entry : late) {
    ASSERT_TRUE(chain[entry.depth]->insert(entry.name, MatchElement::term(uid_of(entry.depth))));
  }
  auto branch = Match::make(chain[400]);
  for (const auto& scope : {leaf, branch}) {
    for (const Late& entry : late) {
      EXPECT_TRUE(scope->contains(entry.name)) << entry.name;
      EXPECT_EQ(scope->get(entry.name), entry.expected) << entry.name;
      EXPECT_FALSE(scope->insert(entry.name, MatchElement::node(uid_of(1)))) << entry.name;
    }
  }
  // Removed names are gone whatever the summaries still hold.
  EXPECT_EQ(leaf->remove("n300"), MatchElement::node(uid_of(300)));
  EXPECT_FALSE(leaf->contains("n300"));
  EXPECT_EQ(leaf->get("n300"), std::nullopt);
  EXPECT_TRUE(branch->insert("n300", MatchElement::edge({uid_of(1), uid_of(2)})));
  EXPECT_EQ(branch->get("n300"), MatchElement::edge({uid_of(1), uid_of(2)}));
  EXPECT_EQ(leaf->get("absent"), std::nullopt);
  EXPECT_EQ(branch->get("n600"), std::nullopt);
}

// Summaries made while ancestors take late bindings (so some summaries
// below them are stale when longer ones are made over them) still never hide
// a binding: every lookup agrees with a model of the chain.
TEST(Match, LongSpansMadeOverStaleOnesMissNoBinding) {
  std::vector<std::shared_ptr<Match>> chain{Match::make()};
  std::vector<std::pair<std::uint32_t, std::string>> bound;  // depth, name
  std::uint32_t next = 1;
  for (std::uint32_t depth = 1; depth < 2300; ++depth) {
    chain.push_back(Match::make(chain.back()));
    if (depth % 3 == 0) {
      bound.emplace_back(depth, "own" + std::to_string(depth));
      ASSERT_TRUE(chain.back()->insert(bound.back().second, MatchElement::node(uid_of(depth))));
    }
    if (depth % 97 == 0) {
      // Into a scope some way up, often inside spans summarized already.
      next = (next * 7919 + 13) % depth;
      bound.emplace_back(next, "late" + std::to_string(depth));
      ASSERT_TRUE(chain[next]->insert(bound.back().second, MatchElement::node(uid_of(next))));
    }
    if (depth % 211 == 0) {
      for (const auto& [at, name] : bound) {
        ASSERT_EQ(chain.back()->get(name), MatchElement::node(uid_of(at))) << name << " from " << depth;
      }
      ASSERT_FALSE(chain.back()->contains("never"));
    }
  }
}

// Rows sharing ancestors are dropped on many threads at once: a large map
// frees its rows on the pool, and every scope goes with the last row.
TEST(Match, SharedChainsAreReleasedConcurrently) {
  auto trunk = Match::make();
  const std::weak_ptr<Match> root = trunk;
  for (int i = 0; i < 1000; ++i) trunk = Match::make(std::move(trunk));
  auto rows = std::make_shared<MatchRows>();
  std::vector<std::weak_ptr<Match>> leaves;
  for (std::uint64_t id = 0; id < 6000; ++id) {
    auto scope = Match::make(trunk);
    for (int i = 0; i < 50; ++i) scope = Match::make(std::move(scope));
    leaves.push_back(scope);
    rows->insert(id, MatchRow{uid_of(0), std::move(scope)});
  }
  trunk.reset();
  EXPECT_EQ(rows->size(), 6000u);
  rows.reset();
  EXPECT_TRUE(root.expired());
  EXPECT_TRUE(std::all_of(leaves.begin(), leaves.end(), [](const auto& leaf) { return leaf.expired(); }));
}

}  // namespace
}  // namespace quorvex
