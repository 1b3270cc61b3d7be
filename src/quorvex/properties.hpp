#pragma once
// Property values (the dynamic values stored under text keys on nodes, edges,
// patterns and SET operations) and property maps (shared, lock-guarded,
// key-ordered maps of them).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvex/errors.hpp"
#include "quorvex/platform/opaque.hpp"

namespace quorvex {

// One dynamic value. Scalars are held inline; arrays and maps are immutable
// once built and shared between copies, which is indistinguishable from a
// deep copy and makes copying O(1) (a copy never walks the tree, so copies
// made under a map's lock are cheap).
//
// Nesting is bounded: an array or map holds at most kMaxNestingDepth levels of
// containers (its depth()), checked when it is built. Every walk over a value
// (equality, text form, destruction) therefore recurses at most that deep.
//
// Values are plain data: any number of threads may read one at once.
class PropertyValue {
 public:
  // PyOpaque: a reference to a foreign (Python) object, an OpaqueHandle.
  enum class Kind : std::uint8_t { Unit, Bool, Int, Float, String, Array, Map, PyOpaque };

  using Array = std::vector<PropertyValue>;
  // Ordered by the UTF-8 bytes of the keys (std::string compares bytes as
  // unsigned char), which is also code point order.
  using Map = std::map<std::string, PropertyValue, std::less<>>;

  // The unit value.
  PropertyValue() noexcept = default;

  static PropertyValue unit() noexcept { return PropertyValue(); }
  static PropertyValue boolean(bool value) noexcept { return PropertyValue(std::in_place_index<1>, value); }
  static PropertyValue integer(std::int64_t value) noexcept { return PropertyValue(std::in_place_index<2>, value); }
  static PropertyValue floating(double value) noexcept { return PropertyValue(std::in_place_index<3>, value); }
  static PropertyValue string(std::string value) noexcept {
    return PropertyValue(std::in_place_index<4>, std::move(value));
  }
  static PropertyValue opaque(OpaqueHandle handle) noexcept {
    return PropertyValue(std::in_place_index<7>, std::move(handle));
  }
  // An array or map of the given items. Fails with RuntimeError when the
  // result would be deeper than kMaxNestingDepth; callers that read nested
  // input bound the depth themselves first and report it in their own terms.
  [[nodiscard]] static Result<PropertyValue> make_array(Array items);
  [[nodiscard]] static Result<PropertyValue> make_map(Map entries);

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }

  // The payload of the value's kind, or null for another kind.
  const bool* as_bool() const noexcept { return std::get_if<1>(&storage_); }
  const std::int64_t* as_int() const noexcept { return std::get_if<2>(&storage_); }
  const double* as_float() const noexcept { return std::get_if<3>(&storage_); }
  const std::string* as_string() const noexcept { return std::get_if<4>(&storage_); }
  const Array* as_array() const noexcept;
  const Map* as_map() const noexcept;
  const OpaqueHandle* as_opaque() const noexcept { return std::get_if<7>(&storage_); }

  // The map of a Map value, moved out when this value is its only owner and
  // copied otherwise; nullopt for other kinds.
  std::optional<Map> release_map() &&;

  // Levels of containers: 0 for a scalar, 1 + the deepest item for an array
  // or map (1 when empty).
  std::size_t depth() const noexcept;

  // The debug text form: "()", true, 42, 1.5, "quoted \"text\"", [1, 2],
  // #{"k": 1}, quorvex::properties::PyOpaque.
  void write_to(std::string& out) const;
  std::string to_string() const;

 private:
  struct ArrayData;
  struct MapData;
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                               std::shared_ptr<const ArrayData>, std::shared_ptr<const MapData>, OpaqueHandle>;

  // The payload made where it stays, not moved there.
  template <std::size_t Index, typename... Args>
  explicit PropertyValue(std::in_place_index_t<Index> index, Args&&... args) noexcept
      : storage_(index, std::forward<Args>(args)...) {}

  Storage storage_;
};

struct PropertyValue::ArrayData {
  Array items;
  std::size_t depth;
};

struct PropertyValue::MapData {
  Map entries;
  std::size_t depth;
};

inline const PropertyValue::Array* PropertyValue::as_array() const noexcept {
  const auto* data = std::get_if<5>(&storage_);
  return data != nullptr ? &(*data)->items : nullptr;
}

