#pragma once
// The store: eight concurrent maps holding a typed graph as flat index
// entries keyed by content hashes. Types and terms are kept as TypeRepr /
// TermRepr entries whose children are named by Uid; nodes and edges are
// entries that carry property maps; a pair of maps ties edges to their types,
// and the row index each node to the edges that start and end at it
// (NodeRows). The maps keep every Uid (and name) they hold as a 32-bit id of
// the store's UidTable (graph/interned_map.hpp), which keeps each once; their
// interface takes and gives Uids.
//
// Concurrency: every operation may run on many pool threads at once. Each map
// shard has its own reader-writer lock (see platform/sharded_map.hpp); no
// operation holds a shard guard while it calls another store operation, and
// none waits for a shard it already holds. Guards are held for one lookup or
// insertion, except where an operation's comment says otherwise.
//
// The index may be left inconsistent by removal racing with insertion (and by
// tests that edit the maps directly); every walk over the index therefore
// stops on a missing entry or a cycle with an error and never loops or
// recurses with the depth of what it walks. Registration itself never ties
// the term index into a cycle (see register_term_impl).

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quorvex/errors.hpp"
#include "quorvex/graph/constant.hpp"
#include "quorvex/graph/handles.hpp"
#include "quorvex/graph/interned_map.hpp"
#include "quorvex/graph/matches/schema_scan.hpp"
#include "quorvex/graph/node_digests.hpp"
#include "quorvex/matches.hpp"
#include "quorvex/patterns/path.hpp"
#include "quorvex/patterns/term_schema.hpp"
#include "quorvex/patterns/type_schema.hpp"
#include "quorvex/platform/counted_ptr.hpp"
#include "quorvex/platform/sharded_map.hpp"
#include "quorvex/platform/small_set.hpp"
#include "quorvex/platform/sync.hpp"
#include "quorvex/properties.hpp"
#include "quorvex/typing/term.hpp"
#include "quorvex/typing/types.hpp"
#include "quorvex/utils/uid.hpp"

namespace quorvex {

// A type as the index keeps it: a variable's name, or an arrow's sides by Uid.
struct TypeRepr {
  struct Variable {
    std::string name;
  };
  struct Arrow {
    Uid left;
    Uid right;
  };
  std::variant<Variable, Arrow> value;

  const Variable* as_variable() const noexcept { return std::get_if<Variable>(&value); }
  const Arrow* as_arrow() const noexcept { return std::get_if<Arrow>(&value); }

  // SHA-256 of "var:" + name, or of "arr:" + left bytes + ":" + right bytes.
  Uid uid() const;
  // The Uid of the variable `name`, without a repr made to hash.
  static Uid variable_uid(std::string_view name);
};

// A term as the index keeps it under its type's Uid: a basic term's name, or
// an application's function and argument by the Uids of their types.
//
// An entry also keeps the term it stands for as a shared box, so that reading
// a stored term costs one lookup and the terms derived along a chain share
// their sub-terms. The box is what rebuilding the entry gives only while no
// entry has been replaced by another term: `checked` is the store's term
// epoch (Graph::term_epoch) at which that was last known. A box of an older
// epoch is checked against its children again before it is used; a null box
// (as in an entry written directly) is rebuilt.
struct TermRepr {
  struct Basic {
    std::string name;
    friend bool operator==(const Basic&, const Basic&) = default;
  };
  struct Application {
    Uid function;
    Uid argument;
    friend bool operator==(const Application&, const Application&) = default;
  };
  std::variant<Basic, Application> value;
  TermPtr box{};
  std::uint64_t checked = 0;

  const Basic* as_basic() const noexcept { return std::get_if<Basic>(&value); }
  const Application* as_application() const noexcept { return std::get_if<Application>(&value); }
};

// TypeRepr and TermRepr as the index keeps them: the Uids they name as ids of
// the store's UidTable. Lookups that copy an entry (get) give the Repr;
// guards (find, find_mut) give this form, read through the table.
//
// A variable's or basic term's name (an id of the store's NameTable), or an
// arrow's or application's two ids, in 8 bytes: a name keeps kNameMark as
// its second id, which the UidTable never hands out.
struct StoredIds {
  static constexpr std::uint32_t kNameMark = UINT32_MAX;
  std::uint32_t first;
  std::uint32_t second;

  static StoredIds name(std::uint32_t id) noexcept { return StoredIds{id, kNameMark}; }
  bool is_name() const noexcept { return second == kNameMark; }
  friend bool operator==(const StoredIds&, const StoredIds&) = default;
};

struct StoredTypeRepr {
  StoredIds value;

  // The variable's name; null for an arrow.
  const std::string* variable_name(const UidTable& table) const noexcept {
    return value.is_name() ? &table.names().name(value.first) : nullptr;
  }
  std::optional<TypeRepr::Arrow> as_arrow(const UidTable& table) const noexcept {
    if (value.is_name()) return std::nullopt;
    return TypeRepr::Arrow{table.recalled_uid(value.first), table.recalled_uid(value.second)};
  }
};

// A term entry's box as the index keeps it: one pointer, to the shared
// handle on the heap with the epoch it was last known current at (see
// TermRepr), null while the entry has no box (as the entries of most edge
// terms never do). The epoch means nothing without a box, so it lives beside
// the box. The pointer is kept as bytes, aligned as nothing, so that an index
// slot (a 4-byte key, the two ids, this) packs into 20 bytes where an aligned
// pointer would pad it to 24. Reads as the TermPtr it holds.
class EntryBox {
 public:
  EntryBox() noexcept { put(nullptr); }
  EntryBox(TermPtr box, std::uint64_t checked) { put(box ? new Cell{std::move(box), checked} : nullptr); }
  EntryBox(const EntryBox& other) : EntryBox(other.get(), other.checked()) {}
  EntryBox(EntryBox&& other) noexcept {
    put(other.cell());
    other.put(nullptr);
  }
  EntryBox& operator=(const EntryBox& other) {
    if (this != &other) set(other.get(), other.checked());
    return *this;
  }
  EntryBox& operator=(EntryBox&& other) noexcept {
    if (this != &other) {
      delete cell();
      put(other.cell());
      other.put(nullptr);
    }
    return *this;
  }
  ~EntryBox() { delete cell(); }

