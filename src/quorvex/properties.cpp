#include "quorvex/properties.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <type_traits>

#include "absl/container/inlined_vector.h"
#include "quorvex/platform/fault.hpp"
#include "quorvex/platform/parallel.hpp"
#include "quorvex/platform/sync.hpp"
#include "quorvex/platform/text.hpp"
#include "quorvex/platform/unicode.hpp"
#include "quorvex/utils/limits.hpp"

namespace quorvex {
namespace {

// 2^-52, the machine epsilon of binary64: floats closer than this are equal.
constexpr double kFloatEpsilon = 2.220446049250313e-16;

Status check_depth(std::size_t depth) {
  if (depth <= kMaxNestingDepth) return {};
  return fail(errors::RuntimeError{cat("Property value nested deeper than ", kMaxNestingDepth, " levels"),
                                   "property value - make"});
}

std::atomic<property_detail::EntryObserver> g_entry_observer{nullptr};

// Bytes folded into a running hash, eight at a time: the digest takes a few
// bits of a hash of short keys and values, which a library hash of each
// part would cost several times more for.
std::uint64_t fold_bytes(std::uint64_t hash, std::string_view bytes) noexcept {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  while (bytes.size() >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data(), 8);
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 29;
    bytes.remove_prefix(8);
  }
  std::uint64_t rest = bytes.size();  // the length, so that "a" and "a\0" differ
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    rest |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * (i + 1));
  }
  hash = (hash ^ rest) * kMultiplier;
  return hash ^ (hash >> 29);
}

// The bits an entry sets in its map's digest: three of 32, from a hash of
// its key and value. Only values that equal nothing but themselves have
// bits (integers, booleans, texts); floats, which equal their neighbours,
// and the other kinds set none and are never turned down by a digest.
PropertyMap::Digest entry_digest(std::string_view key, const PropertyValue& value) noexcept {
  std::uint64_t hash = fold_bytes(0, key);
  if (const std::int64_t* integer = value.as_int()) {
    hash = fold_bytes(hash ^ 'i', {}) ^ static_cast<std::uint64_t>(*integer);
  } else if (const bool* flag = value.as_bool()) {
    hash = fold_bytes(hash ^ 'b', {}) ^ (*flag ? 1 : 0);
  } else if (const std::string* text = value.as_string()) {
    hash = fold_bytes(hash ^ 's', *text);
  } else {
    return 0;
  }
  // The bits taken come from every bit of the hash.
  hash *= 0xFF51AFD7ED558CCDULL;
  hash ^= hash >> 32;
  const auto bit = [](std::uint64_t at) { return PropertyMap::Digest{1} << (at & 31); };
  return bit(hash) | bit(hash >> 5) | bit(hash >> 10);
}

void append_hex_escape(std::string& out, char32_t c) {
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(c), 16).ptr;
  append(out, "\\u{", std::string_view(digits, static_cast<std::size_t>(end - digits)), '}');
}

}  // namespace

Result<PropertyValue> PropertyValue::make_array(Array items) {
  std::size_t deepest = 0;
  for (const auto& item : items) deepest = std::max(deepest, item.depth());
  if (auto status = check_depth(deepest + 1); !status) return pass_on(status);
  auto data = std::make_shared<const ArrayData>(ArrayData{std::move(items), deepest + 1});
  return PropertyValue(std::in_place_index<5>, std::move(data));
}

Result<PropertyValue> PropertyValue::make_map(Map entries) {
  std::size_t deepest = 0;
  for (const auto& [key, value] : entries) deepest = std::max(deepest, value.depth());
  if (auto status = check_depth(deepest + 1); !status) return pass_on(status);
  auto data = std::make_shared<const MapData>(MapData{std::move(entries), deepest + 1});
  return PropertyValue(std::in_place_index<6>, std::move(data));
}

std::optional<PropertyValue::Map> PropertyValue::release_map() && {
  auto* data = std::get_if<6>(&storage_);
  if (data == nullptr) return std::nullopt;
  // Sole owner: nobody else can reach the data, so moving out of it is safe
  // even though it is shared as const.
  if (data->use_count() == 1) return std::move(const_cast<MapData&>(**data).entries);  // NOLINT
  return (*data)->entries;
}

