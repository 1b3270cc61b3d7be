// The store record: type identifiers, construction and registration.

#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "quorvex/graph/graph.hpp"
#include "quorvex/platform/sha256.hpp"

namespace quorvex {
namespace {

std::string_view bytes_of(const Uid& uid) {
  return {reinterpret_cast<const char*>(uid.bytes.data()), uid.bytes.size()};
}

Uid digest(std::initializer_list<std::string_view> parts) { return Uid{sha256(parts)}; }

// Equal keys hold equal reprs, so an existing entry needs no write lock. A
// new type's Uid is interned as it is stored: where it is looked up there
// loads beside the index's probe instead of after it.
// `absent`: the caller has just found the index without the key, which it
// need not be asked again (a racing writer's entry is equal and try_insert
// keeps it).
Uid store_type(InternedMap<UidKey, TypeRepr, TypeReprCodec>& index, UidTable& uids, TypeRepr repr, const Uid* known,
               bool absent = false) {
  // A box that knows its Uid (computed ahead, or in another store) is not hashed again.
  const Uid uid = known != nullptr ? *known : repr.uid();
  uids.prefetch_id(uid);
  if (absent || !index.contains(uid)) {
    // A type the index lacks mostly has no id yet either: it is given one
    // in one write-locked step, which the insertion then finds among the
    // thread's recent ids.
    uids.intern_new(uid);
    index.try_insert(uid, std::move(repr));
  }
  return uid;
}

}  // namespace

Uid TypeRepr::variable_uid(std::string_view name) { return digest({"var:", name}); }

Uid TypeRepr::uid() const {
  if (const auto* variable = as_variable()) return variable_uid(variable->name);
  const Arrow& arrow = *as_arrow();
  return digest({"arr:", bytes_of(arrow.left), ":", bytes_of(arrow.right)});
}

Constant Constant::make(std::string name, TypeSchema type_schema) {
  std::vector<std::string> parameters = type_schema.compiled.capture_names();
  return Constant{std::move(name), std::move(type_schema), std::move(parameters)};
}

namespace {
std::atomic<std::uint64_t> next_graph_serial{1};
}  // namespace

// The constants map is never written after construction and term inference
// walks all of it for every new node: one shard keeps that walk to one lock
// instead of one per shard of a pool-sized map.
Graph::Graph(std::vector<Constant> constant_list) : constants(1), serial_(next_graph_serial.fetch_add(1)) {
  // A later constant of the same name replaces an earlier one.
  for (Constant& constant : constant_list) {
    std::string name = constant.name;
    constants.insert(std::move(name), std::move(constant));
  }
  // Entries of a flat table stay where they are while nothing is inserted.
  constants.for_each([this](const std::string&, const Constant& constant) { constant_order_.push_back(&constant); });
  // Term inference names the first constants that fit; their names head
  // every edge term the store keeps.
  for (const Constant* constant : constant_order_) uids_.names().pin(constant->name);
}

Uid Graph::register_type(const Type& type) {
  // Most calls register a variable or an arrow between a registered type
  // and a variable, which needs neither the walk's stack nor its memo.
  // The top box when its known Uid was just looked up and not found (the
  // arrow of a new edge, mostly): its store asks the index no second time.
  const Type* missing = nullptr;
  auto settled = [this, &missing](const Type& box) -> const Uid* {
    const Uid* known = box.known_uid();
    if (known == nullptr) return nullptr;
    if (box.stored_in() != serial_) {
      if (!type_index.contains(*known)) {
        missing = &box;
        return nullptr;
      }
      box.remember_stored_in(serial_);
    }
    return known;
  };
  // The box's Uid is another thread's to write when that thread got there
  // first (both write the same): the value is taken from the entry stored.
  auto store = [this, &missing](const Type& box, TypeRepr repr) -> Uid {
    const Uid uid = store_type(type_index, uids_, std::move(repr), box.known_uid(), missing == &box);
    box.remember_uid(uid);
    box.remember_stored_in(serial_);
    return uid;
  };
  // A settled box, or a variable, stored here; none for an unsettled arrow.
  auto leaf = [&](const Type& box) -> std::optional<Uid> {
    if (const Uid* uid = settled(box)) return *uid;
    if (const auto* variable = box.as_variable()) return store(box, TypeRepr{TypeRepr::Variable{variable->name}});
    return std::nullopt;
  };
  if (const std::optional<Uid> uid = leaf(type)) return *uid;
  // An arrow between leaves, left side first as the walk stores them.
  const Arrow& arrow = *type.as_arrow();
  if (const std::optional<Uid> left = leaf(*arrow.left)) {
    if (const std::optional<Uid> right = leaf(*arrow.right)) {
      return store(type, TypeRepr{TypeRepr::Arrow{*left, *right}});
    }
  }
  TypeUidMemo memo;
  return register_type(type, memo);
}

void Graph::read_ahead_node(const Uid& uid) const {
  // What the node's insertion and an edge at it read next, loading beside
  // the node's lookup instead of one after the other: in a large store each
  // is a miss of its own.
  node_index.prefetch(uid);
  row_index.prefetch(uid);
  term_index.prefetch(uid);
}

void Graph::read_ahead_type(const Uid& uid) const {
  type_index.prefetch(uid);
  uids_.prefetch_id(uid);
}

void Graph::read_ahead_node_keys(const Uid& uid) const { node_index.prefetch_keys(uid); }

void Graph::read_ahead_edge(const Uid& type, const EdgeUid& edge) const {
  type_index.prefetch(type);
  uids_.prefetch_id(type);
  term_index.prefetch(type);
  type_to_edge_index.prefetch(type);
  edge_to_type_index.prefetch(edge);
  edge_index.prefetch(edge);
}

Uid Graph::register_node_type(const Type& type, const Uid* ahead, bool* absent) {
  const auto* variable = type.as_variable();
  if (variable == nullptr || type.known_uid() != nullptr) return register_type(type);
  // A node is stored after its type and types are never removed: a stored
  // node means a stored type. Its insertion reads the node's entry next,
  // which this lookup has just brought in.
  const Uid uid = ahead != nullptr ? *ahead : TypeRepr::variable_uid(variable->name);
  if (ahead == nullptr) {
    read_ahead_node(uid);
    // A node asked about alone is mostly a new one: what storing its type
    // reads loads beside the node's lookup.
    read_ahead_type(uid);
  }
  if (!node_index.contains(uid)) {
    if (absent != nullptr) *absent = true;
    // A new node mostly has a new type: it is interned and stored in
    // write-locked steps with no read-locked lookup first (an entry there
    // already is equal, and kept), its entry loading beside the interning
    // (asked for above already when the node was asked about alone).
    if (ahead != nullptr) type_index.prefetch(uid);
    uids_.intern_new(uid);
    type_index.try_insert(uid, TypeRepr{TypeRepr::Variable{variable->name}});
  }
  type.remember_uid(uid);
  type.remember_stored_in(serial_);
  return uid;
}

Uid Graph::register_type(const Type& type, TypeUidMemo& done) {
  // A box that knows its Uid and whose entry is stored is registered with
  // everything inside it (sides are stored before their arrow and types are
  // never removed), so the walk goes no deeper.
  auto settled = [&](const Type* box) -> std::optional<Uid> {
    if (const auto it = done.find(box); it != done.end()) return it->second;
    const Uid* known = box->known_uid();
    if (known == nullptr) return std::nullopt;
    if (box->stored_in() != serial_) {
      if (!type_index.contains(*known)) return std::nullopt;
      box->remember_stored_in(serial_);
    }
    return *known;
  };
  auto store = [&](const Type* box, TypeRepr repr) {
    const Uid uid = store_type(type_index, uids_, std::move(repr), box->known_uid());
    box->remember_uid(uid);
    box->remember_stored_in(serial_);
    done.emplace(box, uid);
  };
  if (std::optional<Uid> uid = settled(&type)) return *uid;

  // Sides before the arrow, without recursion: types nest without bound. A
  // box met twice (types share sub-types) is hashed once.
  std::vector<std::pair<const Type*, bool>> pending{{&type, false}};
  while (!pending.empty()) {
    auto [box, sides_done] = pending.back();
    if (!sides_done && settled(box)) {
      pending.pop_back();
      continue;
    }
    if (const auto* variable = box->as_variable()) {
      pending.pop_back();
      store(box, TypeRepr{TypeRepr::Variable{variable->name}});
      continue;
    }
    const Arrow& arrow = *box->as_arrow();
    if (!sides_done) {
      pending.back().second = true;
      pending.emplace_back(arrow.right.get(), false);
      pending.emplace_back(arrow.left.get(), false);
      continue;
    }
    pending.pop_back();
    if (done.contains(box)) continue;  // the same box was pending twice
    // A side that was settled without a walk is not in `done`.
    const Uid left = settled(arrow.left.get()).value();
    const Uid right = settled(arrow.right.get()).value();
    store(box, TypeRepr{TypeRepr::Arrow{left, right}});
  }
  return settled(&type).value();
}

Uid Graph::register_term(const Term& term) { return register_term_impl(term, false).first; }

namespace {

// Whether `stored`, the box of an entry, is `term`: the same box, or a
// shallow copy of it (the same name, or the same two sub-term boxes). The
// entry's key is the type's Uid, so the types are equal already.
bool same_term(const Term& stored, const Term& term) {
  if (&stored == &term) return true;
  if (const auto* basic = stored.as_basic()) {
    const auto* other = term.as_basic();
    return other != nullptr && other->name == basic->name;
  }
  const auto* other = term.as_application();
  const Application& application = *stored.as_application();
  return other != nullptr && other->function == application.function && other->argument == application.argument;
}

}  // namespace

bool Graph::term_entry_reaches(const Uid& function, const Uid& argument, const Uid& target) const {
  std::vector<Uid> pending{function, argument};
  absl::flat_hash_set<Uid> seen;
  while (!pending.empty()) {
    const Uid uid = pending.back();
    pending.pop_back();
    if (uid == target) return true;
    if (!seen.insert(uid).second) continue;
    std::optional<TermRepr::Application> application;
    if (const auto entry = term_index.find(uid)) application = entry->as_application(uids_);
    if (!application) continue;
    pending.push_back(application->argument);
    pending.push_back(application->function);
  }
  return false;
}

// One registration: a post-order walk with an explicit stack, since terms
// grow one level per edge of a chain. Each frame notes the types of the
// children registered so far; a term whose children are all registered has
// its entry written and hands its type to its parent.
//
// A term containing a proper sub-term of its own type is marked blocked: its
// entry would reach itself. The walk does not descend into a sub-term that
// its entry holds already as a current box (see TermRepr): registering it
// again would write nothing. What such a sub-term holds inside is then only
// known through the index, so where an entry that is already there would be
// overwritten, or where the answer depends on it, term_entry_reaches asks
// the index whether the new entry would reach itself.
class Graph::TermRegistration {
 public:
  struct Frame {
    const Term* term;
    TermPtr box;  // the box holding `term`; null for the top term
    Uid type;
    std::uint64_t epoch;    // the term epoch when the frame was entered
    int children_done = 0;  // 0, 1 (function) or 2 (both)
    Uid function_type{};
    Uid argument_type{};
    bool blocked = false;
    bool children_current = true;  // each child's entry now rebuilds to that child
  };
  // Whether the type's entry was written (for a blocked term, by the
  // sub-term of its type), and whether it now rebuilds to this very term.
  struct Written {
    bool written;
    bool current;
  };

