#include "quorvex/graph/interned_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/errors.hpp"
#include "quorvex/platform/parallel.hpp"
#include "quorvex/platform/sha256.hpp"

namespace quorvex {
namespace {

Uid uid_of(int i) { return Uid{sha256({"u", std::to_string(i)})}; }

// Threads intern overlapping Uids and names at once: each gets one id, the
// ids are dense from 0, and every id reads back its own Uid or name, across
// several segments of the arrays. Half the threads take the path for Uids
// thought new, and some names are pinned before the threads start (more
// than are kept pinned), so every road to an id meets the others. Names
// kept apart meanwhile take ids of their own among them.
TEST(UidTable, ConcurrentInterningGivesEachValueOneDenseId) {
  UidTable table;
  constexpr int kThreads = 6;
  constexpr int kValues = 3001;  // prime: k * (t + 1) walks every value
  std::vector<std::uint32_t> pinned;
  for (int v : {17, 3, 17, 250, 1999, 42, 7}) {
    table.names().pin("name " + std::to_string(v));
    pinned.push_back(table.names().intern("name " + std::to_string(v)));
  }
  std::vector<std::vector<std::uint32_t>> uid_ids(kThreads, std::vector<std::uint32_t>(kValues));
  std::vector<std::vector<std::uint32_t>> name_ids(kThreads, std::vector<std::uint32_t>(kValues));
  std::vector<std::vector<std::uint32_t>> kept_ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kValues; ++k) {
        const int v = (k * (t + 1)) % kValues;  // every thread in its own order
        uid_ids[t][v] = t % 2 == 0 ? table.intern(uid_of(v)) : table.intern_new(uid_of(v));
        const std::string name = "name " + std::to_string(v);
        name_ids[t][v] = table.names().intern(name);
        if (k % 10 == t) kept_ids[t].push_back(table.names().keep(name));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint32_t> seen;
  for (int v = 0; v < kValues; ++v) {
    for (int t = 1; t < kThreads; ++t) {
      ASSERT_EQ(uid_ids[t][v], uid_ids[0][v]) << v;
      ASSERT_EQ(name_ids[t][v], name_ids[0][v]) << v;
    }
    EXPECT_EQ(table.uid(uid_ids[0][v]), uid_of(v));
    EXPECT_EQ(table.names().name(name_ids[0][v]), "name " + std::to_string(v));
    EXPECT_EQ(table.find(uid_of(v)), uid_ids[0][v]);
    seen.insert(uid_ids[0][v]);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kValues));
  EXPECT_EQ(*seen.rbegin(), static_cast<std::uint32_t>(kValues - 1));
  EXPECT_FALSE(table.find(uid_of(kValues)));
  // Pinning a name interns it once; the threads found the same ids.
  const std::vector<int> pinned_values{17, 3, 17, 250, 1999, 42, 7};
  for (std::size_t i = 0; i < pinned.size(); ++i) {
    EXPECT_EQ(name_ids[0][pinned_values[i]], pinned[i]) << pinned_values[i];
  }
  EXPECT_EQ(pinned[0], pinned[2]);
  // Kept names share no id with the interned ones nor with each other, and
  // the ids of both stay dense.
  std::set<std::uint32_t> name_seen;
  for (int v = 0; v < kValues; ++v) name_seen.insert(name_ids[0][v]);
  EXPECT_EQ(name_seen.size(), static_cast<std::size_t>(kValues));
  std::size_t kept = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < kept_ids[t].size(); ++i) {
      const int v = ((t + 10 * static_cast<int>(i)) * (t + 1)) % kValues;
      EXPECT_EQ(table.names().name(kept_ids[t][i]), "name " + std::to_string(v));
      name_seen.insert(kept_ids[t][i]);
    }
    kept += kept_ids[t].size();
  }
  EXPECT_EQ(name_seen.size(), kValues + kept);
  EXPECT_EQ(*name_seen.rbegin(), static_cast<std::uint32_t>(kValues + kept - 1));
  // A name that only shares a pinned name's beginning is a name of its own.
  EXPECT_NE(table.names().intern("name 1"), table.names().intern("name 17"));
  EXPECT_EQ(table.names().name(table.names().intern("name 17")), "name 17");
}