std::size_t PropertyValue::depth() const noexcept {
  if (const auto* data = std::get_if<5>(&storage_)) return (*data)->depth;
  if (const auto* data = std::get_if<6>(&storage_)) return (*data)->depth;
  return 0;
}

void write_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buffer[64];
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    // Shortest round-trip digits, positional; a whole number keeps ".0".
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out += text;
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // Shortest round-trip digits in scientific form, "[-]d[.ddd]e(+|-)dd",
  // written with the exponent's '+' and leading zeros dropped.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const auto e_at = text.find('e');
  out += text.substr(0, e_at + 1);
  std::string_view exponent = text.substr(e_at + 1);
  if (exponent.front() == '-') out += '-';
  exponent.remove_prefix(1);
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

void write_quoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto [c, length] = unicode::decode(text);
    const std::string_view written = text.substr(0, length);
    text.remove_prefix(length);
    switch (c) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (unicode::is_unprintable(c) || unicode::is_grapheme_extend(c)) {
      append_hex_escape(out, c);
    } else if (c == U'\uFFFD' && length == 1) {
      out += "\xEF\xBF\xBD";  // a byte that is not UTF-8 shows as U+FFFD
    } else {
      out += written;
    }
  }
  out += '"';
}

void PropertyValue::write_to(std::string& out) const {
  switch (kind()) {
    case Kind::Unit: out += "()"; return;
    case Kind::Bool: out += *as_bool() ? "true" : "false"; return;
    case Kind::Int: append(out, *as_int()); return;
    case Kind::Float: write_float(out, *as_float()); return;
    case Kind::String: write_quoted(out, *as_string()); return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : *as_array()) {
        if (!first) out += ", ";
        first = false;
        item.write_to(out);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      out += "#{";
      bool first = true;
      for (const auto& [key, value] : *as_map()) {
        if (!first) out += ", ";
        first = false;
        write_quoted(out, key);
        out += ": ";
        value.write_to(out);
      }
      out += '}';
      return;
    }
    case Kind::PyOpaque: out += OpaqueHandle::kTypeName; return;
  }
}

std::string PropertyValue::to_string() const {
  std::string out;
  write_to(out);
  return out;
}

bool values_equal(const PropertyValue& a, const PropertyValue& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case PropertyValue::Kind::Unit: return false;
    case PropertyValue::Kind::PyOpaque: return a.as_opaque()->identity() == b.as_opaque()->identity();
    case PropertyValue::Kind::Int: return *a.as_int() == *b.as_int();
    case PropertyValue::Kind::Float:
      // NaN compares false here, and so do equal infinities (inf - inf is NaN).
      return std::fabs(*a.as_float() - *b.as_float()) < kFloatEpsilon;
    case PropertyValue::Kind::Bool: return *a.as_bool() == *b.as_bool();
    case PropertyValue::Kind::String: return *a.as_string() == *b.as_string();
    case PropertyValue::Kind::Map: {
      const auto& left = *a.as_map();
      const auto& right = *b.as_map();
      if (left.size() != right.size()) return false;
      // Same size and same order: every key of a is in b exactly when the key
      // sequences agree, so one walk in step replaces the look-ups.
      for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
        if (l->first != r->first || !values_equal(l->second, r->second)) return false;
      }
      return true;
    }
    case PropertyValue::Kind::Array: {
      const auto& left = *a.as_array();
      const auto& right = *b.as_array();
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (!values_equal(left[i], right[i])) return false;
      }
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------

// The entries sit in one sorted array next to nothing but the lock: a scan
// that tests one key of many small maps reads two places per map, where a
// tree would add one dependent read per level. A map is made with room for
// the entries it starts with right behind its header, in the same
// allocation (a store keeps one per node); only inserting past that room
// moves the entries to an array of their own.
struct PropertyMap::State {
  using Entry = std::pair<std::string, PropertyValue>;