  // Holds `box`, current at epoch `checked`; a null box holds nothing.
  void set(TermPtr box, std::uint64_t checked) {
    Cell* const held = cell();
    if (!box) {
      delete held;
      put(nullptr);
    } else if (held != nullptr) {
      held->box = std::move(box);
      held->checked = checked;
    } else {
      put(new Cell{std::move(box), checked});
    }
  }

  const TermPtr& get() const noexcept {
    const Cell* const held = cell();
    return held != nullptr ? held->box : kNone;
  }
  // The epoch the box was last known current at; 0 (never current) without one.
  std::uint64_t checked() const noexcept {
    const Cell* const held = cell();
    return held != nullptr ? held->checked : 0;
  }
  operator const TermPtr&() const noexcept { return get(); }  // NOLINT: reads as a TermPtr
  explicit operator bool() const noexcept { return cell() != nullptr; }
  const Term& operator*() const noexcept { return *cell()->box; }
  friend bool operator==(const EntryBox& box, const TermPtr& other) noexcept { return box.get() == other; }

 private:
  struct Cell {
    TermPtr box;  // never null
    std::uint64_t checked;
  };
  Cell* cell() const noexcept {
    Cell* held;
    std::memcpy(&held, bytes_, sizeof held);
    return held;
  }
  void put(Cell* held) noexcept { std::memcpy(bytes_, &held, sizeof held); }

  static inline const TermPtr kNone{};
  unsigned char bytes_[sizeof(Cell*)];  // the cell, null while there is no box
};

struct StoredTermRepr {
  StoredIds value;
  EntryBox box{};

  // The epoch of the box (see EntryBox::checked).
  std::uint64_t checked() const noexcept { return box.checked(); }
  // The basic term's name; null for an application.
  const std::string* basic_name(const UidTable& table) const noexcept {
    return value.is_name() ? &table.names().name(value.first) : nullptr;
  }
  std::optional<TermRepr::Application> as_application(const UidTable& table) const noexcept {
    if (value.is_name()) return std::nullopt;
    return TermRepr::Application{table.recalled_uid(value.first), table.recalled_uid(value.second)};
  }
  // Whether this holds the term `repr` holds (box and epoch aside).
  bool holds(const UidTable& table, const TermRepr& repr) const noexcept {
    if (const auto* basic = repr.as_basic()) {
      const std::string* mine = basic_name(table);
      return mine != nullptr && *mine == basic->name;
    }
    const auto mine = as_application(table);
    return mine && *mine == *repr.as_application();
  }
};

static_assert(sizeof(std::pair<const std::uint32_t, StoredTermRepr>) == 20, "a term index slot packs into 20 bytes");

struct TypeReprCodec {
  using Stored = StoredTypeRepr;
  // A variable's name is kept for its entry alone (see encode).
  static constexpr bool kKeepsWhatItEncodes = true;
  static Stored encode(UidTable& table, const TypeRepr& repr) {
    // A variable is one type, written once (the map encodes a value only
    // where it writes it, see kKeepsWhatItEncodes), and no other entry
    // names it: its name is kept apart, with no probe of the shared names.
    if (const auto* variable = repr.as_variable()) return Stored{StoredIds::name(table.names().keep(variable->name))};
    const TypeRepr::Arrow& arrow = *repr.as_arrow();
    const std::uint32_t left = table.intern(arrow.left);
    return Stored{StoredIds{left, table.intern(arrow.right)}};
  }
  static TypeRepr decode(const UidTable& table, const Stored& stored) {
    if (const std::string* name = stored.variable_name(table)) return TypeRepr{TypeRepr::Variable{*name}};
    return TypeRepr{*stored.as_arrow(table)};
  }
};

struct TermReprCodec {
  using Stored = StoredTermRepr;
  static Stored encode(UidTable& table, TermRepr repr) {
    if (const auto* basic = repr.as_basic()) {
      return Stored{StoredIds::name(table.names().intern(basic->name)), EntryBox(std::move(repr.box), repr.checked)};
    }
    const TermRepr::Application& application = *repr.as_application();
    const std::uint32_t function = table.intern(application.function);
    return Stored{StoredIds{function, table.intern(application.argument)}, EntryBox(std::move(repr.box), repr.checked)};
  }
  static TermRepr decode(const UidTable& table, const Stored& stored) {
    TermRepr repr;
    if (const std::string* name = stored.basic_name(table)) {
      repr.value = TermRepr::Basic{*name};
    } else {
      repr.value = *stored.as_application(table);
    }
    repr.box = stored.box;
    repr.checked = stored.checked();
    return repr;
  }
};

// The type index read-locked whole, for scans that look up a type for every
// node (see InternedMap::Pin).
class TypeIndexPin : public InternedMap<UidKey, TypeRepr, TypeReprCodec>::Pin {
 public:
  using Pin::Pin;
};

// The edges that start (or end) at one node: most nodes have a few, so a
// row is a small set of the edges' ids (see UidTable) that becomes a hash
// table only for high degrees. Locking and walks as SmallSet's. Held through
// EdgeRow pointers, which keep their count in it.
class EdgeRowSet {
 public:
  explicit EdgeRowSet(UidTable& table) : table_(&table) {}
  EdgeRowSet(const EdgeRowSet&) = delete;
  EdgeRowSet& operator=(const EdgeRowSet&) = delete;