// Random operations on maps keyed by Uid and by EdgeUid, one with its value
// kept as ids, against std::map: every result, the walks and the keys agree.
// Lookups of keys never inserted find nothing and intern nothing.
TEST(InternedMap, AgreesWithSequentialModel) {
  UidTable table;
  InternedMap<UidKey, int> by_uid(table, 4);
  InternedMap<EdgeKey, Uid, InternedValue<UidKey>> by_edge(table, 4);
  std::map<Uid, int> uid_model;
  std::map<EdgeUid, Uid> edge_model;
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    const Uid a = uid_of(static_cast<int>(random() % 50));
    const Uid b = uid_of(static_cast<int>(random() % 50));
    const EdgeUid edge{a, b};
    switch (random() % 5) {
      case 0: {
        const auto replaced = by_uid.insert(a, step);
        const auto it = uid_model.find(a);
        ASSERT_EQ(replaced, it == uid_model.end() ? std::nullopt : std::optional<int>(it->second));
        uid_model[a] = step;
        const auto replaced_edge = by_edge.insert(edge, b);
        const auto at = edge_model.find(edge);
        ASSERT_EQ(replaced_edge, at == edge_model.end() ? std::nullopt : std::optional<Uid>(at->second));
        edge_model[edge] = b;
        break;
      }
      case 1:
        if (step % 2 == 0) {
          ASSERT_EQ(by_uid.try_insert(a, -step), uid_model.try_emplace(a, -step).second);
          ASSERT_EQ(by_edge.try_insert(edge, a), edge_model.try_emplace(edge, a).second);
        } else {
          // The value already kept, or none once this one is written.
          const auto [it, inserted] = uid_model.try_emplace(a, -step);
          ASSERT_EQ(by_uid.try_insert_or_get(a, -step), inserted ? std::nullopt : std::optional<int>(it->second));
          const auto [at, inserted_edge] = edge_model.try_emplace(edge, a);
          ASSERT_EQ(by_edge.try_insert_or_get(edge, a), inserted_edge ? std::nullopt : std::optional<Uid>(at->second));
        }
        break;
      case 2: {
        const auto removed = by_uid.remove(a);
        ASSERT_EQ(removed.has_value(), uid_model.erase(a) == 1);
        if (removed) {
          ASSERT_EQ(removed->first, a);
        }
        const auto removed_edge = by_edge.remove(edge);
        const auto at = edge_model.find(edge);
        ASSERT_EQ(removed_edge.has_value(), at != edge_model.end());
        if (removed_edge) {
          ASSERT_EQ(removed_edge->second, at->second);
          edge_model.erase(at);
        }
        break;
      }
      default: {
        const auto it = uid_model.find(a);
        ASSERT_EQ(by_uid.get(a), it == uid_model.end() ? std::nullopt : std::optional<int>(it->second));
        ASSERT_EQ(by_edge.contains(edge), edge_model.contains(edge));
        if (auto guard = by_uid.find_mut(a)) {
          *guard += 1;
          uid_model[a] += 1;
        }
      }
    }
  }
  std::map<Uid, int> walked;
  by_uid.for_each([&](const Uid& key, int value) { walked[key] = value; });
  EXPECT_EQ(walked, uid_model);
  std::map<EdgeUid, Uid> collected;
  for (const auto& [key, value] :
       by_edge.parallel_collect([](const EdgeUid&key, const Uid&value) { return std::pair(key, value); })) {
    collected[key] = value;
  }
  EXPECT_EQ(collected, edge_model);
  EXPECT_EQ(by_uid.keys().size(), uid_model.size());
  EXPECT_EQ(by_edge.size(), edge_model.size());
  EXPECT_FALSE(by_uid.contains(uid_of(1000)));
  EXPECT_FALSE(by_edge.get(EdgeUid{uid_of(1000), uid_of(1001)}));
  EXPECT_FALSE(table.find(uid_of(1000)));
  // A thread that never met these Uids looks them up by Uid alone; this one
  // mostly by the ids it remembers. Both find the same entries.
  std::thread fresh([&] {
    for (int i = 0; i < 50; ++i) {
      const auto it = uid_model.find(uid_of(i));
      EXPECT_EQ(by_uid.get(uid_of(i)), it == uid_model.end() ? std::nullopt : std::optional<int>(it->second));
      EXPECT_EQ(by_edge.contains(EdgeUid{uid_of(i), uid_of(i + 1)}),
                edge_model.contains(EdgeUid{uid_of(i), uid_of(i + 1)}));
    }
  });
  fresh.join();
}

