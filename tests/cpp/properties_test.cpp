#include "quorvex/properties.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/platform/opaque.hpp"
#include "quorvex/platform/parallel.hpp"
#include "quorvex/utils/limits.hpp"

namespace quorvex {
namespace {

// ---------------------------------------------------------------------------
// Helpers

PropertyValue I(std::int64_t v) { return PropertyValue::integer(v); }
PropertyValue F(double v) { return PropertyValue::floating(v); }
PropertyValue S(std::string v) { return PropertyValue::string(std::move(v)); }
PropertyValue B(bool v) { return PropertyValue::boolean(v); }
PropertyValue U() { return PropertyValue::unit(); }
PropertyValue A(PropertyValue::Array items) { return PropertyValue::make_array(std::move(items)).value(); }
PropertyValue M(PropertyValue::Map entries) { return PropertyValue::make_map(std::move(entries)).value(); }

// Foreign objects are plain ints here; the release action counts releases
// of each.
std::atomic<int> g_releases[4];
int g_objects[4];

void count_release(void* object) noexcept {
  for (int i = 0; i < 4; ++i) {
    if (object == &g_objects[i]) g_releases[i].fetch_add(1);
  }
}

class ReleaseActionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(OpaqueHandle::install_release_action(&count_release)); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ReleaseActionEnvironment);

// ---------------------------------------------------------------------------
// Text forms

struct FloatCase {
  double value;
  const char* text;
};

TEST(PropertyValueText, FloatsPositionalBetweenTenToMinusFourAndTenToSixteen) {
  const FloatCase cases[] = {
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {9.999e-5, "9.999e-5"},
      {1e-5, "1e-5"},
      {1.5e-5, "1.5e-5"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {1234567.0, "1234567.0"},
      {123456789012345.67, "123456789012345.67"},
      {9007199254740994.0, "9007199254740994.0"},
      {0.000123456789, "0.000123456789"},
      {1e-4 * 3, "0.00030000000000000003"},
      {1e100, "1e100"},
      {-1e-100, "-1e-100"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5e20, "-2.5e20"},
      {9223372036854775808.0, "9.223372036854776e18"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(F(c.value).to_string(), c.text) << "value " << c.value;
  }
}

TEST(PropertyValueText, FloatTextReadsBackToTheSameBits) {
  // Shortest digits must still round-trip, in both layouts.
  const double values[] = {0.1, 1.0 / 3, 2.0 / 3 * 1e-7, 123456789012345.67, 4.35e-300, 6.02214076e23, 1e-4 * 3};
  for (const double v : values) {
    const std::string text = F(v).to_string();
    EXPECT_EQ(std::stod(text), v) << text;
  }
}

TEST(PropertyValueText, StringsQuotedWithEscapes) {
  const struct {
    std::string text;
    const char* shown;
  } cases[] = {
      {"a\"b", R"("a\"b")"},
      {"\n", R"("\n")"},
      {"'", R"("'")"},
      {std::string("\t\r\0\\", 4), R"("\t\r\0\\")"},
      {" ~plain ASCII!", R"(" ~plain ASCII!")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},                           // é: printable
      {"e\xcc\x81", R"("e\u{301}")"},                         // U+0301 combining acute: Grapheme_Extend
      {"\xe2\x80\x8d", R"("\u{200d}")"},                      // ZWJ: Cf and Grapheme_Extend
      {"\xc2\xa0", R"("\u{a0}")"},                            // no-break space: Zs
      {"\xe3\x80\x80", R"("\u{3000}")"},                      // ideographic space: Zs
      {"\xe2\x80\x8b", R"("\u{200b}")"},                      // zero width space: Cf
      {"\xef\xbb\xbf", R"("\u{feff}")"},                      // BOM: Cf
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},  // Zl, Zp
      {"\xee\x80\x80", R"("\u{e000}")"},                      // private use: Co
      {"\xcd\xb8", R"("\u{378}")"},                           // unassigned: Cn
      {"\xef\xbf\xbf", R"("\u{ffff}")"},                      // noncharacter: Cn
      {"\xc2\x85", R"("\u{85}")"},                            // NEL: Cc
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},           // emoji: printable
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},                   // CJK: printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // U+FFFD itself: printable
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},  // a stray byte shows as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S(c.text).to_string(), c.shown);
  }
}

TEST(PropertyValueText, EveryKind) {
  int object = 0;
  const auto opaque = PropertyValue::opaque(OpaqueHandle::adopt(&object));
  EXPECT_EQ(U().to_string(), "()");
  EXPECT_EQ(B(true).to_string(), "true");
  EXPECT_EQ(B(false).to_string(), "false");
  EXPECT_EQ(I(-42).to_string(), "-42");
  EXPECT_EQ(I(std::numeric_limits<std::int64_t>::min()).to_string(), "-9223372036854775808");
  EXPECT_EQ(opaque.to_string(), "quorvex::properties::PyOpaque");
  EXPECT_EQ(A({}).to_string(), "[]");
  EXPECT_EQ(M({}).to_string(), "#{}");
  EXPECT_EQ(A({I(1), S("x"), A({}), U(), opaque}).to_string(), R"([1, "x", [], (), quorvex::properties::PyOpaque])");
  EXPECT_EQ(M({{"b\n", M({})}, {"a", F(1)}, {"A", A({B(false)})}}).to_string(),
            R"(#{"A": [false], "a": 1.0, "b\n": #{}})");
}

// ---------------------------------------------------------------------------
// Equality

TEST(ValuesEqual, Rules) {
  int first = 0;
  int second = 0;
  const auto handle = OpaqueHandle::adopt(&first);
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const auto inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    PropertyValue a;
    PropertyValue b;
    bool equal;
  } cases[] = {
      {"int and float of one number", I(1), F(1.0), false},
      {"ints", I(-7), I(-7), true},
      {"different ints", I(1), I(2), false},
      {"floats within epsilon", F(0.1 + 0.2), F(0.3), true},
      {"floats 16384 apart at 1e20", F(1e20), F(1e20 + 16384), false},
      {"floats one epsilon apart", F(1.0), F(1.0 + 2.220446049250313e-16), false},
      {"tiny floats", F(1e-300), F(-1e-300), true},
      {"NaN", F(nan), F(nan), false},
      {"same infinities", F(inf), F(inf), false},
      {"opposite infinities", F(inf), F(-inf), false},
      {"zeros of both signs", F(0.0), F(-0.0), true},
      {"units", U(), U(), false},
      {"unit and false", U(), B(false), false},
      {"bools", B(true), B(true), true},
      {"different bools", B(true), B(false), false},
      {"strings", S("x"), S("x"), true},
      {"strings differing in case", S("x"), S("X"), false},
      {"string and int", S("1"), I(1), false},
      {"same opaque object", PropertyValue::opaque(handle), PropertyValue::opaque(handle), true},
      {"opaque copies adopted separately", PropertyValue::opaque(handle),
       PropertyValue::opaque(OpaqueHandle::adopt(&first)), true},
      {"different opaque objects", PropertyValue::opaque(handle), PropertyValue::opaque(OpaqueHandle::adopt(&second)),
       false},
      {"arrays", A({I(1), S("a")}), A({I(1), S("a")}), true},
      {"arrays in another order", A({I(1), I(2)}), A({I(2), I(1)}), false},
      {"arrays of different lengths", A({I(1)}), A({I(1), I(1)}), false},
      {"arrays holding a unit", A({U()}), A({U()}), false},
      {"empty arrays", A({}), A({}), true},
      {"empty array and empty map", A({}), M({}), false},
      {"maps", M({{"a", I(1)}, {"b", A({F(0.5)})}}), M({{"b", A({F(0.5)})}, {"a", I(1)}}), true},
      {"map contained in a larger one", M({{"a", I(1)}}), M({{"a", I(1)}, {"b", I(2)}}), false},
      {"larger map containing another", M({{"a", I(1)}, {"b", I(2)}}), M({{"a", I(1)}}), false},
      {"maps with other keys", M({{"a", I(1)}}), M({{"b", I(1)}}), false},
      {"maps with other values", M({{"a", I(1)}}), M({{"a", I(2)}}), false},
      {"nested maps", M({{"m", M({{"x", F(nan)}})}}), M({{"m", M({{"x", F(nan)}})}}), false},
  };
  // The two opaque handles of the separately adopted copy share no count
  // but the same object; identity decides.
  for (const auto& c : cases) {
    EXPECT_EQ(values_equal(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(values_equal(c.b, c.a), c.equal) << c.name << " (swapped)";
  }
}

TEST(ValuesEqual, MapsBuiltInDifferentOrdersAreEqual) {
  PropertyValue::Map forward;
  PropertyValue::Map backward;
  for (int i = 0; i < 100; ++i) forward.insert_or_assign("k" + std::to_string(i), I(i));
  for (int i = 99; i >= 0; --i) backward.insert_or_assign("k" + std::to_string(i), I(i));
  EXPECT_TRUE(values_equal(M(forward), M(backward)));
}

// ---------------------------------------------------------------------------
// Opaque handles

TEST(OpaqueHandle, CopiesShareOneReferenceReleasedOnceByTheLastCopy) {
  g_releases[0] = 0;
  {
    auto value = PropertyValue::opaque(OpaqueHandle::adopt(&g_objects[0]));
    const auto array = A({value, value});
    const auto map = M({{"a", array}, {"b", value}});
    EXPECT_EQ(value.as_opaque()->use_count(), 4u);
    EXPECT_EQ(value.as_opaque()->identity(), &g_objects[0]);
    // Comparing reads in place: no copy, no release.
    EXPECT_TRUE(values_equal(map, map));
    EXPECT_EQ(value.as_opaque()->use_count(), 4u);
    value = U();
    EXPECT_EQ(g_releases[0], 0);
  }
  EXPECT_EQ(g_releases[0], 1);
}

TEST(OpaqueHandle, CopiesOnManyThreadsReleaseOnce) {
  g_releases[1] = 0;
  {
    const auto value = PropertyValue::opaque(OpaqueHandle::adopt(&g_objects[1]));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([value] {
        for (int i = 0; i < 10000; ++i) {
          PropertyValue copy = value;
          PropertyValue moved = std::move(copy);
          ASSERT_EQ(moved.as_opaque()->identity(), &g_objects[1]);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(value.as_opaque()->use_count(), 1u);
    EXPECT_EQ(g_releases[1], 0);
  }
  EXPECT_EQ(g_releases[1], 1);
}

TEST(OpaqueHandle, LastCopyDroppedOnAnotherThreadReleasesThere) {
  g_releases[2] = 0;
  auto value = PropertyValue::opaque(OpaqueHandle::adopt(&g_objects[2]));
  std::thread([moved = std::move(value)]() mutable { moved = PropertyValue(); }).join();
  EXPECT_EQ(g_releases[2], 1);
}

TEST(OpaqueHandle, ReleaseActionIsInstalledOnce) { EXPECT_FALSE(OpaqueHandle::install_release_action(&count_release)); }

// ---------------------------------------------------------------------------
// Nesting

PropertyValue nested_arrays(std::size_t depth) {
  PropertyValue value = A({});
  for (std::size_t i = 1; i < depth; ++i) value = A({std::move(value)});
  return value;
}

TEST(PropertyValueNesting, DeepestAllowedValueCopiesComparesPrintsAndDies) {
  const PropertyValue deep = nested_arrays(kMaxNestingDepth);
  EXPECT_EQ(deep.depth(), kMaxNestingDepth);
  PropertyValue copy = deep;
  EXPECT_TRUE(values_equal(deep, copy));
  const std::string text = deep.to_string();
  EXPECT_EQ(text, std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']'));

  PropertyValue maps = M({});
  for (std::size_t i = 1; i < kMaxNestingDepth; ++i) maps = M({{"a", std::move(maps)}});
  EXPECT_EQ(maps.depth(), kMaxNestingDepth);
  EXPECT_TRUE(values_equal(maps, PropertyValue(maps)));
}

TEST(PropertyValueNesting, OneLevelMoreIsRefused) {
  const PropertyValue deepest = nested_arrays(kMaxNestingDepth);
  const auto array = PropertyValue::make_array({I(1), deepest});
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().to_string(),
            "Something went wrong: 'Property value nested deeper than 256 levels' (property value - make)");
  EXPECT_FALSE(PropertyValue::make_map({{"x", deepest}}));
  // The limit counts the deepest item, not the first.
  EXPECT_TRUE(PropertyValue::make_map({{"x", nested_arrays(kMaxNestingDepth - 1)}, {"y", I(0)}}));
}

// ---------------------------------------------------------------------------
// Property maps

TEST(PropertyMap, InsertGetEntriesAndText) {
  const PropertyMap map;
  EXPECT_EQ(map.to_string(), "{}");
  EXPECT_FALSE(map.get("a"));
  ASSERT_TRUE(map.insert("b", S("x")));
  ASSERT_TRUE(map.insert("a", I(1)));
  ASSERT_TRUE(map.insert("a", I(2)));  // replaces, one entry
  ASSERT_TRUE(map.insert("B", U()));
  ASSERT_TRUE(map.insert("\xc3\xa9", B(true)));  // é sorts after every ASCII key
  ASSERT_TRUE(map.insert("'q\"", M({{"k", F(0.5)}})));
  EXPECT_EQ(map.to_string(), R"({'q": #{"k": 0.5}, B: (), a: 2, b: "x", )"
                             "\xc3\xa9: true}");

  auto entries = map.entries();
  std::vector<std::string> keys;
  for (const auto& [key, value] : entries) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"'q\"", "B", "a", "b", "\xc3\xa9"}));