  bool insert(const EdgeUid& edge) { return insert(EdgeKey::encode(*table_, edge)); }
  // The same by the ids of the edge's ends.
  bool insert(EdgeIds edge) { return edges_.insert(edge); }
  bool remove(const EdgeUid& edge) {
    const std::optional<EdgeIds> slot = find(edge);
    return slot && edges_.remove(*slot);
  }
  bool contains(const EdgeUid& edge) const {
    const std::optional<EdgeIds> slot = find(edge);
    return slot && edges_.contains(*slot);
  }
  std::size_t size() const { return edges_.size(); }
  bool empty() const { return edges_.empty(); }
  // Starts loading the row itself, which lies anywhere in the heap; it is
  // not aligned to a line, so both ends are asked for.
  void prefetch() const noexcept {
    __builtin_prefetch(this);
    __builtin_prefetch(reinterpret_cast<const char*>(this) + sizeof(EdgeRowSet) - 1);
  }
  // Start loading the edges, and then the Uids of their ends: a walk a few
  // steps ahead of the reads calls one, then the other.
  void prefetch_edges() const { edges_.prefetch(); }
  void prefetch_ends() const {
    std::size_t asked = 0;
    edges_.for_each([&](EdgeIds slot) {
      if (++asked <= kPrefetchedEdges) table_->prefetch(slot.end);
    });
  }
  // fn(ids) for every edge, by the ids of its ends.
  template <typename F>
  void for_each_ids(F&& fn) const {
    edges_.for_each(fn);
  }
  std::vector<EdgeUid> keys() const {
    std::vector<EdgeUid> edges;
    edges_.for_each([&](EdgeIds slot) { edges.push_back(EdgeKey::decode(*table_, slot)); });
    return edges;
  }
  template <typename F>
  auto parallel_walk(F&& fn) const {
    return parallel_walk([](const EdgeUid&) {}, fn);
  }
  // The same, with ahead(edge) called for the first few edges before fn
  // reaches any: a walk asks there for the memory its lookups of each edge
  // will read, so that their misses overlap instead of coming one edge
  // after the other. The ends' Uids, which lie anywhere in the table, are
  // asked for first.
  template <typename Ahead, typename F>
  auto parallel_walk(Ahead&& ahead, F&& fn) const {
    std::size_t asked = 0;
    edges_.for_each([&](EdgeIds slot) {
      if (++asked > kPrefetchedEdges) return;
      table_->prefetch(slot.start);
      table_->prefetch(slot.end);
    });
    asked = 0;
    edges_.for_each([&](EdgeIds slot) {
      if (++asked <= kPrefetchedEdges) ahead(EdgeKey::decode(*table_, slot));
    });
    return edges_.parallel_walk([&](EdgeIds slot) { return fn(EdgeKey::decode(*table_, slot)); });
  }

 private:
  // The edge's ids; none when an end was never interned, so the edge is in
  // no row.
  std::optional<EdgeIds> find(const EdgeUid& edge) const {
    const std::optional<std::uint32_t> start = table_->find(edge.start);
    if (!start) return std::nullopt;
    const std::optional<std::uint32_t> end = table_->find(edge.end);
    if (!end) return std::nullopt;
    return EdgeIds{*start, *end};
  }

  friend class CountedPtr<EdgeRowSet>;

  static constexpr std::size_t kPrefetchedEdges = 16;

  UidTable* table_;
  // The EdgeRow handles that share this set.
  std::atomic<std::uint32_t> handles{1};
  SmallSet<EdgeIds> edges_;
};

// A row is held by one word, the count in the set.
using EdgeRow = CountedPtr<EdgeRowSet>;

// A node's two rows: the edges that start at it and those that end at it.
// A node's insertion writes both and its removal takes both, so they share
// one entry of the row index: one probe and one lock for the two. A null
// row is a missing one (only an index broken by hand lacks one), reported
// as that row's own map would report it.
struct NodeRows {
  EdgeRow start;
  EdgeRow end;
};
// Set by node and edge insertion when they add a new node or edge.
using CreatedFlag = std::shared_ptr<std::atomic<bool>>;

inline CreatedFlag make_created_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline NodeFilter make_node_filter() { return std::make_shared<ShardedSet<Uid>>(); }

class NodePropertyUpdates;  // graph/batch.hpp
class EdgePropertyUpdates;

class Graph {
 public:
  // What the query layer and the binding call. Every Result fails with an
  // ErrorReport whose innermost error is named below and whose context texts
  // name the steps it passed on its way up. Nothing throws but an internal
  // fault or a failed allocation.

  explicit Graph(std::vector<Constant> constants = {});
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // ---- path creation (graph/create_records.cpp, create_commit.cpp) ---------
  // Infers a type for every node and a term for every edge of the path (and a
  // node's term where one can be found) from each row's bindings, the
  // schemas, the store, the constants and the neighbouring elements, checks
  // the outcome, then adds the nodes and edges that are not bound yet and
  // binds their variables in a new child scope of the row. Registers the
  // types and terms it meets, whatever the outcome. A row whose nearest
  // creation counter is used up yields no row; a row that inserts nothing
  // gives its permit back. Rows run in parallel; the first failing row (the
  // earliest in the rows' order among those that failed) ends the call, and
  // what committed rows added stays. Nodes added or found join `filter` when
  // one is given. An edge with the direction Any ends the call with an
  // internal fault once a row reaches it.
  // Errors: the invalid path's, InvalidPattern when a row's inference leaves
  // an element it cannot commit, or the failing lookup's, conversion's or
  // insertion's. `keep_rows` false: the caller drops the rows, which are
  // then neither bound nor kept (no map is returned, a null pointer); the
  // store changes the same.
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> create_path(const PathPattern& pattern,
                                                               std::shared_ptr<MatchRows> rows, NodeFilter filter,
                                                               bool keep_rows = true);
  // create_path of MatchRows::root(), without making that map.
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> create_path_from_root(const PathPattern& pattern, NodeFilter filter,
                                                                         bool keep_rows = true);

  // ---- path matching (graph/matches/path.cpp) -----------------------------
  // A matcher call returns a new MatchRows and never changes the input rows,
  // their scopes or the store: bindings go only into scopes it made itself.
  // Each call numbers the rows it makes from a counter of its own. A null
  // filter means the whole store. Rows run in parallel, node candidates in
  // parallel over the shards of their set, the edges of a row one after the
  // other; of several errors the earliest in a loop's order wins. An edge pattern with the direction Any ends the call
  // with an internal fault once a row reaches it.