  // Every bit of entry_digest of every entry the map holds or held (a
  // replaced value leaves its bits): a map lacking a bit of an entry lacks
  // that entry. First in the header, so that a scan turning down most maps
  // reads one line of each, and without the lock. Written under the lock.
  std::atomic<Digest> digest{0};
  std::atomic<std::uint32_t> handles{1};  // the handles that share this map
  mutable RwLock lock;
  // The entries, ordered by the keys' bytes as PropertyValue::Map: `count`
  // of them at `items`. Guarded by lock; `items` is also read without it,
  // only as a prefetch hint. The room made with the map holds just the
  // entries it was made with (entries are never taken out), so only an
  // array of their own, made by an insert past that, has more room, which
  // it keeps in front of its entries: the header stays three words, the
  // allocation of a small map one size class smaller.
  std::uint32_t count = 0;
  std::atomic<Entry*> items;

  // What an array of the entries' own keeps in front of them.
  struct Spilled {
    std::size_t room;
  };
  static_assert(sizeof(Spilled) % alignof(Entry) == 0 && alignof(Spilled) >= alignof(Entry));

  // A new map with room for `room` entries in place, and none in it.
  static State* make(std::size_t room) {
    static_assert(sizeof(State) % alignof(Entry) == 0, "the entries start right behind the header");
    if (room > UINT32_MAX) throw std::bad_alloc();
    void* memory = ::operator new(sizeof(State) + room * sizeof(Entry));
    return new (memory) State(static_cast<std::uint32_t>(room));
  }
  // A new map of `entries`, in key order, each key once.
  template <typename It>
  static State* make(It first, It last) {
    auto state = std::unique_ptr<State>(make(static_cast<std::size_t>(std::distance(first, last))));
    for (; first != last; ++first) state->push(*first);
    return state.release();
  }
  // Made only by make, whose allocation this gives back.
  static void operator delete(void* memory) noexcept { ::operator delete(memory); }

  // An empty map with no room, read by nothing but lookups.
  State() noexcept : items(in_place()) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    Entry* const at = begin();
    std::destroy(at, at + count);
    if (at != in_place()) ::operator delete(spilled(at));
  }

  Entry* begin() const noexcept { return items.load(std::memory_order_relaxed); }
  Entry* end() const noexcept { return begin() + count; }
  bool empty() const noexcept { return count == 0; }

  // The entry under `key`, if any; the caller holds the lock.
  const Entry* find(std::string_view key) const noexcept {
    const Entry* at = lower_bound(key);
    return at != end() && at->first == key ? at : nullptr;
  }
  Entry* lower_bound(std::string_view key) const noexcept {
    return std::lower_bound(begin(), end(), key, [](const Entry& entry, std::string_view wanted) {
      return std::string_view(entry.first) < wanted;
    });
  }

  // Room for `room` entries in all; under the write lock (or before the map
  // is shared). Throws std::bad_alloc and changes nothing when it cannot.
  void reserve(std::size_t room) {
    if (room <= capacity()) return;
    if (room > UINT32_MAX) throw std::bad_alloc();
    auto* const block = new (::operator new(sizeof(Spilled) + room * sizeof(Entry))) Spilled{room};
    Entry* const fresh = reinterpret_cast<Entry*>(block + 1);
    Entry* const old = begin();
    std::uninitialized_move(old, old + count, fresh);
    std::destroy(old, old + count);
    if (old != in_place()) ::operator delete(spilled(old));
    items.store(fresh, std::memory_order_relaxed);
  }
  // How many entries fit where they are.
  std::size_t capacity() const noexcept {
    Entry* const at = begin();
    return at == in_place() ? count : spilled(at)->room;
  }
  // Puts an entry made of `parts` at `at` (an entry of this map or end()),
  // which the entries after it make way for. Changes nothing when making
  // the entry or room for it throws.
  template <typename... Parts>
  void insert_at(const Entry* at, Parts&&... parts) {
    std::size_t index = static_cast<std::size_t>(at - begin());
    if (count == capacity()) reserve(capacity() + capacity() / 2 + 1);
    Entry* const first = begin();
    new (first + count) Entry(std::forward<Parts>(parts)...);
    note(first[count]);
    ++count;
    std::rotate(first + index, first + count - 1, first + count);
  }
  // Adds the bits of `entry`, which the map now holds, to the digest.
  void note(const Entry& entry) noexcept {
    digest.store(digest.load(std::memory_order_relaxed) | entry_digest(entry.first, entry.second),
                 std::memory_order_relaxed);
  }
  // Appends an entry whose key comes after every key in the map, into the
  // room make gave it: only while the map is made, one entry per room.
  // `noted` false: the caller sets the digest itself.
  template <typename E>
  void push(E&& entry, bool noted = true) {
    Entry* const at = end();
    new (at) Entry(std::forward<E>(entry));
    if (noted) note(*at);
    ++count;
  }
  // The same for an entry made of its key and value where it goes.
  void push_parts(std::string_view key, PropertyValue&& value) {
    Entry* const at = end();
    new (at) Entry(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(std::move(value)));
    note(*at);
    ++count;
  }

 private:
  explicit State(std::uint32_t) noexcept : items(in_place()) {}
  static Spilled* spilled(Entry* entries) noexcept { return reinterpret_cast<Spilled*>(entries) - 1; }
  // Where the room made with the map starts.
  Entry* in_place() const noexcept {
    return reinterpret_cast<Entry*>(const_cast<char*>(reinterpret_cast<const char*>(this) + sizeof(State)));
  }
};