  // Entries and get hand out copies.
  entries[2].second = I(99);
  auto got = map.get("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->as_int(), 2);
  *got = I(5);
  EXPECT_EQ(*map.get("a")->as_int(), 2);

  // Handles share one map.
  const PropertyMap alias = map;
  ASSERT_TRUE(alias.insert("z", I(0)));
  EXPECT_TRUE(map.get("z"));
  EXPECT_TRUE(alias.same_map(map));
  EXPECT_FALSE(PropertyMap().same_map(map));

  // Many keys put in out of order: each is found, the order is the keys'.
  const PropertyMap many;
  for (int i = 99; i >= 0; i -= 2) ASSERT_TRUE(many.insert("k" + std::to_string(i), I(i)));
  for (int i = 0; i < 100; i += 2) ASSERT_TRUE(many.insert("k" + std::to_string(i), I(i)));
  std::vector<std::string> many_keys;
  for (const auto& [key, value] : many.entries()) many_keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(many_keys.begin(), many_keys.end()));
  EXPECT_EQ(many_keys.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    const auto value = many.get("k" + std::to_string(i));
    ASSERT_TRUE(value) << i;
    EXPECT_EQ(*value->as_int(), i);
  }
  EXPECT_FALSE(many.get("k"));
  EXPECT_FALSE(many.get("k100"));
}