  // One row per way the whole path lies on the store from an input row.
  // Errors: the invalid path's, a check's (schemas, properties, the kind of
  // a bound variable), or IndexCorruption when a matched node has left the
  // node index.
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> match_path_pattern(const PathPattern& pattern, const MatchRows& rows,
                                                                      const NodeFilter& filter) const;

  // The same rows and failures, handed to the sink in pieces while the
  // calling thread runs sink.serve(); the rows returned are then none. A
  // path is walked so when its first node gives many rows (they are walked
  // on from in pieces on the pool), or, with a pool, when its first node
  // has many candidates and the path is that node alone or the node has a
  // property filter (the node walk hands its rows over as it makes them, and
  // a longer path is walked on from each such piece). Otherwise the rows
  // are returned and the sink is not called.
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> match_path_pieces(const PathPattern& pattern, const MatchRows& rows,
                                                                     const NodeFilter& filter, RowSink& sink) const;
  // match_path_pieces for a path of one node with many candidates: pieces
  // of `piece_rows` rows at most.
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> match_node_pieces(const NodePattern& pattern, const MatchRows& rows,
                                                                     const NodeFilter& filter, RowSink& sink,
                                                                     std::size_t piece_rows) const;
  // match_path_pieces for a longer path with many candidates for its first node.
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> walk_path_pieces(const PathPattern& pattern, const MatchRows& rows,
                                                                    const NodeFilter& filter, RowSink& sink) const;

  // ---- removal (graph/remove.cpp) -----------------------------------------
  // The removed element; none when it is not stored (or a concurrent removal
  // took it first). IndexCorruption when the maps disagree about an edge; a
  // node's removal passes on the failure of one of its edges' removal.

  [[nodiscard]] Result<std::optional<EdgeUid>> remove_edge(const EdgeUid& edge);
  [[nodiscard]] Result<std::optional<Uid>> remove_node(const Uid& uid);

  // ---- lookups and text forms (graph/lookup.cpp) --------------------------
  // An element that is not stored fails with TypeNotFound, TermNotFound,
  // NodeNotFound or EdgeNotFound by its kind; an index the walk finds broken
  // (a missing child, a cycle) with that error or IndexCorruption.

  // The variable's name; none for an arrow.
  [[nodiscard]] Result<std::optional<std::string>> type_as_var(const Uid& uid) const;
  // The arrow's (left, right) Uids; none for a variable.
  [[nodiscard]] Result<std::optional<std::pair<Uid, Uid>>> type_as_arrow(const Uid& uid) const;
  // The Uid of the edge's type (the type of its term).
  [[nodiscard]] Result<Uid> get_edge_type(const EdgeUid& edge) const;
  // A handle that shares the element's stored map: writes through it change
  // the store.
  [[nodiscard]] Result<PropertyMap> get_node_properties(const Uid& uid) const;
  [[nodiscard]] Result<PropertyMap> get_edge_properties(const EdgeUid& edge) const;
  // Copies of the element's entries, in key order, for a reader: no handle
  // leaves the store.
  [[nodiscard]] Result<PropertyMap::Entries> node_property_entries(const Uid& uid) const;
  [[nodiscard]] Result<PropertyMap::Entries> edge_property_entries(const EdgeUid& edge) const;
  [[nodiscard]] Result<std::string> type_to_string(const Uid& uid) const;
  [[nodiscard]] Result<std::string> term_to_string(const Uid& uid) const;
  // "Node(type:term properties)"; a node without a readable term prints an
  // empty term.
  [[nodiscard]] Result<std::string> node_to_string(const Uid& uid) const;
  // "Edge(type:term properties)"; IndexCorruption when the edge has no type.
  [[nodiscard]] Result<std::string> edge_to_string(const EdgeUid& edge) const;
  // Whether the store holds a term of the type `type` (a node's term is
  // keyed by the node's Uid, which is its type's).
  bool has_term(const Uid& type) const;

  // ---- property updates and subgraph views (graph/properties.cpp, batch.cpp)

  // Replaces the element's map by a copy of `properties` (overwrite) or puts
  // its entries into it; NodeNotFound or EdgeNotFound when it is not stored.
  [[nodiscard]] Status set_node_properties(const Uid& uid, const PropertyMap& properties, bool overwrite);
  [[nodiscard]] Status set_edge_properties(const EdgeUid& edge, const PropertyMap& properties, bool overwrite);
  // The same from a map's entries copied out once, for one map set on many
  // elements.
  [[nodiscard]] Status set_node_properties(const Uid& uid, const PropertyMap::Entries& properties, bool overwrite);
  [[nodiscard]] Status set_edge_properties(const EdgeUid& edge, const PropertyMap::Entries& properties, bool overwrite);
  // Applies every entry in parallel through set_*_properties_entry; the
  // error of the earliest failing entry is returned, and the entries applied
  // before or beside it stay applied.
  [[nodiscard]] Status set_node_properties(const NodePropertyUpdates& updates, bool overwrite);
  [[nodiscard]] Status set_edge_properties(const EdgePropertyUpdates& updates, bool overwrite);
  // set_node_properties(node, entries, false) with `context` attached, for
  // every node of `nodes` (which may repeat), grouped by the store's shards;
  // the error of the earliest failing position.
  [[nodiscard]] Status merge_node_properties(std::span<const Uid> nodes, const PropertyMap::Entries& entries,
                                             const char* context);
  // A new filter holding the node Uids the hexadecimal texts denote; the
  // first malformed text's error.
  [[nodiscard]] static Result<NodeFilter> parse_node_filter(const std::vector<std::string>& texts);
  // Every stored edge whose two ends are in `filter`.
  std::vector<EdgeUid> edges_in_filter(const NodeFilter& filter) const;
  // Every stored node's Uid (edge's EdgeUid), shard by shard in table order.
  std::vector<Uid> node_uids() const;
  std::vector<EdgeUid> edge_uids() const;