PropertyMap::PropertyMap() : state_(State::make(0)) {}

// Out of line: copying and dropping a handle need the whole State.
PropertyMap::PropertyMap(State* state) noexcept : state_(state) {
  static_assert(std::is_standard_layout_v<State> && offsetof(State, digest) == 0,
                "state_digest reads the digest at the start of the state");
}
PropertyMap::PropertyMap(const PropertyMap& other) noexcept : state_(other.state_) {
  // Relaxed is enough: the new copy was reachable only through an existing one.
  if (state_ != nullptr) state_->handles.fetch_add(1, std::memory_order_relaxed);
}
PropertyMap& PropertyMap::operator=(const PropertyMap& other) noexcept {
  PropertyMap copy(other);
  return *this = std::move(copy);
}

void PropertyMap::release(State* state) noexcept {
  // acq_rel: the last one out sees every write made through the others.
  if (state->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) delete state;
}

PropertyMap PropertyMap::from_entries(PropertyValue::Map entries) {
  auto state = std::unique_ptr<State>(State::make(entries.size()));
  while (!entries.empty()) {
    auto node = entries.extract(entries.begin());
    state->push(State::Entry(std::move(node.key()), std::move(node.mapped())));
  }
  return PropertyMap(state.release());
}

PropertyMap::Builder::Builder(std::size_t count) : state_(State::make(count)), room_(count) {}

PropertyMap::Builder::~Builder() { delete state_; }

void PropertyMap::Builder::push(std::string_view key, PropertyValue&& value) {
  if (state_->count == room_) internal_fault("property map builder given more entries than it has room for");
  state_->push_parts(key, std::move(value));
}

PropertyMap PropertyMap::Builder::finish() && { return PropertyMap(std::exchange(state_, nullptr)); }

PropertyMap PropertyMap::compacted() && {
  if (state_ && state_->handles.load(std::memory_order_acquire) == 1) {
    // Sole holder: no other thread can reach the map to fill it meanwhile.
    if (state_->empty()) release(std::exchange(state_, nullptr));
  }
  return std::move(*this);
}

void PropertyMap::materialize() {
  if (!state_) state_ = State::make(0);
}

PropertyMap PropertyMap::from_unsorted_entries(std::vector<std::pair<std::string, PropertyValue>> entries) {
  entries.erase(order_entries(entries.begin(), entries.end()), entries.end());
  return PropertyMap(State::make(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end())));
}