TEST(PropertyMap, FromEntriesKeepsTheMapAndReleaseMapMovesIt) {
  PropertyValue root = M({{"b", I(2)}, {"a", I(1)}});
  auto entries = std::move(root).release_map();
  ASSERT_TRUE(entries);
  const PropertyMap map = PropertyMap::from_entries(std::move(*entries));
  EXPECT_EQ(map.to_string(), "{a: 1, b: 2}");
  EXPECT_FALSE(std::move(I(1)).release_map());
  // A shared map is copied, the other owner keeps its entries.
  const PropertyValue shared = M({{"k", I(1)}});
  PropertyValue other = shared;
  EXPECT_EQ(std::move(other).release_map()->size(), 1u);
  EXPECT_EQ(shared.as_map()->size(), 1u);
}

// Entries in any order, as a dict gives them: the map is the one the
// sorted tree gives, and of equal keys the last one stays.
TEST(PropertyMap, FromUnsortedEntriesSortsAndKeepsTheLastOfEqualKeys) {
  const struct {
    PropertyMap::Entries entries;
    const char* text;
  } cases[] = {
      {{}, "{}"},
      {{{"b", I(2)}, {"a", I(1)}, {"B", I(0)}}, "{B: 0, a: 1, b: 2}"},
      {{{"k", I(1)}, {"a", I(0)}, {"k", I(2)}, {"k", I(3)}}, "{a: 0, k: 3}"},
      {{{"z", M({{"y", I(1)}})}, {"\xc3\xa9", I(1)}, {"e", I(2)}}, "{e: 2, z: #{\"y\": 1}, \xc3\xa9: 1}"},
      // Already in order, and in order but for equal neighbours.
      {{{"a", I(1)}, {"b", I(2)}, {"\xc3\xa9", I(3)}}, "{a: 1, b: 2, \xc3\xa9: 3}"},
      {{{"a", I(1)}, {"a", I(2)}, {"b", I(3)}}, "{a: 2, b: 3}"},
  };
  for (const auto& c : cases) EXPECT_EQ(PropertyMap::from_unsorted_entries(c.entries).to_string(), c.text);
  // Lookups find every kept entry (they search the entries as sorted).
  const PropertyMap map = PropertyMap::from_unsorted_entries({{"b", I(2)}, {"c", I(3)}, {"a", I(1)}, {"b", I(4)}});
  EXPECT_EQ(map.get("b")->to_string(), "4");
  EXPECT_EQ(map.get("a")->to_string(), "1");
  EXPECT_EQ(map.get("c")->to_string(), "3");
  EXPECT_FALSE(map.get("d"));
  EXPECT_EQ(map.entries().size(), 3u);
}