  explicit TermRegistration(Graph& graph) : graph_(graph) {}

  // Registers the type of `t` and pushes its frame, unless its entry
  // already holds it as a current box: then the parent takes the type at
  // once and nothing is pushed. `box` is the box holding `t`, null at the top.
  void enter(const Term& t, TermPtr box) {
    const Uid uid = graph_.register_type(*t.type(), types_);
    block_open(uid);
    const std::uint64_t epoch = graph_.term_epoch();
    if (box && holds_current(uid, t, epoch)) {
      take_child(path_.back(), uid);
      return;
    }
    if (!open_.empty()) open_[uid].push_back(path_.size());
    path_.push_back(Frame{&t, std::move(box), uid, epoch});
  }

  // Enters the next child of the innermost term, function first; false
  // when every child is registered.
  bool enter_next_child() {
    const Frame& frame = path_.back();
    const Application* application = frame.term->as_application();
    if (application == nullptr || frame.children_done == 2) return false;
    if (frame.children_done == 0) {
      enter(*application->function, application->function);
    } else {
      enter(*application->argument, application->argument);
    }
    return true;
  }

  // Pops the innermost frame.
  Frame leave() {
    Frame done = std::move(path_.back());
    path_.pop_back();
    if (!open_.empty()) open_[done.type].pop_back();
    return done;
  }