// Tables grown well past the size from which they move their own entries
// when they grow (one shard each, so each table passes several sizes),
// with removals among the insertions: every entry survives each growth
// with its value, removed keys stay gone, and ids and names read back.
TEST(InternedMap, LargeTablesKeepEveryEntryAcrossGrowth) {
  UidTable table;
  InternedMap<UidKey, std::string> by_uid(table, 1);
  InternedMap<EdgeKey, Uid, InternedValue<UidKey>> by_edge(table, 1);
  constexpr int kKeys = 40000;
  std::vector<std::uint32_t> ids(kKeys);
  std::vector<std::uint32_t> names(kKeys);
  auto gone = [](int i) { return i % 7 == 3; };
  for (int i = 0; i < kKeys; ++i) {
    ids[i] = table.intern_new(uid_of(i));
    names[i] = table.names().intern("n" + std::to_string(i));
    // Long enough not to fit in the string itself: a value that is moved.
    ASSERT_TRUE(by_uid.try_insert(uid_of(i), "value of key number " + std::to_string(i)));
    ASSERT_TRUE(by_edge.try_insert(EdgeUid{uid_of(i), uid_of(i + 1)}, uid_of(i + 2)));
    if (i > 0 && gone(i - 1)) {
      ASSERT_TRUE(by_uid.remove(uid_of(i - 1)));
      ASSERT_TRUE(by_edge.remove(EdgeUid{uid_of(i - 1), uid_of(i)}));
    }
  }
  std::set<std::uint32_t> seen;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ(table.find(uid_of(i)), ids[i]) << i;
    ASSERT_EQ(table.uid(ids[i]), uid_of(i)) << i;
    ASSERT_EQ(table.names().intern("n" + std::to_string(i)), names[i]) << i;
    ASSERT_EQ(table.names().name(names[i]), "n" + std::to_string(i)) << i;
    seen.insert(names[i]);
    const bool kept = !gone(i) || i == kKeys - 1;
    ASSERT_EQ(by_uid.get(uid_of(i)),
              kept ? std::optional<std::string>("value of key number " + std::to_string(i)) : std::nullopt)
        << i;
    ASSERT_EQ(by_edge.get(EdgeUid{uid_of(i), uid_of(i + 1)}), kept ? std::optional<Uid>(uid_of(i + 2)) : std::nullopt)
        << i;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kKeys));
  std::size_t kept = 0;
  for (int i = 0; i < kKeys; ++i) kept += !gone(i) || i == kKeys - 1 ? 1 : 0;
  EXPECT_EQ(by_uid.size(), kept);
  EXPECT_EQ(by_edge.size(), kept);
  EXPECT_FALSE(by_uid.contains(uid_of(kKeys)));
}

// The walk with a visitor per part visits every entry once with its own
// key, and finishes each visitor once, after its entries; a failure of a
// visit or of a finish stops the walk and is returned: shards shorter and
// longer than the prefetch distance alike.
TEST(InternedMap, WalkWithHeldVisitorsVisitsEachEntryOnce) {
  // What fails: nothing, the visit of one entry, the finish of the part that held it.
  enum class Failing { None, Visit, Finish };
  struct Part {
    std::mutex* lock;
    std::multiset<int>* visited;
    std::atomic<int>* finished_visits;
    Failing failing;
    int failing_value;
    int visits = 0;
    bool holds_failing = false;
    Status operator()(std::uint32_t, const Uid& key, int value) {
      EXPECT_EQ(key, uid_of(value));
      ++visits;
      holds_failing = holds_failing || value == failing_value;
      if (failing == Failing::Visit && value == failing_value) return fail(errors::RuntimeError{"visit", "walk"});
      const std::lock_guard hold(*lock);
      visited->insert(value);
      return {};
    }
    Status finish() {
      finished_visits->fetch_add(visits);
      if (failing == Failing::Finish && holds_failing) return fail(errors::RuntimeError{"finish", "walk"});
      return {};
    }
  };
  for (const int count : {3, 40, 5000}) {
    UidTable table;
    InternedMap<UidKey, int> map(table, 8);
    for (int i = 0; i < count; ++i) map.insert(uid_of(i), i);
    for (const Failing failing : {Failing::None, Failing::Visit, Failing::Finish}) {
      SCOPED_TRACE(std::to_string(count) + " failing " + std::to_string(static_cast<int>(failing)));
      std::mutex lock;
      std::multiset<int> visited;
      std::atomic<int> finished_visits{0};
      const Status walked = map.parallel_walk_keys_held<6>([&] {
        return Part{&lock, &visited, &finished_visits, failing, count / 2};
      });
      if (failing != Failing::None) {
        ASSERT_FALSE(walked);
        EXPECT_TRUE(walked.error().current_error().is<errors::RuntimeError>());
        continue;
      }
      ASSERT_TRUE(walked);
      EXPECT_EQ(finished_visits.load(), count);
      std::multiset<int> all;
      for (int i = 0; i < count; ++i) all.insert(i);
      EXPECT_EQ(visited, all);
    }
  }
}