PropertyMap map_of(std::initializer_list<std::pair<const char*, PropertyValue>> entries) {
  PropertyMap map;
  for (const auto& [key, value] : entries) EXPECT_TRUE(map.insert(key, value));
  return map;
}

PropertyMap bare() { return PropertyMap().compacted(); }

PropertyMap many_entries(std::size_t count) {
  PropertyMap map;
  for (std::size_t i = 0; i < count; ++i) EXPECT_TRUE(map.insert("k" + std::to_string(i), I(1)));
  return map;
}

// A bare handle (what the store keeps for an element without properties)
// reads as an empty map; only the sole handle of an empty map becomes bare.
// Several entries stored at once give the map that inserting them one by
// one gives: new keys in their places, present keys replaced.
TEST(PropertyMap, InsertEntriesIsInsertingEachInTurn) {
  const struct {
    PropertyMap::Entries start;
    PropertyMap::Entries added;
  } cases[] = {
      {{}, {}},
      {{}, {{"b", I(1)}, {"c", S("x")}}},
      {{{"a", I(0)}, {"c", I(0)}}, {{"b", I(1)}, {"c", I(2)}, {"d", I(3)}}},
      {{{"b", I(0)}, {"d", I(0)}}, {{"a", I(1)}, {"b", I(2)}, {"c", I(3)}, {"e", M({{"k", I(4)}})}}},
      {{{"a", I(0)}}, {{"a", U()}}},
      // one entry: before, between and after the keys, or replacing one
      {{}, {{"a", I(1)}}},
      {{{"b", I(0)}, {"d", I(0)}}, {{"a", I(1)}}},
      {{{"b", I(0)}, {"d", I(0)}}, {{"c", S("x")}}},
      {{{"b", I(0)}, {"d", I(0)}}, {{"e", M({{"k", I(4)}})}}},
      {{{"b", I(0)}, {"d", I(0)}}, {{"d", S(std::string(40, 'y'))}}},
  };
  for (const auto& c : cases) {
    const PropertyMap at_once = PropertyMap::from_unsorted_entries(c.start);
    const PropertyMap in_turn = PropertyMap::from_unsorted_entries(c.start);
    ASSERT_TRUE(at_once.insert_entries(c.added));
    for (const auto& [key, value] : c.added) ASSERT_TRUE(in_turn.insert(key, value));
    EXPECT_EQ(at_once.to_string(), in_turn.to_string());
    for (const auto& [key, value] : c.added) EXPECT_EQ(at_once.get(key)->to_string(), value.to_string());
  }
}