PropertyMap::Entries::iterator PropertyMap::order_entries(Entries::iterator first, Entries::iterator last) {
  using Entry = Entries::value_type;
  // Keys already in strictly rising order (a one-key dict, a copy of a map)
  // need neither the sort, which allocates a buffer, nor the merge of equals.
  const auto out_of_order = [](const Entry& a, const Entry& b) { return !(a.first < b.first); };
  if (std::adjacent_find(first, last, out_of_order) == last) return last;
  // Stable, so that equal keys keep their order and the last of them wins.
  std::stable_sort(first, last, [](const Entry& a, const Entry& b) { return a.first < b.first; });
  auto kept = first;
  for (auto it = std::next(first); it != last; ++it) {
    if (it->first == kept->first) {
      kept->second = std::move(it->second);
    } else if (++kept != it) {
      *kept = std::move(*it);
    }
  }
  return std::next(kept);
}

std::optional<PropertyValue> PropertyMap::get(std::string_view key) const {
  if (!state_) return std::nullopt;
  std::shared_lock guard(state_->lock);
  const State::Entry* found = state_->find(key);
  if (found == nullptr) return std::nullopt;
  return found->second;
}

Status PropertyMap::insert(std::string key, PropertyValue value) const {
  // The replaced value is dropped after the lock is released: its last opaque
  // reference may run the release action.
  if (!state_) internal_fault("insertion into a bare property map");
  PropertyValue replaced;
  {
    std::unique_lock guard(state_->lock);
    State::Entry* const at = state_->lower_bound(key);
    if (at != state_->end() && at->first == key) {
      replaced = std::exchange(at->second, std::move(value));
      state_->note(*at);
    } else {
      state_->insert_at(at, std::move(key), std::move(value));
    }
  }
  return {};
}