  bool at_top() const { return path_.empty(); }

  // Hands the type of a child just left to its parent.
  void pass_to_parent(const Uid& type, bool current) {
    Frame& parent = path_.back();
    take_child(parent, type);
    if (!current) parent.children_current = false;
  }

  // The steps marked always_inline run once per term of every create query:
  // a call costs about what their bodies do.
  //
  // Writes the entry of the term of `done`, whose children are registered.
  // `only_if_absent`: nothing is written over an entry; the type counts as
  // taking this term only when the term is blocked by a sub-term of its own
  // type, which wrote the entry.
  [[gnu::always_inline]] Written write_entry(const Frame& done, bool only_if_absent) {
    if (done.blocked) return {true, false};
    const TermRepr repr = repr_of(done);
    // A basic term given at the top (the term of a new edge, mostly) would
    // need a box of its own that keeps its whole type alive, for every edge
    // of the store; it costs one type rebuild when first looked up instead,
    // which then keeps the box. A box held by a parent term costs nothing.
    const bool keeps_box = done.box != nullptr || done.term->as_application() != nullptr;
    std::optional<TermRepr> existing;
    if (store_if_absent(done, repr, keeps_box, existing)) return {true, done.children_current};
    // Another thread wrote the entry and it was gone again when read (only a
    // direct edit of the index removes one): nothing is written.
    if (!existing) return {false, false};
    if (only_if_absent) return {reaches_itself(done, repr), false};
    if (existing->value == repr.value) {
      refresh_box(done, repr, *existing, keeps_box);
      return {true, done.children_current};
    }
    return {true, replace_entry(done, repr, keeps_box)};
  }