inline const PropertyValue::Map* PropertyValue::as_map() const noexcept {
  const auto* data = std::get_if<6>(&storage_);
  return data != nullptr ? &(*data)->entries : nullptr;
}

// Equality as property matching uses it: kinds must agree (Int 1 is not Float
// 1.0); floats are equal when they differ by less than 2^-52 (so NaN and
// infinities equal nothing); a unit value equals nothing, not even a unit;
// opaque values by identity; maps by size and key-wise values; arrays
// position-wise. Reads both values in place and copies nothing.
bool values_equal(const PropertyValue& a, const PropertyValue& b) noexcept;

// Writes `text` quoted as the text form shows strings: escapes for \0 \t \r \n
// \\ \", \u{hex} for unprintable and Grapheme_Extend characters.
void write_quoted(std::string& out, std::string_view text);
// Writes a float as the text form shows it: positional between 1e-4 and 1e16
// (and for zero) with at least one fractional digit, scientific otherwise.
void write_float(std::string& out, double value);

// A shared handle to a lock-guarded map from text keys to values, ordered by
// the keys' UTF-8 bytes. Copying the handle shares the map.
//
// A handle may also be bare: an empty map that owns nothing, which is what
// the store keeps for elements without properties (most edges), so that such
// an element costs a null pointer. A bare handle reads as an empty map and
// shares with nothing; it must be given a map of its own (materialize) before
// it is inserted into, and a copy made before that does not see the entries.
//
// Locking: one RwLock per map guards its entries. get, entries, to_string and
// the pattern side of try_par_compare take it shared; insert takes it
// exclusive. No method holds two locks of one map or takes a write lock while
// holding another map's lock, and every lock is released before the method
// returns. Any thread may call any method. A moved-from handle may only be
// assigned to or destroyed.
class PropertyMap {
 public:
  // A new, empty map.
  PropertyMap();
  PropertyMap(const PropertyMap& other) noexcept;
  PropertyMap& operator=(const PropertyMap& other) noexcept;
  // Moving and dropping are inline: handles are moved and dropped many
  // times per stored element, most of them bare.
  PropertyMap(PropertyMap&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  PropertyMap& operator=(PropertyMap&& other) noexcept {
    State* const dropped = std::exchange(state_, std::exchange(other.state_, nullptr));
    if (dropped != nullptr) release(dropped);
    return *this;
  }
  ~PropertyMap() {
    if (state_ != nullptr) release(state_);
  }
  // A new map holding `entries` (a converted dict's map becomes the map
  // without re-sorting).
  static PropertyMap from_entries(PropertyValue::Map entries);
  // The same from entries in any order, as a dict gives them; of entries
  // with equal keys the last one stays.
  static PropertyMap from_unsorted_entries(std::vector<std::pair<std::string, PropertyValue>> entries);
  // Makes a map of a known number of entries given in rising key order
  // (below).
  class Builder;
  // Puts [first, last) in key order, keeping the last of equal keys, and
  // returns the end of what is kept; allocates nothing when the keys rise
  // already.
  using Entries = std::vector<std::pair<std::string, PropertyValue>>;
  static Entries::iterator order_entries(Entries::iterator first, Entries::iterator last);

  // This map as the store keeps it: a bare handle when this handle is the
  // only one of an empty map (no other holder can tell the difference),
  // this handle otherwise.
  PropertyMap compacted() &&;
  // Gives a bare handle a new empty map of its own; any other handle is left
  // as it is.
  void materialize();
  bool bare() const noexcept { return !state_; }
  // A bare handle, for a record that may be stored as it is: an element
  // without properties then allocates no map only to drop it again.
  static PropertyMap bare_handle() noexcept { return PropertyMap(static_cast<State*>(nullptr)); }
  // A map of its own holding copies of this map's entries, for a holder that
  // stores it; bare when there are none.
  PropertyMap copied() const;

  // A copy of the value under `key`, if any.
  std::optional<PropertyValue> get(std::string_view key) const;
  // Stores `value` under `key`, replacing any previous value. Never fails;
  // a bare handle is an internal fault (see materialize).
  [[nodiscard]] Status insert(std::string key, PropertyValue value) const;
  // Copies of all entries in key order.
  std::vector<std::pair<std::string, PropertyValue>> entries() const;
  // Stores copies of `entries` (in key order, each key once, as entries()
  // gives them), each replacing any previous value under its key: what
  // inserting them one by one gives, under one write lock. As insert, a
  // bare handle is an internal fault (unless `entries` is empty).
  [[nodiscard]] Status insert_entries(std::span<const Entries::value_type> entries) const;
  // "{a: 1, b: \"x\"}": keys as stored, values in their text form.
  std::string to_string() const;

  // True when every entry of this (pattern) map has an equal value under the
  // same key in `other` (the element's map); keys only `other` has are
  // ignored; an empty pattern gives true. A small pattern is compared on the
  // calling thread; a large one by a parallel loop over this map's entries
  // that stops starting entries at the first mismatch, with this map's read
  // lock held by the calling thread throughout and `other`'s read lock taken
  // by each step. Never fails; the node and edge variants behave
  // identically.
  [[nodiscard]] Result<bool> try_par_compare(const PropertyMap& other) const;
  [[nodiscard]] Result<bool> try_par_compare_node(const PropertyMap& other) const { return try_par_compare(other); }
  [[nodiscard]] Result<bool> try_par_compare_edge(const PropertyMap& other) const { return try_par_compare(other); }

  // True when every one of `entries` (a pattern map's entries, copied out
  // once) is in this map with an equal value: what try_par_compare of that
  // pattern map against this one gives, with only this map's read lock
  // taken. For scans that compare one pattern with many elements, whose
  // threads would otherwise all take the pattern's lock.
  bool includes(const Entries& entries) const;
  // The same, given digest_of(entries): a map whose digest lacks one of its
  // bits is turned down from its header, without the lock or the entries.
  using Digest = std::uint32_t;
  bool includes(const Entries& entries, Digest digest) const;
  // What a map of `entries` sets in its digest at least: a few bits of each
  // entry whose value equals nothing but itself (see may_include).
  static Digest digest_of(std::span<const Entries::value_type> entries) noexcept;
  // False when the map certainly lacks one of the entries that gave
  // `digest` (digest_of); true when it may hold them all. Reads the map's
  // header only and takes no lock: a writer busy meanwhile is seen before
  // or after, as a read under the lock would see it.
  bool may_include(Digest digest) const noexcept { return (this->digest() & digest) == digest; }
  // The map's digest: every bit of digest_of of every entry it holds or
  // held (0 for a bare map). Takes no lock, as may_include.
  Digest digest() const noexcept { return state_ ? state_digest(state_).load(std::memory_order_relaxed) : 0; }

  // Hints that the map is about to be read, for scans over many elements'
  // maps that call them some elements ahead: prefetch() fetches the map's
  // state, prefetch_entries(), once that has arrived, its entries. Take no
  // lock and change nothing.
  void prefetch() const noexcept { __builtin_prefetch(state_); }
  void prefetch_entries() const noexcept;

  // Whether both handles share one map.
  bool same_map(const PropertyMap& other) const noexcept { return state_ == other.state_; }

 private:
  struct State;
  // Takes over one count of `state`.
  explicit PropertyMap(State* state) noexcept;
  // Gives up one count of `state`, deleting it with the last (as
  // CountedPtr does, out of line: it needs the whole State).
  static void release(State* state) noexcept;
  // The digest of `state`, its first member (State says so where it is
  // defined): read inline, as a scan reads it for every element.
  static const std::atomic<Digest>& state_digest(const State* state) noexcept {
    return *reinterpret_cast<const std::atomic<Digest>*>(state);
  }
  // The map, which keeps the count of its handles: a handle is one pointer,
  // as the store keeps one per node and edge. Null for a bare handle.
  State* state_ = nullptr;
};

// Makes a map of a known number of entries given in rising key order,
// each key once, right in the room made for them with the map: a parsed
// literal's entries are moved once instead of through a list of their own.
class PropertyMap::Builder {
 public:
  // Room for exactly `count` entries.
  explicit Builder(std::size_t count);
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder();
  // Appends an entry whose key comes after every key appended before;
  // at most `count` of them in all.
  void push(std::string_view key, PropertyValue&& value);
  // The map of the entries appended; the builder is spent.
  PropertyMap finish() &&;

 private:
  State* state_;
  std::size_t room_;
};

namespace property_detail {

// Test seam: when set, try_par_compare calls it with the index of each
// pattern entry as that entry starts, on the thread that runs it. Unset
// (null) outside tests.
using EntryObserver = void (*)(std::size_t index);
void set_entry_observer(EntryObserver observer) noexcept;

}  // namespace property_detail

}  // namespace quorvex