 private:
  // Reaches the maps and steps below to build broken stores and test the
  // steps one by one (tests/cpp/graph_test_peer.hpp).
  template <typename>
  friend class GraphTestPeer;
  // Path creation's per-row records (graph/create.hpp) and the type scans'
  // dry check (graph/matches/schema_scan.hpp) read the maps and run the
  // checks as members do.
  friend class PathInference;
  friend schema_scan::DryOutcome schema_scan::check_type_dry(const Graph& graph, const Uid& uid,
                                                             const TypePattern& pattern,
                                                             const std::shared_ptr<Match>& scope,
                                                             schema_scan::DryCaptures& captures,
                                                             const TypeIndexPin* pin, std::uint32_t id);
  friend Status schema_scan::fit_types_among(const Graph& graph, const TypePattern& pattern, const MatchRow& row,
                                             absl::FunctionRef<Status(schema_scan::CandidateStep)> walk,
                                             const std::string* variable, MatchRows& out, MatchIdCounter& ids,
                                             absl::FunctionRef<Status(const Uid&, std::shared_ptr<Match>)> bind_apart,
                                             const TypeIndexPin& pin);

  // Every Uid the maps below are keyed by, once; declared first, as the maps
  // hash through it.
  UidTable uids_;

  // The maps, in their fixed order; error messages name them NodeIndex,
  // EdgeIndex, TypeIndex, TermIndex, type_to_edge_index, EdgeToTypeIndex,
  // and the two sides of the row index StartToEdgeIndex (or
  // start_to_edge_index) and end_to_edge_index. All but the constants keep
  // their keys as ids of uids_.
  // Elements without properties keep a bare map (see PropertyMap); handing
  // out an element's map gives it one of its own, hence mutable.
  mutable InternedMap<UidKey, PropertyMap> node_index{uids_};
  // The digests of node_index's maps by the nodes' ids, for walks over
  // every node; handing out a map opens its cell, hence mutable.
  mutable NodeDigests node_digests_;
  mutable InternedMap<EdgeKey, PropertyMap> edge_index{uids_};
  InternedMap<UidKey, TypeRepr, TypeReprCodec> type_index{uids_};
  // Lookups refresh the boxes their entries keep (see TermRepr), hence mutable.
  mutable InternedMap<UidKey, TermRepr, TermReprCodec> term_index{uids_};
  InternedMap<UidKey, EdgeUid, InternedValue<EdgeKey>> type_to_edge_index{uids_};
  InternedMap<EdgeKey, Uid, InternedValue<UidKey>> edge_to_type_index{uids_};
  InternedMap<UidKey, NodeRows> row_index{uids_};
  ShardedMap<std::string, Constant> constants;

  // The table the maps' ids come from (to read guarded entries).
  const UidTable& uids() const noexcept { return uids_; }

  // A new, empty row.
  EdgeRow make_edge_row() { return EdgeRow(new EdgeRowSet(uids_)); }
  // The row of `node` on one side (&NodeRows::start or &NodeRows::end);
  // none where the node has no entry or its entry lacks that row.
  std::optional<EdgeRow> row_of(const Uid& node, EdgeRow NodeRows::*side) const {
    const auto rows = row_index.find(node);
    if (!rows || !((*rows).*side)) return std::nullopt;
    return (*rows).*side;
  }
  // Starts loading the row of `node` on one side, as far as its set;
  // false where there is no such row.
  bool prefetch_row(const Uid& node, EdgeRow NodeRows::*side) const {
    const auto rows = row_index.find(node);
    if (!rows || !((*rows).*side)) return false;
    ((*rows).*side)->prefetch();
    return true;
  }

  // ---- registration (graph/register.cpp) ----------------------------------

  // Registers the type and every type inside it; returns its Uid.
  Uid register_type(const Type& type);
  // register_type for the type of a node about to be stored: a stored node
  // answers for its type, whose entry is then not read. `ahead`, when given,
  // is the Uid of the type variable `type`, computed and read ahead with
  // read_ahead_node.
  // `absent`, when given, is set when the store has no such node yet.
  Uid register_node_type(const Type& type, const Uid* ahead = nullptr, bool* absent = nullptr);
  // Starts loading what register_node_type reads for the type variable of
  // Uid `uid`, in two steps a little apart: a path of several nodes asks
  // for all of them at once instead of waiting for each in turn.
  void read_ahead_node(const Uid& uid) const;
  // Starts loading what registering the new type `uid` reads.
  void read_ahead_type(const Uid& uid) const;
  void read_ahead_node_keys(const Uid& uid) const;
  // The same for an edge `edge` of the arrow type of Uid `type`, before
  // either is registered.
  void read_ahead_edge(const Uid& type, const EdgeUid& edge) const;
  // The same, remembering the Uid of every box it hashes in `memo` (valid
  // while the boxes live) so that types sharing boxes are hashed once.
  using TypeUidMemo = absl::flat_hash_map<const Type*, Uid>;
  Uid register_type(const Type& type, TypeUidMemo& memo);
  // Registers the term and every sub-term under their types' Uids, replacing
  // what was stored for those types; returns the Uid of the term's type. A
  // term that has a proper sub-term of its own type leaves that type's entry
  // alone, so that no entry can point at itself.
  Uid register_term(const Term& term);

  // Counts the replacements of a term entry by a different term; starts at 1,
  // so that a box checked at 0 is never current (see TermRepr).
  std::uint64_t term_epoch() const noexcept { return term_epoch_.load(std::memory_order_acquire); }
  // Names this store in Type::stored_in: a box built from the type index
  // is marked with it, so registering it again needs no lookup.
  std::uint64_t serial() const noexcept { return serial_; }