// A map made from entries has room for just those; inserting past it moves
// the entries (long strings and shared containers among them) elsewhere,
// for every handle, and a copy taken after that is a map of its own.
TEST(PropertyMap, GrowsPastTheRoomItWasMadeWith) {
  const std::string long_text(100, 'x');
  const PropertyMap map = PropertyMap::from_unsorted_entries({{"m", S(long_text)}, {"c", M({{"k", I(1)}})}});
  const PropertyMap alias = map;
  ASSERT_TRUE(map.insert("z", I(3)));
  ASSERT_TRUE(alias.insert("a", I(0)));
  const PropertyMap::Entries more{{"b", I(1)}, {"n", I(2)}};
  ASSERT_TRUE(map.insert_entries(more));
  const std::string text = R"({a: 0, b: 1, c: #{"k": 1}, m: ")" + long_text + R"(", n: 2, z: 3})";
  EXPECT_EQ(alias.to_string(), text);
  const PropertyMap copy = map.copied();
  EXPECT_FALSE(copy.same_map(map));
  ASSERT_TRUE(copy.insert("d", I(4)));
  EXPECT_EQ(map.to_string(), text);
  EXPECT_EQ(copy.get("m")->to_string(), '"' + long_text + '"');
  EXPECT_EQ(copy.entries().size(), 7u);
}