 private:
  static void take_child(Frame& parent, const Uid& type) {
    (parent.children_done++ == 0 ? parent.function_type : parent.argument_type) = type;
  }

  // Marks the innermost open frame of type `uid` blocked. A short path is
  // searched directly; a deep one indexes its frames by type once.
  [[gnu::always_inline]] void block_open(const Uid& uid) {
    constexpr std::size_t kScanned = 16;
    if (path_.size() <= kScanned && open_.empty()) {
      for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
        if (it->type == uid) {
          it->blocked = true;
          return;
        }
      }
      return;
    }
    if (open_.empty()) {
      for (std::size_t i = 0; i < path_.size(); ++i) open_[path_[i].type].push_back(i);
    }
    if (const auto it = open_.find(uid); it != open_.end() && !it->second.empty()) {
      path_[it->second.back()].blocked = true;
    }
  }

  // Whether the entry of `uid` holds `t` as a box current at `epoch`.
  bool holds_current(const Uid& uid, const Term& t, std::uint64_t epoch) const {
    const auto entry = graph_.term_index.find(uid);
    return entry && entry->box && entry->checked() == epoch && same_term(*entry->box, t);
  }

  static TermRepr repr_of(const Frame& done) {
    TermRepr repr;
    if (const auto* basic = done.term->as_basic()) {
      repr.value = TermRepr::Basic{basic->name};
    } else {
      repr.value = TermRepr::Application{done.function_type, done.argument_type};
    }
    return repr;
  }

  bool reaches_itself(const Frame& done, const TermRepr& repr) const {
    const auto* application = repr.as_application();
    return application != nullptr && graph_.term_entry_reaches(application->function, application->argument, done.type);
  }