  // Registration whose top entry, if `top_only_if_absent`, is only written
  // when the type has no term yet; returns the type's Uid and whether the
  // type's entry was written (for a term holding a sub-term of its own type,
  // by that sub-term).
  std::pair<Uid, bool> register_term_impl(const Term& term, bool top_only_if_absent);
  // Its walk and the writing of each entry (graph/register.cpp).
  class TermRegistration;
  // Whether the entry `target` can be reached from the entries `function` and
  // `argument` through the term index (a missing entry ends a branch).
  bool term_entry_reaches(const Uid& function, const Uid& argument, const Uid& target) const;

  std::atomic<std::uint64_t> term_epoch_{1};
  // Unique in the process, never 0: names this store in Type::stored_in.
  const std::uint64_t serial_;
  // The constants in the map's order, for term inference to walk without
  // taking the map's lock for every new element: both are written only by
  // the constructor.
  std::vector<const Constant*> constant_order_;
  // Held by every write that replaces an existing term entry by another term.
  Mutex term_replacement_;

  // ---- insertion (graph/insert.cpp) ---------------------------------------

  // `absent`: the caller has just found the store without the node, which
  // is then not asked about again before it is stored (a node stored
  // meanwhile is kept as it is all the same).
  [[nodiscard]] Result<Uid> add_node(TypePtr type, std::optional<Term> term, PropertyMap properties,
                                     const CreatedFlag& created, bool absent = false);
  [[nodiscard]] Result<EdgeUid> add_edge(Term term, PropertyMap properties, const CreatedFlag& created);
  // One step of propagation: gives the end node of `edge` the term of the edge
  // applied to the start node's term, and carries it on from there.
  [[nodiscard]] Status propagate_term(const Uid& start, const EdgeUid& edge, const CreatedFlag& created);

  // add_node without its propagation step; `new_term` tells whether the node
  // received a term.
  struct NodeInsertion {
    Uid uid;
    bool new_term;
  };
  [[nodiscard]] Result<NodeInsertion> insert_node(TypePtr type, std::optional<Term> term, PropertyMap properties,
                                                  const CreatedFlag& created, bool absent = false);
  // Reads ahead of a propagation running down a chain (graph/insert.cpp).
  class ChainScout;
  // Steps 1 to 6 of propagate_term; the end node's Uid when it took the term.
  // The scout, when given, reads ahead between the steps' reads.
  [[nodiscard]] Result<std::optional<Uid>> propagate_step(const Uid& start, const EdgeUid& edge,
                                                          const CreatedFlag& created, ChainScout* scout = nullptr);
  // Steps 1 to 5: the term the end of `edge` is to take; none when it has one.
  [[nodiscard]] Result<std::optional<Term>> propagation_term(const Uid& start, const EdgeUid& edge,
                                                             ChainScout* scout = nullptr) const;
  // add_edge without making the edge of the end node's new term: that term
  // is left in `end_edge_term` when it is to become an edge.
  [[nodiscard]] Result<EdgeUid> write_edge(Term term, PropertyMap properties, const CreatedFlag& created,
                                           std::optional<Term>& end_edge_term);
  // Starts loading the entries that writing an edge of the registered arrow
  // type `type` reads, so that their misses overlap the work before it.
  // `read_ahead`: read_ahead_edge asked for the type's and the edge's
  // entries already.
  void prefetch_edge(const Type& type, bool read_ahead = false) const;
  // Stores the node `uid` (its type registered) with `properties` unless it
  // exists; `created` is set when this call stored it. `absent`: as add_node's.
  void put_node(const Uid& uid, PropertyMap properties, const CreatedFlag& created, bool absent = false);
  // write_edge's last step, for the edge `edge` of `term` once it is stored.
  [[nodiscard]] Result<EdgeUid> end_term_of(const Term& term, const EdgeUid& edge, std::optional<Term>& end_edge_term);
  // Runs insertion's nested steps on an explicit stack (graph/insert.cpp).
  class Inserter;
  // Carries the new term of `uid` along its out-edges and on, breadth first
  // and without recursion: chains of edges have any length.
  [[nodiscard]] Status propagate_from(const Uid& uid, const CreatedFlag& created, std::size_t depth);

  // ---- lookups (graph/lookup.cpp) -----------------------------------------
  // The steps that rebuild types and terms from the index take the store
  // they read, as they did as file-local steps.

  class TypeBuilder;
  class TermBuilder;
  // Gives the entry of `uid` the box rebuilt from `read`, current at `epoch`,
  // unless the entry changed since it was read.
  void keep_in_entry(const Uid& uid, const TermRepr& read, const TermPtr& box, std::uint64_t epoch) const;
  // TermBuilder's rebuild of one basic term at the top, without its maps.
  [[nodiscard]] Result<TermPtr> rebuild_basic(const Uid& uid, const TermRepr& read, std::uint64_t epoch,
                                              const TypePtr& known) const;

  [[nodiscard]] Result<TypePtr> type_from_uid(const Uid& uid) const;
  [[nodiscard]] Result<Term> term_from_uid(const Uid& uid) const;
  // The same as a shared box: the entry's own box when it is current.
  [[nodiscard]] Result<TermPtr> term_box_from_uid(const Uid& uid) const;
  // As above; `known`, when not null, is a variable type box already built
  // for its Uid, which a rebuild may take instead of building it again.
  [[nodiscard]] Result<TermPtr> term_box_from_uid(const Uid& uid, const TypePtr& known) const;

  // ---- property updates (graph/properties.cpp) ----------------------------

  // One entry of an update list: its element and its map's entries.
  using UpdatedEntries = std::span<const PropertyMap::Entries::value_type>;
  [[nodiscard]] Status set_node_properties_entry(const Uid& uid, UpdatedEntries entries, bool overwrite);
  [[nodiscard]] Status set_edge_properties_entry(const EdgeUid& edge, UpdatedEntries entries, bool overwrite);

  // ---- schema instantiation and term inference (graph/instantiate.cpp) ----
  // Names bound in `match` (to types, or to terms for term variables) stand
  // for what they are bound to; unbound type names become type variables. A
  // null `match` binds nothing. Only get_constant_type writes to the store: it
  // registers the types of a constant pattern's type arguments.