TEST(PropertyMap, BareHandlesReadAsEmptyAndAreMadeOnlyFromSoleEmptyMaps) {
  const PropertyMap none = bare();
  EXPECT_TRUE(none.bare());
  EXPECT_FALSE(none.get("a"));
  EXPECT_TRUE(none.entries().empty());
  EXPECT_EQ(none.to_string(), "{}");
  EXPECT_FALSE(map_of({{"a", I(1)}}).compacted().bare());
  // An empty map someone else holds stays that map: inserts through the
  // other handle must still show.
  PropertyMap shared;
  const PropertyMap holder = shared;
  PropertyMap kept = std::move(shared).compacted();
  ASSERT_FALSE(kept.bare());
  ASSERT_TRUE(holder.insert("a", I(1)));
  EXPECT_EQ(kept.to_string(), "{a: 1}");
  // materialize gives a bare handle a map of its own, and nothing else.
  PropertyMap grown = bare();
  grown.materialize();
  ASSERT_TRUE(grown.insert("b", I(2)));
  EXPECT_EQ(grown.to_string(), "{b: 2}");
  grown.materialize();
  EXPECT_EQ(grown.to_string(), "{b: 2}");
}

TEST(PropertyMap, AssignedHandlesShareOrGiveUpTheirMaps) {
  PropertyMap a = map_of({{"a", I(1)}});
  PropertyMap b = map_of({{"b", I(2)}});
  // A copy assigned over b shares a's map and drops b's, whose last handle it was.
  b = a;
  ASSERT_TRUE(b.same_map(a));
  ASSERT_TRUE(b.insert("c", I(3)));
  EXPECT_EQ(a.to_string(), "{a: 1, c: 3}");
  // A handle moved over another takes its map along and drops the other's.
  PropertyMap c = map_of({{"d", I(4)}});
  c = std::move(b);
  EXPECT_TRUE(c.same_map(a));
  // Onto itself, a handle keeps its map.
  PropertyMap& alias = c;
  c = std::move(alias);
  EXPECT_TRUE(c.same_map(a));
  c = alias;
  EXPECT_EQ(c.to_string(), "{a: 1, c: 3}");
  // A bare handle takes a map, and gives it up to a bare one.
  PropertyMap d = bare();
  d = a;
  EXPECT_TRUE(d.same_map(a));
  d = bare();
  EXPECT_TRUE(d.bare());
  EXPECT_EQ(a.to_string(), "{a: 1, c: 3}");
}