// A walk that looks ahead asks for every entry far, then near, once each,
// and then visits it, with its own key, only where keep accepts its value:
// in shards of every size (empty, shorter than either distance, longer).
// A near that answers screens the entries: keep is asked, and the entry
// visited, only where it said yes.
TEST(InternedMap, WalkAheadAsksForEveryEntryBeforeVisitingIt) {
  const std::pair<const char*, bool (*)(int)> keeps[] = {{"all", [](int) { return true; }},
                                                         {"every third", [](int value) { return value % 3 == 0; }}};
  const std::pair<const char*, bool (*)(int)> screens[] = {{"no screen", nullptr},
                                                           {"even screen", [](int value) { return value % 2 == 0; }}};
  for (const auto& [keep_name, keep] : keeps) {
    for (const auto& [screen_name, screen] : screens) {
      for (const int count : {0, 1, 5, 12, 5000}) {
        SCOPED_TRACE(std::string(keep_name) + ", " + screen_name + ", of " + std::to_string(count));
        UidTable table;
        InternedMap<UidKey, int> map(table, 8);
        for (int i = 0; i < count; ++i) map.insert(uid_of(i), i);
        // Per entry: how many of far and near asked for it so far, and its
        // keep questions and visits.
        std::vector<std::atomic<int>> stages(static_cast<std::size_t>(count));
        std::vector<std::atomic<int>> asked(static_cast<std::size_t>(count));
        std::vector<std::atomic<int>> visits(static_cast<std::size_t>(count));
        const auto at = [](std::vector<std::atomic<int>>& seen, int value) -> std::atomic<int>& {
          return seen[static_cast<std::size_t>(value)];
        };
        std::atomic<int> out_of_turn{0};
        const auto stage = [&](int value, int before) {
          if (at(stages, value).fetch_add(1) != before) out_of_turn.fetch_add(1);
        };
        const auto passes = [&](int value) { return screen == nullptr || screen(value); };
        const auto asking = [&](int value) {
          if (at(stages, value).load() != 2 || !passes(value)) out_of_turn.fetch_add(1);
          at(asked, value).fetch_add(1);
          return keep(value);
        };
        using Done = std::expected<void, int>;
        const auto visit = [&](const Uid& uid, int value) -> Done {
          if (uid != uid_of(value) || !keep(value) || !passes(value) || at(stages, value).load() != 2)
            out_of_turn.fetch_add(1);
          at(visits, value).fetch_add(1);
          return {};
        };
        const auto far = [&](int value) { stage(value, 0); };
        const Done status = screen == nullptr ? map.parallel_walk_ahead<10, 4>(
                                                    far, [&](int value) { stage(value, 1); }, asking, visit)
                                              : map.parallel_walk_ahead<10, 4>(
                                                    far,
                                                    [&](int value) {
                                                      stage(value, 1);
                                                      return screen(value);
                                                    },
                                                    asking, visit);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(out_of_turn.load(), 0);
        for (int i = 0; i < count; ++i) {
          EXPECT_EQ(at(stages, i).load(), 2) << i;
          EXPECT_EQ(at(asked, i).load(), passes(i) ? 1 : 0) << i;
          EXPECT_EQ(at(visits, i).load(), passes(i) && keep(i) ? 1 : 0) << i;
        }
      }
    }
  }
}