  // Fails with the schema's own text in an InvalidPattern raised below.
  [[nodiscard]] Result<TypePtr> type_schema_to_type(const TypeSchema& schema,
                                                    const std::shared_ptr<Match>& match) const;
  [[nodiscard]] Result<Term> term_schema_to_term(const TermSchema& schema, const std::shared_ptr<Match>& match);
  // A capture converts as the bare name it binds; its inner pattern is not read.
  [[nodiscard]] Result<TypePtr> pattern_to_type_recursive(const TypePattern& pattern,
                                                          const std::shared_ptr<Match>& match) const;
  // An unbound term variable fails with VariableNotFound, which path creation
  // reads as a term not known yet.
  [[nodiscard]] Result<Term> pattern_to_term_recursive(const TermPattern& pattern, const std::shared_ptr<Match>& match);
  // The constant `name` as a basic term whose type is its schema with the
  // type arguments (converted under `match`) put in for its parameters.
  [[nodiscard]] Result<Term> get_constant_type(std::string_view name, const std::vector<TypeSchema>& type_arguments,
                                               const std::shared_ptr<Match>& match);
  // A basic term of the type `uid` named after the first constant whose type
  // schema fits it; none when no constant fits. Walks the constants in the
  // map's order without its lock (the map is never written after
  // construction).
  // `known`, when given, is the type of `uid` and is used instead of
  // rebuilding it.
  [[nodiscard]] Result<std::optional<Term>> infer_term(const Uid& uid, const TypePtr& known = nullptr) const;

  // ---- type and term schema matching (graph/matches/type_schema.cpp, term_schema.cpp)
  // A fit yields the scope to go on with (the given one, or a new child of it
  // holding the new bindings); no fit yields none. The given scope is never
  // written. Stored types and terms are read one index entry per pattern
  // level, each copied out and released before the walk goes on.

  [[nodiscard]] Result<std::optional<std::shared_ptr<Match>>> check_type_matches(
      const Uid& uid, const TypePattern& pattern, const std::shared_ptr<Match>& scope) const;
  // `uid` is the term's type Uid. Constant patterns need the store's
  // constant (ConstantNotFound otherwise) and a basic term of its name.
  [[nodiscard]] Result<std::optional<std::shared_ptr<Match>>> check_term_matches(
      const Uid& uid, const TermPattern& pattern, const std::shared_ptr<Match>& scope) const;
  // One new row per (input row, fitting index entry), the entry's Uid as
  // prev_uid; rows and index entries are checked in parallel and the first
  // failure stops the scan. The index's keys are read once per call (types
  // and terms are never removed), so no shard stays locked while checking.
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> match_type_schema(const TypeSchema& schema,
                                                                     const MatchRows& rows) const;
  // As above, but an entry that `wanted` refuses yields no row: it is only
  // checked for the error its full check would report, without building the
  // scopes of its captures.
  using EntryFilter = std::function<bool(const Uid&)>;
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> match_type_schema(const TypeSchema& schema, const MatchRows& rows,
                                                                     const EntryFilter& wanted) const;
  // Whether checking any stored type against `pattern` from `scope` could
  // fail on a sound index: a name the pattern reads is bound to no type, or a
  // capture binds a name the chain or an earlier capture holds.
  static bool type_check_may_fail(const TypePattern& pattern, const std::shared_ptr<Match>& scope);
  // As match_type_schema from the one row `row`, over the `candidates` only
  // (those not in the type index are passed over), for a pattern whose check
  // cannot fail (type_check_may_fail): no other entry's check could have
  // given an error. Candidates `wanted` refuses are passed over.
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> match_type_schema_among(const TypeSchema& schema,
                                                                           const MatchRow& row,
                                                                           const std::vector<Uid>& candidates,
                                                                           const EntryFilter& wanted) const;
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> match_term_schema(const TermSchema& schema,
                                                                     const MatchRows& rows) const;
  // The per-row and per-entry steps of the two scans: `entries` are the
  // index's keys; rows found go into `out` under ids drawn from `ids`.
  [[nodiscard]] Status match_type_schema_row(const TypePattern& pattern, const MatchRow& row,
                                             const std::vector<Uid>& entries, MatchRows& out, MatchIdCounter& ids,
                                             const EntryFilter& wanted = {}) const;
  [[nodiscard]] Status match_type_schema_entry(const Uid& uid, const TypePattern& pattern, const MatchRow& row,
                                               MatchRows& out, MatchIdCounter& ids) const;
  [[nodiscard]] Status match_term_schema_row(const TermPattern& pattern, const MatchRow& row,
                                             const std::vector<Uid>& entries, MatchRows& out,
                                             MatchIdCounter& ids) const;
  [[nodiscard]] Status match_term_schema_entry(const Uid& uid, const TermPattern& pattern, const MatchRow& row,
                                               MatchRows& out, MatchIdCounter& ids) const;
  // What a type check needs of the stored type `uid`, copied out under the
  // entry's guard (or read through `pin`, by `id` when that is uid's id in
  // uids_); none when the type is not stored.
  struct StoredType;
  std::optional<StoredType> read_stored_type(const Uid& uid, const TypePattern& pattern,
                                             const TypeIndexPin* pin = nullptr,
                                             std::uint32_t id = schema_scan::kUnknownId) const;

  // ---- path creation, one row (graph/create_commit.cpp) -------------------

  // One input row of create_path: adds at most one row to `result` (none
  // when it is null), its id drawn from `ids`. The caller has validated the
  // path (the records would index past its ends otherwise).
  [[nodiscard]] Status create_path_for_row(const MatchRow& row, const PathPattern& pattern, const NodeFilter& filter,
                                           MatchRows* result, MatchIdCounter& ids);

  // ---- node and edge matching (graph/matches/node.cpp, edge.cpp, path.cpp, properties.cpp)
  // Every matcher keeps the rules stated above match_path_pattern.