TEST(PropertyMapCompare, PatternEntriesMustAllBeMatched) {
  const struct {
    const char* name;
    PropertyMap pattern;
    PropertyMap element;
    bool matches;
  } cases[] = {
      {"subset", map_of({{"a", I(1)}}), map_of({{"a", I(1)}, {"b", I(2)}}), true},
      {"int against float", map_of({{"a", I(1)}}), map_of({{"a", F(1.0)}}), false},
      {"key missing", map_of({{"a", I(1)}}), map_of({{"b", I(1)}}), false},
      {"empty pattern", map_of({}), map_of({{"b", I(1)}}), true},
      {"empty pattern, empty element", map_of({}), map_of({}), true},
      {"unit never matches", map_of({{"a", U()}}), map_of({{"a", U()}}), false},
      {"nested values", map_of({{"a", A({M({{"x", S("y")}})})}, {"b", F(0.3)}}),
       map_of({{"a", A({M({{"x", S("y")}})})}, {"b", F(0.1 + 0.2)}, {"c", U()}}), true},
      {"larger pattern", map_of({{"a", I(1)}, {"b", I(2)}}), map_of({{"a", I(1)}}), false},
      {"bare pattern", bare(), map_of({{"b", I(1)}}), true},
      {"bare element", map_of({{"a", I(1)}}), bare(), false},
      {"bare pattern, bare element", bare(), bare(), true},
      {"empty pattern, bare element", map_of({}), bare(), true},
      {"large pattern, bare element", many_entries(40), bare(), false},
      {"other integer", map_of({{"k", I(7)}}), map_of({{"g", I(7)}, {"k", I(8)}}), false},
      {"text against integer", map_of({{"k", S("7")}}), map_of({{"k", I(7)}}), false},
      {"bool against integer", map_of({{"k", B(true)}}), map_of({{"k", I(1)}}), false},
      {"value under another key", map_of({{"k", S("x")}}), map_of({{"j", S("x")}, {"l", S("x")}}), false},
      {"text, bool and integer",
       map_of({{"b", B(false)}, {"i", I(-3)}, {"s", S("long enough to leave the inline room")}}),
       map_of({{"b", B(false)}, {"i", I(-3)}, {"s", S("long enough to leave the inline room")}, {"t", I(0)}}), true},
      {"float and integer", map_of({{"f", F(0.3)}, {"i", I(2)}}), map_of({{"f", F(0.1 + 0.2)}, {"i", I(2)}}), true},
      {"float off by more than epsilon", map_of({{"f", F(0.3)}}), map_of({{"f", F(0.3000001)}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pattern.try_par_compare_node(c.element).value(), c.matches) << c.name;
    EXPECT_EQ(c.pattern.try_par_compare_edge(c.element).value(), c.matches) << c.name;
    // Scans compare with the pattern's entries copied out once, and turn
    // down maps by their digest first: that must never change the answer.
    const PropertyMap::Entries entries = c.pattern.entries();
    EXPECT_EQ(c.element.includes(entries), c.matches) << c.name;
    const PropertyMap::Digest digest = PropertyMap::digest_of(entries);
    EXPECT_EQ(c.element.includes(entries, digest), c.matches) << c.name;
    if (c.matches) {
      EXPECT_TRUE(c.element.may_include(digest)) << c.name;
    }
  }
}

// A map's digest must cover whatever it holds however the entry got there:
// made with it, inserted, replaced one by one or in a batch, moved out of
// the map's first room; a lookup by digest would otherwise miss it.
TEST(PropertyMapCompare, DigestFollowsEveryWayAnEntryArrives) {
  const auto finds = [](const PropertyMap& map, const char* key, const PropertyValue& value) {
    const PropertyMap::Entries wanted{{key, value}};
    return map.includes(wanted, PropertyMap::digest_of(wanted));
  };
  const PropertyMap map = map_of({{"k", I(1)}});
  EXPECT_TRUE(finds(map, "k", I(1)));
  ASSERT_TRUE(map.insert("k", I(2)));  // replaced in place
  EXPECT_TRUE(finds(map, "k", I(2)));
  EXPECT_FALSE(finds(map, "k", I(1)));
  ASSERT_TRUE(map.insert("a", S("x")));  // added past the first room
  EXPECT_TRUE(finds(map, "a", S("x")));
  EXPECT_TRUE(finds(map, "k", I(2)));
  const PropertyMap::Entries batch{{"a", S("y")}, {"b", B(true)}, {"k", I(3)}};
  ASSERT_TRUE(map.insert_entries(batch));
  for (const auto& [key, value] : batch) EXPECT_TRUE(finds(map, key.c_str(), value)) << key;
  EXPECT_FALSE(finds(map, "a", S("x")));
  // A batch of one entry, added and then replaced.
  for (const PropertyMap::Entries& one : {PropertyMap::Entries{{"c", I(7)}}, PropertyMap::Entries{{"c", S("z")}}}) {
    ASSERT_TRUE(map.insert_entries(one));
    EXPECT_TRUE(finds(map, "c", one.front().second));
  }
  EXPECT_FALSE(finds(map, "c", I(7)));
  const PropertyMap copy = map.copied();
  for (const auto& [key, value] : batch) EXPECT_TRUE(finds(copy, key.c_str(), value)) << key;
  EXPECT_TRUE(finds(copy, "c", S("z")));
  const PropertyMap sorted = PropertyMap::from_unsorted_entries({{"z", I(9)}, {"c", S("w")}});
  EXPECT_TRUE(finds(sorted, "z", I(9)));
  EXPECT_TRUE(finds(sorted, "c", S("w")));
  EXPECT_FALSE(finds(bare(), "z", I(9)));
  PropertyMap::Builder builder(3);
  builder.push("a key longer than a word", S("a text longer than the inline room"));
  builder.push("b", I(4));
  builder.push("c", B(false));
  const PropertyMap built = std::move(builder).finish();
  EXPECT_EQ(built.to_string(), R"({a key longer than a word: "a text longer than the inline room", b: 4, c: false})");
  EXPECT_TRUE(finds(built, "a key longer than a word", S("a text longer than the inline room")));
  EXPECT_TRUE(finds(built, "b", I(4)));
  EXPECT_TRUE(finds(built, "c", B(false)));
  EXPECT_FALSE(finds(built, "b", I(5)));
}

TEST(PropertyMapCompare, MapAgainstItself) {
  const auto map = map_of({{"a", I(1)}, {"b", S("x")}});
  EXPECT_TRUE(map.try_par_compare(map).value());
  ASSERT_TRUE(map.insert("c", F(std::nan(""))));
  EXPECT_FALSE(map.try_par_compare(map).value());
}

// Records which entries started, and on which threads.
struct Observed {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<std::size_t> started{0};
  std::atomic<bool> hold_first{false};
  std::atomic<bool> other_thread_started{false};
  std::thread::id first_thread;
};
Observed* g_observed = nullptr;

void observe_entry(std::size_t index) {
  Observed& o = *g_observed;
  o.started.fetch_add(1);
  const auto me = std::this_thread::get_id();
  {
    const std::lock_guard lock(o.mutex);
    o.threads.insert(me);
    if (index == 0) o.first_thread = me;
  }
  if (index == 0 && o.hold_first) {
    // Keep entry 0 running until another thread has started an entry, which
    // shows the loop spreads over the pool. Bounded so a single-threaded run
    // cannot hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!o.other_thread_started && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  } else if (index != 0) {
    const std::lock_guard lock(o.mutex);
    if (me != o.first_thread && o.first_thread != std::thread::id()) o.other_thread_started = true;
  }
}

class PropertyMapParallelCompare : public ::testing::Test {
 protected:
  static constexpr std::size_t kEntries = 20000;

  void SetUp() override {
    g_observed = &observed_;
    property_detail::set_entry_observer(&observe_entry);
    for (std::size_t i = 0; i < kEntries; ++i) {
      // Zero-padded keys so index order is key order.
      char key[16];
      std::snprintf(key, sizeof key, "k%06zu", i);
      EXPECT_TRUE(pattern_.insert(key, I(static_cast<std::int64_t>(i))));
      EXPECT_TRUE(element_.insert(key, I(static_cast<std::int64_t>(i))));
    }
    EXPECT_TRUE(element_.insert("extra", S("ignored")));
  }
  void TearDown() override {
    property_detail::set_entry_observer(nullptr);
    g_observed = nullptr;
  }

  Observed observed_;
  PropertyMap pattern_;
  PropertyMap element_;
};

TEST_F(PropertyMapParallelCompare, MatchingMapsRunEveryEntryOnSeveralThreads) {
  if (thread_count() < 2) GTEST_SKIP() << "the pool has one thread";
  observed_.hold_first = true;
  EXPECT_TRUE(pattern_.try_par_compare(element_).value());
  EXPECT_EQ(observed_.started.load(), kEntries);
  EXPECT_TRUE(observed_.other_thread_started.load());
  EXPECT_GT(observed_.threads.size(), 1u);
}

TEST_F(PropertyMapParallelCompare, MismatchStopsTheLoop) {
  // Every entry mismatches, so whichever entry finishes first stops the loop;
  // only entries already started by then may run.
  const PropertyMap unrelated = map_of({{"other", I(0)}});
  EXPECT_FALSE(pattern_.try_par_compare(unrelated).value());
  EXPECT_LT(observed_.started.load(), kEntries / 2);

  // One mismatch among matching entries is found wherever it sits.
  observed_.started = 0;
  ASSERT_TRUE(element_.insert("k019999", I(-1)));
  EXPECT_FALSE(pattern_.try_par_compare(element_).value());
}

TEST_F(PropertyMapParallelCompare, ElementWrittenWhileCompared) {
  // A writer on the element map while comparisons run: each comparison sees
  // the value before or after a write, never a torn map.
  property_detail::set_entry_observer(nullptr);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      ASSERT_TRUE(element_.insert("k000005", I(i % 2 == 0 ? 5 : -5)));
      ASSERT_TRUE(element_.insert("new" + std::to_string(i % 64), I(i)));
    }
  });
  for (int round = 0; round < 20; ++round) ASSERT_TRUE(pattern_.try_par_compare(element_));
  done = true;
  writer.join();
  ASSERT_TRUE(element_.insert("k000005", I(5)));
  EXPECT_TRUE(pattern_.try_par_compare(element_).value());
  ASSERT_TRUE(element_.insert("k000005", I(-5)));
  EXPECT_FALSE(pattern_.try_par_compare(element_).value());
}

}  // namespace
}  // namespace quorvex