// The walk with visitors per part hands each entry with its id and the
// table's own copy of its key, and every part's visitor is finished once
// after its visits: by that id another map of the same table finds the
// key's entry (or its absence) as a lookup by the key does.
TEST(InternedMap, HeldWalkGivesEachKeyItsIdForOtherMaps) {
  for (const int count : {0, 1, 40, 5000}) {
    SCOPED_TRACE(count);
    UidTable table;
    InternedMap<UidKey, int> walked(table, 8);
    InternedMap<UidKey, int> other(table, 8);
    for (int i = 0; i < count; ++i) {
      walked.insert(uid_of(i), i);
      if (i % 3 != 0) other.insert(uid_of(i), -i);
    }
    const InternedMap<UidKey, int>::Pin pin(other);
    std::vector<std::atomic<int>> visits(static_cast<std::size_t>(count));
    std::atomic<int> wrong{0};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    struct Visitor {
      const UidTable* table;
      const InternedMap<UidKey, int>::Pin* pin;
      std::vector<std::atomic<int>>* visits;
      std::atomic<int>* wrong;
      std::atomic<int>* finished;
      Status operator()(std::uint32_t id, const Uid& key, int value) {
        const int* by_id = pin->find(key, id);
        const int* by_key = pin->find(key);
        if (&table->uid(id) != &key || key != uid_of(value) || by_id != by_key ||
            (by_id == nullptr) != (value % 3 == 0)) {
          wrong->fetch_add(1);
        }
        (*visits)[static_cast<std::size_t>(value)].fetch_add(1);
        return {};
      }
      Status finish() {
        finished->fetch_add(1);
        return {};
      }
    };
    const Status status = walked.parallel_walk_keys_held<4>([&] {
      started.fetch_add(1);
      return Visitor{&table, &pin, &visits, &wrong, &finished};
    });
    ASSERT_TRUE(status);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(finished.load(), started.load());
    for (int i = 0; i < count; ++i) EXPECT_EQ(visits[static_cast<std::size_t>(i)].load(), 1) << i;
  }
}

// A value kept as a name of its own, as a variable type's entry keeps its
// name: each encoding takes a new id of the table's names.
struct KeptName {
  using Stored = std::uint32_t;
  static constexpr bool kKeepsWhatItEncodes = true;
  static Stored encode(UidTable& table, const std::string& name) { return table.names().keep(name); }
  static std::string decode(const UidTable& table, Stored id) { return table.names().name(id); }
};

// Inserting over an entry keeps the entry and encodes nothing: every id a
// name took is a written entry's, however many threads race to write each
// key first.
TEST(InternedMap, OnlyWrittenValuesAreEncoded) {
  UidTable table;
  InternedMap<UidKey, std::string, KeptName> map(table, 4);
  constexpr int kKeys = 500;
  constexpr int kThreads = 6;
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        const std::string name = "X" + std::to_string(k);
        const std::string mine = name + " by " + std::to_string(t);
        if (t % 2 == 0) {
          written += map.try_insert(uid_of(k), mine) ? 1 : 0;
        } else if (const std::optional<std::string> kept = map.try_insert_or_get(uid_of(k), mine)) {
          EXPECT_EQ(kept->substr(0, name.size() + 4), name + " by ");
        } else {
          ++written;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(written.load(), kKeys);
  EXPECT_EQ(table.names().size(), static_cast<std::size_t>(kKeys));
}

// Lookups through a pin, on the pool's threads, find what the locked
// lookups find, present and absent keys alike, while the pinning thread
// still takes the shards' read locks itself; the map takes writes again
// once the pin is gone.
TEST(InternedMap, PinFindsWhatFindFinds) {
  UidTable table;
  InternedMap<UidKey, int> map(table, 8);
  constexpr int kKeys = 2000;
  for (int i = 0; i < kKeys; i += 2) map.insert(uid_of(i), i);
  {
    const InternedMap<UidKey, int>::Pin pin(map);
    const Status checked = parallel_for_each(kKeys, [&](std::size_t i) -> Status {
      const Uid key = uid_of(static_cast<int>(i));
      pin.prefetch(key);
      pin.prefetch_slots(key);
      const int* found = pin.find(key);
      const std::optional<int> expected = map.get(key);
      if ((found == nullptr) != !expected || (found != nullptr && *found != *expected)) {
        return fail(errors::RuntimeError{"pin and find disagree on " + std::to_string(i), "test"});
      }
      return {};
    });
    ASSERT_TRUE(checked);
    EXPECT_TRUE(map.contains(uid_of(0)));
  }
  map.insert(uid_of(1), 1);
  EXPECT_EQ(map.get(uid_of(1)), 1);
}

}  // namespace

}  // namespace quorvex