PropertyMap PropertyMap::copied() const {
  if (!state_) return bare_handle();
  // The entries are in order already, and the digest covers them: it is
  // taken over instead of made again (bits of replaced values that it may
  // keep only cost a lookup that a digest does not turn down).
  std::shared_lock guard(state_->lock);
  if (state_->empty()) return bare_handle();
  auto copy = std::unique_ptr<State>(State::make(state_->count));
  for (const State::Entry& entry : *state_) copy->push(entry, false);
  copy->digest.store(state_->digest.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return PropertyMap(copy.release());
}

Status PropertyMap::insert_entries(std::span<const Entries::value_type> entries) const {
  if (entries.empty()) return {};
  if (!state_) internal_fault("insertion into a bare property map");
  if (entries.size() == 1) {
    // One entry, as a batch update of many elements mostly gives each: one
    // search, then a replacement or an insertion into room made for just
    // that one. The replaced value is dropped after the lock is released.
    const auto& [key, value] = entries.front();
    PropertyValue dropped;
    {
      std::unique_lock guard(state_->lock);
      State::Entry* const at = state_->lower_bound(key);
      if (at != state_->end() && at->first == key) {
        dropped = std::exchange(at->second, value);
        state_->note(*at);
      } else {
        const std::size_t index = static_cast<std::size_t>(at - state_->begin());
        state_->reserve(std::size_t{state_->count} + 1);
        state_->insert_at(state_->begin() + index, key, value);
      }
    }
    return {};
  }
  // The replaced values are dropped after the lock is released, as in insert;
  // inline for the few a batch update of one element mostly replaces.
  absl::InlinedVector<PropertyValue, 2> replaced;
  {
    std::unique_lock guard(state_->lock);
    std::size_t added = 0;
    for (const auto& [key, value] : entries) added += state_->find(key) == nullptr ? 1 : 0;
    state_->reserve(std::size_t{state_->count} + added);
    for (const auto& [key, value] : entries) {
      State::Entry* const at = state_->lower_bound(key);
      if (at != state_->end() && at->first == key) {
        replaced.push_back(std::exchange(at->second, value));
        state_->note(*at);
      } else {
        state_->insert_at(at, key, value);
      }
    }
  }
  return {};
}

std::vector<std::pair<std::string, PropertyValue>> PropertyMap::entries() const {
  if (!state_) return {};
  std::shared_lock guard(state_->lock);
  return {state_->begin(), state_->end()};
}

std::string PropertyMap::to_string() const {
  if (!state_) return "{}";
  std::string out = "{";
  std::shared_lock guard(state_->lock);
  bool first = true;
  for (const auto& [key, value] : *state_) {
    if (!first) out += ", ";
    first = false;
    append(out, key, ": ");
    value.write_to(out);
  }
  out += '}';
  return out;
}

namespace {
// Pattern maps up to this size are compared on the calling thread.
constexpr std::size_t kSerialCompareEntries = 16;
}  // namespace

Result<bool> PropertyMap::try_par_compare(const PropertyMap& other) const {
  if (!state_) return true;
  std::shared_lock pattern_guard(state_->lock);
  const State& pattern = *state_;
  if (pattern.empty()) return true;
  // A bare element map reads as a map that nobody writes: no lock needed.
  static const State kNoEntries;
  const State& element = other.state_ ? *other.state_ : kNoEntries;
  const bool same = same_map(other) || !other.state_;
  if (pattern.count <= kSerialCompareEntries) {
    // A few entries cost less than handing them to the pool.
    std::shared_lock<RwLock> element_guard;
    if (!same) element_guard = std::shared_lock(element.lock);
    std::size_t index = 0;
    for (const auto& [key, value] : pattern) {
      if (const auto observer = g_entry_observer.load(std::memory_order_relaxed)) observer(index);
      ++index;
      const State::Entry* found = element.find(key);
      if (found == nullptr || !values_equal(value, found->second)) return false;
    }
    return true;
  }

  std::vector<const State::Entry*> listed;
  listed.reserve(pattern.count);
  for (const auto& entry : pattern) listed.push_back(&entry);

  // Comparing a map with itself: the calling thread's read lock keeps writers
  // out until every entry is compared, so the pool threads need no lock of
  // their own.
  const auto entry_matches = [&](std::size_t index) -> bool {
    if (const auto observer = g_entry_observer.load(std::memory_order_relaxed)) observer(index);
    const auto& [key, value] = *listed[index];
    std::shared_lock<RwLock> element_guard;
    if (!same) element_guard = std::shared_lock(element.lock);
    const State::Entry* found = element.find(key);
    return found != nullptr && values_equal(value, found->second);
  };
  return parallel_all_of(listed.size(), entry_matches);
}

PropertyMap::Digest PropertyMap::digest_of(std::span<const Entries::value_type> entries) noexcept {
  Digest digest = 0;
  for (const auto& [key, value] : entries) digest |= entry_digest(key, value);
  return digest;
}

bool PropertyMap::includes(const Entries& entries, Digest digest) const {
  if (entries.empty()) return true;
  if (!may_include(digest)) return false;
  return includes(entries);
}

bool PropertyMap::includes(const Entries& entries) const {
  if (entries.empty()) return true;
  if (!state_) return false;
  std::shared_lock guard(state_->lock);
  for (const auto& [key, value] : entries) {
    const State::Entry* found = state_->find(key);
    if (found == nullptr || !values_equal(value, found->second)) return false;
  }
  return true;
}

void PropertyMap::prefetch_entries() const noexcept {
  if (!state_) return;
  // A lookup's binary search reads the middle entry first, for a map of two
  // or three entries the second, mostly not on the first entry's line. The
  // count is the lock's to read, so the lines of the first two entries are
  // asked for (a prefetch past the end costs a line, never a fault); more
  // would crowd out the fetches of the nodes ahead.
  const char* const first = reinterpret_cast<const char*>(state_->begin());
  constexpr std::size_t kLine = 64;
  const char* const last = first + 2 * sizeof(State::Entry) - 1;
  for (const char* at = first; at < last; at += kLine) __builtin_prefetch(at);
  __builtin_prefetch(last);
}

void property_detail::set_entry_observer(EntryObserver observer) noexcept {
  g_entry_observer.store(observer, std::memory_order_relaxed);
}

}  // namespace quorvex