  // With a filter only the filter decides; without one the node must be stored.
  bool is_candidate(const Uid& uid, const NodeFilter& filter) const;
  // One row per (input row, node fitting `pattern` from it).
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> match_node_pattern(const NodePattern& pattern, const MatchRows& rows,
                                                                      const NodeFilter& filter) const;
  [[nodiscard]] Status match_node_row(const NodePattern& pattern, const MatchRow& row, const NodeFilter& filter,
                                      MatchRows& result, MatchIdCounter& ids) const;
  // `candidate`: (the fitting type's Uid, the scan's scope).
  [[nodiscard]] Status match_node_type_candidate(const NodePattern& pattern, const MatchRow& candidate,
                                                 const NodeFilter& filter, MatchRows& result,
                                                 MatchIdCounter& ids) const;
  // `candidate`: (the fitting term's type Uid, the scan's scope).
  [[nodiscard]] Status match_node_term_candidate(const NodePattern& pattern, const MatchRow& candidate,
                                                 const NodeFilter& filter, MatchRows& result,
                                                 MatchIdCounter& ids) const;
  [[nodiscard]] Status match_node_any_candidate(const NodePattern& pattern, const Uid& uid,
                                                const std::shared_ptr<Match>& scope, MatchRows& result,
                                                RowIds& ids) const;
  // Tests the node against the pattern's schemas and properties in a new
  // child scope of `scope` (the variable and the filter are the caller's).
  [[nodiscard]] Result<std::optional<std::shared_ptr<Match>>> check_node_matches(const Uid& uid,
                                                                                 const NodePattern& pattern,
                                                                                 std::shared_ptr<Match> scope) const;
  // Every key of `properties` on the node with an equal value; NodeNotFound
  // when the node is not stored. Keeps the node's shard read-locked while
  // the comparison runs (nothing writes to the store during a match).
  [[nodiscard]] Result<bool> check_node_matches_properties(const Uid& uid, const PropertyMap& properties) const;
  // The same for an edge; EdgeNotFound when the edge is not stored.
  [[nodiscard]] Result<bool> check_edge_matches_properties(const EdgeUid& edge, const PropertyMap& properties) const;

  // One row per (input row, edge leaving its prev_uid in the pattern's
  // direction and fitting the pattern), standing at the edge's other end.
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> match_edge_pattern(const EdgePattern& pattern, const MatchRows& rows,
                                                                      const NodeFilter& filter) const;
  [[nodiscard]] Status match_edge_row(const EdgePattern& pattern, const MatchRow& row, const NodeFilter& filter,
                                      MatchRows& result, RowIds& ids) const;
  [[nodiscard]] Status match_edge_candidate(const EdgePattern& pattern, const EdgeUid& edge, const MatchRow& row,
                                            const NodeFilter& filter, MatchRows& result, RowIds& ids) const;
  // Tests the edge, reached from `prev_uid`, against the pattern's direction,
  // schemas and properties in a new child scope of `scope` (ignores the
  // variable).
  [[nodiscard]] Result<std::optional<std::shared_ptr<Match>>> check_edge_matches(const Uid& prev_uid,
                                                                                 const EdgeUid& edge,
                                                                                 const EdgePattern& pattern,
                                                                                 std::shared_ptr<Match> scope) const;

  // The rows at the end of `pattern` walked from `row`, numbered by `ids`.
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> walk_path(const PathPattern& pattern, const MatchRow& row,
                                                             const NodeFilter& filter, MatchIdCounter& ids) const;
  // The path's edges and later nodes walked from the rows at its first node.
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> walk_path_steps(const PathPattern& pattern,
                                                                   std::shared_ptr<MatchRows> current,
                                                                   const NodeFilter& filter, MatchIdCounter& ids) const;
  // walk_path_steps through the edge and node matchers.
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> walk_path_full(const PathPattern& pattern,
                                                                  std::shared_ptr<MatchRows> current,
                                                                  const NodeFilter& filter, MatchIdCounter& ids) const;
  // The maps a walk of edge steps reads, read-locked whole (graph/matches/path.cpp).
  class PathPins;
  // walk_path_steps on this thread alone, for a path whose later steps only
  // bind variables (see path.cpp): the same rows, in the same order. Null
  // when the walk meets anything else (a missing entry, a name bound
  // already), which the full walk then answers.
  [[nodiscard]] std::shared_ptr<MatchRows> walk_path_direct(const PathPattern& pattern, const MatchRows& current,
                                                            const PathPins& pins, MatchIdCounter& ids) const;
  // walk_path_steps from the rows `first`: by walk_path_direct where
  // `direct` and it answers, with the pins lend(walk) lends it, else by
  // walk_path_full from the rows own() gives (path.cpp).
  template <typename Lend, typename Own>
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> walk_path_direct_or_full(const PathPattern& pattern,
                                                                            const MatchRows& first, bool direct,
                                                                            Lend&& lend, Own&& own,
                                                                            const NodeFilter& filter,
                                                                            MatchIdCounter& ids) const;
  // match_path_pieces' walk from `starts` first-node rows in pieces on the
  // pool; fill(begin, end, rows) puts the rows [begin, end) into `rows` (path.cpp).
  template <typename Fill>
  [[nodiscard]] Result<std::shared_ptr<MatchRows>> walk_path_starts(const PathPattern& pattern,
                                                                    const NodeFilter& filter, RowSink& sink,
                                                                    MatchIdCounter& ids, std::size_t starts,
                                                                    Fill&& fill) const;
  [[nodiscard]] Status match_path_row(const PathPattern& pattern, const MatchRow& row, const NodeFilter& filter,
                                      MatchRows& result, MatchIdCounter& ids) const;
  // Checks and binds the node an edge step's row stands at; adds at most one
  // row to `next`.
  [[nodiscard]] Status match_path_check_node(const NodePattern& pattern, const MatchRow& row, MatchRows& next,
                                             MatchIdCounter& ids) const;
  [[nodiscard]] Status match_path_rekey(const MatchRow& row, MatchRows& result, MatchIdCounter& ids) const;
};

}  // namespace quorvex