  // The entry rebuilds to this very term once written, if its children did
  // and no entry was replaced since the frame was entered: the epoch its box
  // is current at, else 0.
  std::uint64_t current_epoch(const Frame& done) const {
    return done.children_current && graph_.term_epoch() == done.epoch ? done.epoch : 0;
  }

  static TermPtr box_of(const Frame& done) { return done.box ? done.box : std::make_shared<Term>(*done.term); }

  // Writes the entry when the type has none and says so; otherwise
  // `existing` is the entry there. An entry without a box (the term of a new
  // edge, mostly) is looked up and, when absent, written in one step.
  [[gnu::always_inline]] bool store_if_absent(const Frame& done, const TermRepr& repr, bool keeps_box,
                                              std::optional<TermRepr>& existing) {
    if (!keeps_box) {
      existing = graph_.term_index.try_insert_or_get(done.type, repr);
      return !existing;
    }
    if (existing = graph_.term_index.get(done.type); existing) return false;
    TermRepr entry = repr;
    if (const std::uint64_t epoch = current_epoch(done); epoch != 0) {
      entry.box = box_of(done);
      entry.checked = epoch;
    }
    if (graph_.term_index.try_insert(done.type, std::move(entry))) return true;
    existing = graph_.term_index.get(done.type);  // another thread was first
    return false;
  }

  // An entry equal to the term needs no write; its box is refreshed when stale.
  void refresh_box(const Frame& done, const TermRepr& repr, const TermRepr& existing, bool keeps_box) {
    const std::uint64_t epoch = current_epoch(done);
    if (epoch == 0 || !keeps_box || existing.checked == epoch) return;
    if (auto entry = graph_.term_index.find_mut(done.type); entry && entry->holds(graph_.uids_, repr)) {
      entry->box.set(box_of(done), epoch);
    }
  }

  // Replaces the entry by another term; returns whether it now rebuilds to
  // this very term.
  //
  // Invariant: the term index never holds a cycle. An entry is written
  // either into an absent key (store_if_absent), which nothing can refer to
  // yet, since every writer stores sub-terms before the terms that name them
  // and entries are never removed, so that write closes no cycle; or over an
  // existing entry, here, only while term_replacement_ is held and only after
  // the index shows that the new children do not reach the entry.
  // Replacements are thus decided one at a time, and between the check and
  // the write only absent keys are written, which adds no path into this
  // entry. A term whose entry would reach itself is treated as blocked.
  bool replace_entry(const Frame& done, const TermRepr& repr, bool keeps_box) {
    const std::lock_guard lock(graph_.term_replacement_);
    const std::optional<TermRepr> now = graph_.term_index.get(done.type);
    if (now && now->value == repr.value) return done.children_current;
    if (reaches_itself(done, repr)) return false;
    const std::uint64_t before = graph_.term_epoch();
    const bool still_current = done.children_current && before == done.epoch;
    graph_.term_epoch_.store(before + 1, std::memory_order_release);
    TermRepr entry = repr;
    if (still_current && keeps_box) {
      entry.box = box_of(done);
      entry.checked = before + 1;
    }
    graph_.term_index.insert(done.type, std::move(entry));
    return still_current;
  }

  Graph& graph_;
  // Most terms registered are a few levels deep: their frames stay inline.
  absl::InlinedVector<Frame, 4> path_;
  // The frames on the path by type, filled only once the path is deep.
  absl::flat_hash_map<Uid, std::vector<std::size_t>> open_;
  // Sub-terms share their type boxes; each box is hashed once.
  TypeUidMemo types_;
};

std::pair<Uid, bool> Graph::register_term_impl(const Term& term, bool top_only_if_absent) {
  TermRegistration walk(*this);
  walk.enter(term, nullptr);
  while (true) {
    if (walk.enter_next_child()) continue;
    const TermRegistration::Frame done = walk.leave();
    const bool top = walk.at_top();
    const auto [written, current] = walk.write_entry(done, top && top_only_if_absent);
    if (top) return {done.type, written};
    walk.pass_to_parent(done.type, current);
  }
}

}  // namespace quorvex
