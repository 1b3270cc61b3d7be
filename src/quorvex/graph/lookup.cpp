// Read-only lookups: rebuilding types and terms from the index, and the text
// forms of types, terms, nodes and edges. Entries are copied out of their
// shard before the next lookup, and every walk runs on an explicit stack:
// stored terms are as deep as the longest chain of edges.

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "quorvex/graph/graph.hpp"
#include "quorvex/platform/text.hpp"

namespace quorvex {
namespace {

constexpr const char* kTermCycle = "term index entry reaches itself through its sub-terms";

}  // namespace

// Rebuilds types by Uid, each Uid once per builder: a type met twice is one
// shared box, so types that share sub-types are not unfolded into trees.
class Graph::TypeBuilder {
 public:
  // A builder for one build only need not remember what it built.
  explicit TypeBuilder(const Graph& graph, bool memo = true) : graph_(graph), memo_(memo) {}

  // Takes `type`, a variable box that knows its Uid, for that Uid rather than
  // building it.
  void seed(const TypePtr& type) {
    if (type && type->as_variable() != nullptr && type->known_uid() != nullptr) seed_ = type;
  }

  Result<TypePtr> build(const Uid& root) {
    if (const auto it = built_.find(root); it != built_.end()) return it->second;
    const std::optional<TypeRepr> top = graph_.type_index.get(root);
    if (!top) return fail(errors::TypeNotFound{root, "type from uid"});
    if (const auto* variable = top->as_variable()) {
      auto type = variable_box(variable->name, root);
      if (!type) return pass_on(type, "graph - type from uid [src\\graph\\base:532]");
      return built_.emplace(root, std::move(*type)).first->second;
    }
    // Below an arrow every failure, whatever it is, reads as a dangling Uid.
    if (auto shallow = build_shallow(root, *top->as_arrow())) {
      if (!*shallow) {
        return fail(
            errors::IndexCorruption{"type repr points to a uid that does not belong to the index!", "type from uid"});
      }
      return TypePtr(std::move(*shallow));
    }
    if (!build_sides(root, *top)) {
      return fail(
          errors::IndexCorruption{"type repr points to a uid that does not belong to the index!", "type from uid"});
    }
    return built_.at(root);
  }

 private:
  // The box of the variable `name`, stored under `uid`.
  Result<TypePtr> variable_box(const std::string& name, const Uid& uid) const {
    auto made = Variable::make(name);
    if (!made) return pass_on(made);
    TypePtr type = make_type(std::move(*made));
    stored(*type, uid);
    return type;
  }

  // Every box is built from entries of the type index, which keeps its
  // types: registering the box there again needs no lookup.
  void stored(const Type& type, const Uid& uid) const {
    type.remember_uid(uid);
    type.remember_stored_in(graph_.serial());
  }

  // An arrow between two variables (the type of most edges), built as
  // build_sides would, left side first, without its stack; nullopt when a
  // side is an arrow, a null pointer when build_sides would fail.
  std::optional<TypePtr> build_shallow(const Uid& root, const TypeRepr::Arrow& arrow) {
    if (built_.contains(arrow.left) || built_.contains(arrow.right)) return std::nullopt;
    auto variable = [&](const Uid& uid) -> std::optional<TypePtr> {
      if (seed_ && *seed_->known_uid() == uid) return seed_;
      const std::optional<TypeRepr> repr = graph_.type_index.get(uid);
      if (!repr) return TypePtr();
      const auto* name = repr->as_variable();
      if (name == nullptr) return std::nullopt;
      auto type = variable_box(name->name, uid);
      return type ? *std::move(type) : TypePtr();
    };
    std::optional<TypePtr> left = variable(arrow.left);
    if (!left || !*left) return left;
    std::optional<TypePtr> right = arrow.right == arrow.left ? left : variable(arrow.right);
    if (!right || !*right) return right;
    TypePtr type = make_arrow(*left, *right);
    stored(*type, root);
    if (memo_) {
      built_.emplace(arrow.left, std::move(*left));
      built_.emplace(arrow.right, std::move(*right));
      built_.emplace(root, type);
    }
    return type;
  }

  // Post-order over the arrow at `root`, one side at a time, so each Uid is
  // built once; false on the first failure.
  bool build_sides(const Uid& root, const TypeRepr& top) {
    struct Frame {
      Uid uid;
      TypeRepr::Arrow arrow;
    };
    std::vector<Frame> pending{{root, *top.as_arrow()}};
    while (!pending.empty()) {
      const Frame frame = pending.back();
      // The left side first: the right one is not looked at when it fails.
      const Uid* missing = !built_.contains(frame.arrow.left)    ? &frame.arrow.left
                           : !built_.contains(frame.arrow.right) ? &frame.arrow.right
                                                                 : nullptr;
      if (missing == nullptr) {
        pending.pop_back();
        TypePtr type = make_arrow(built_.at(frame.arrow.left), built_.at(frame.arrow.right));
        stored(*type, frame.uid);
        built_.emplace(frame.uid, std::move(type));
        continue;
      }
      std::optional<TypeRepr> repr = graph_.type_index.get(*missing);
      if (!repr) return false;
      if (const auto* variable = repr->as_variable()) {
        auto made = Variable::make(variable->name);
        if (!made) return false;
        TypePtr type = make_type(std::move(*made));
        stored(*type, *missing);
        built_.emplace(*missing, std::move(type));
      } else {
        pending.push_back(Frame{*missing, *repr->as_arrow()});
      }
    }
    return true;
  }

  const Graph& graph_;
  const bool memo_;
  TypePtr seed_;
  absl::flat_hash_map<Uid, TypePtr> built_;
};

// Gives the entry of `uid` the box rebuilt from `read`, current at `epoch`,
// unless the entry changed since it was read.
void Graph::keep_in_entry(const Uid& uid, const TermRepr& read, const TermPtr& box, std::uint64_t epoch) const {
  if (auto entry = term_index.find_mut(uid); entry && entry->holds(uids_, read) && entry->box == read.box) {
    entry->box.set(box, epoch);
  }
}

// Rebuilds terms by the Uid of their types, each Uid once per builder. An
// entry whose box is current (see TermRepr) gives that box without looking
// further; an entry whose box is stale is rebuilt from its children and keeps
// the old box when that is what it rebuilds to. Every box built goes back
// into its entry, so the next lookup finds it current.
class Graph::TermBuilder {
 public:
  explicit TermBuilder(const Graph& graph) : graph_(graph), types_(graph), epoch_(graph.term_epoch()) {}

  Result<TermPtr> build(const Uid& root) {
    struct Frame {
      Uid uid;
      TermRepr repr;
    };
    std::vector<Frame> pending;
    // Looks `uid` up and either builds it (a basic term, a current box) or
    // pushes its frame.
    auto enter = [&](const Uid& uid) -> Status {
      if (!open_.insert(uid).second) return fail(errors::IndexCorruption{kTermCycle, "term from uid"});
      std::optional<TermRepr> repr = graph_.term_index.get(uid);
      if (!repr) return fail(errors::TermNotFound{uid, "term from uid"});
      if (repr->box && repr->checked == epoch_) {
        // A current box rebuilds without failing, but the type of the top
        // term is still asked for, as a rebuild would.
        if (pending.empty() && !graph_.type_index.contains(uid)) return missing_type();
        open_.erase(uid);
        built_.emplace(uid, std::move(repr->box));
        return {};
      }
      auto type = types_.build(uid);
      if (!type) {
        if (type.error().current_error().is<errors::TypeNotFound>()) return missing_type();
        return pass_on(type);
      }
      if (const auto* basic = repr->as_basic()) {
        auto term = BasicTerm::make(basic->name, std::move(*type));
        if (!term) return pass_on(term);
        open_.erase(uid);
        keep(uid, *repr, std::make_shared<Term>(std::move(*term)));
        return {};
      }
      pending.push_back(Frame{uid, std::move(*repr)});
      return {};
    };

    if (!built_.contains(root)) {
      if (Status entered = enter(root); !entered) return pass_on(entered);
    }
    while (!pending.empty()) {
      const TermRepr::Application parts = *pending.back().repr.as_application();
      // The function first: the argument is not looked at when it fails.
      const Uid* missing = !built_.contains(parts.function)   ? &parts.function
                           : !built_.contains(parts.argument) ? &parts.argument
                                                              : nullptr;
      if (missing != nullptr) {
        if (Status entered = enter(*missing); !entered) return pass_on(entered);
        continue;
      }
      Frame frame = std::move(pending.back());
      pending.pop_back();
      const TermPtr& function = built_.at(parts.function);
      const TermPtr& argument = built_.at(parts.argument);
      open_.erase(frame.uid);
      // A stale box whose parts are still the children's boxes is current.
      if (const TermPtr& old = frame.repr.box) {
        if (const auto* application = old->as_application();
            application != nullptr && application->function == function && application->argument == argument) {
          keep(frame.uid, frame.repr, old);
          continue;
        }
      }
      auto application = Application::make(function, argument);
      if (!application) return pass_on(application);
      keep(frame.uid, frame.repr, std::make_shared<Term>(std::move(*application)));
    }
    return built_.at(root);
  }

 private:
  static Status missing_type() {
    return fail(errors::IndexCorruption{"Found a term in the TermIndex without its corresponding type in the TypeIndex",
                                        "term from uid"});
  }

  // Records the box built for `uid` and gives it to the entry, unless the
  // entry changed since it was read.
  void keep(const Uid& uid, const TermRepr& read, TermPtr box) {
    graph_.keep_in_entry(uid, read, box, epoch_);
    built_.emplace(uid, std::move(box));
  }

  friend Result<TermPtr> Graph::rebuild_basic(const Uid& uid, const TermRepr& read, std::uint64_t epoch,
                                              const TypePtr& known) const;

  const Graph& graph_;
  TypeBuilder types_;
  const std::uint64_t epoch_;
  absl::flat_hash_map<Uid, TermPtr> built_;
  absl::flat_hash_set<Uid> open_;  // entered and not yet built: meeting one again is a cycle
};

// What TermBuilder::build does for a basic term at the top whose box is not
// current (the term of an edge, looked up for the first time), without its
// maps: the same reads, the same failures, the box kept in the entry.
Result<TermPtr> Graph::rebuild_basic(const Uid& uid, const TermRepr& read, std::uint64_t epoch,
                                     const TypePtr& known) const {
  TypeBuilder types(*this, false);
  types.seed(known);
  auto type = types.build(uid);
  if (!type) {
    if (type.error().current_error().is<errors::TypeNotFound>()) {
      return std::unexpected(TermBuilder::missing_type().error());
    }
    return pass_on(type);
  }
  auto term = BasicTerm::make(read.as_basic()->name, std::move(*type));
  if (!term) return pass_on(term);
  TermPtr box = std::make_shared<Term>(std::move(*term));
  keep_in_entry(uid, read, box, epoch);
  return box;
}

namespace {

// The text of a type or term tree stored in `index`: a leaf prints its name,
// an inner entry "(" first separator second ")". A failure below an inner
// entry gets one context text per level on its way up: `first_text` when it
// came from the first child, `second_text` from the second.
struct TreeText {
  const char* separator;
  const char* not_found_context;
  const char* first_text;
  const char* second_text;
};

template <typename Repr, typename NotFound, typename Index>
Result<std::string> print_tree(const Index& index, const Uid& root, const TreeText& form) {
  struct Frame {
    Uid uid;
    Uid second;
    bool in_second = false;
  };
  std::string out;
  std::vector<Frame> path;
  absl::flat_hash_set<Uid> open;
  auto failed = [&](GraphError error) {
    ErrorReport report(std::move(error));
    for (auto it = path.rbegin(); it != path.rend(); ++it)
      report.attach(it->in_second ? form.second_text : form.first_text);
    return pass_on(std::move(report));
  };
  Uid current = root;
  while (true) {
    if (open.contains(current)) return failed(errors::IndexCorruption{kTermCycle, form.not_found_context});
    const std::optional<Repr> repr = index.get(current);
    if (!repr) return failed(NotFound{current, form.not_found_context});
    if (const auto* leaf = std::get_if<0>(&repr->value)) {
      out += leaf->name;
    } else {
      const auto& [first, second] = std::get<1>(repr->value);
      out += '(';
      open.insert(current);
      path.push_back(Frame{current, second});
      current = first;
      continue;
    }
    // A leaf is done: close every inner entry whose second child is done too.
    while (!path.empty() && path.back().in_second) {
      out += ')';
      open.erase(path.back().uid);
      path.pop_back();
    }
    if (path.empty()) return out;
    out += form.separator;
    path.back().in_second = true;
    current = path.back().second;
  }
}

}  // namespace

Result<TypePtr> Graph::type_from_uid(const Uid& uid) const { return TypeBuilder(*this).build(uid); }

Result<TermPtr> Graph::term_box_from_uid(const Uid& uid) const { return term_box_from_uid(uid, nullptr); }

Result<TermPtr> Graph::term_box_from_uid(const Uid& uid, const TypePtr& known) const {
  // The common case, a current box, without a builder.
  const std::uint64_t epoch = term_epoch();
  TermPtr box;
  bool basic = false;
  if (const auto entry = term_index.find(uid)) {
    if (entry->box && entry->checked() == epoch) {
      box = entry->box;
    } else {
      basic = entry->basic_name(uids_) != nullptr;
    }
  }
  if (box && type_index.contains(uid)) return box;
  if (basic) {
    // Read again as TermBuilder would, as a copy: the entry may have changed.
    if (const std::optional<TermRepr> read = term_index.get(uid);
        read && read->as_basic() && !(read->box && read->checked == epoch)) {
      return rebuild_basic(uid, *read, epoch, known);
    }
  }
  return TermBuilder(*this).build(uid);
}

Result<Term> Graph::term_from_uid(const Uid& uid) const {
  auto box = term_box_from_uid(uid);
  if (!box) return pass_on(box);
  return **box;
}

Result<std::optional<std::string>> Graph::type_as_var(const Uid& uid) const {
  const std::optional<TypeRepr> repr = type_index.get(uid);
  if (!repr) return fail(errors::TypeNotFound{uid, "type as var"});
  if (const auto* variable = repr->as_variable()) return variable->name;
  return std::nullopt;
}

Result<std::optional<std::pair<Uid, Uid>>> Graph::type_as_arrow(const Uid& uid) const {
  const std::optional<TypeRepr> repr = type_index.get(uid);
  if (!repr) return fail(errors::TypeNotFound{uid, "type as arrow"});
  if (const auto* arrow = repr->as_arrow()) return std::pair{arrow->left, arrow->right};
  return std::nullopt;
}

Result<Uid> Graph::get_edge_type(const EdgeUid& edge) const {
  std::optional<Uid> type = edge_to_type_index.get(edge);
  if (!type) return fail(errors::EdgeNotFound{edge, "graph - get edge type"});
  return *type;
}

namespace {

// The handle of an element's stored map, which the caller may write through;
// a bare map gets a map of its own in the entry first, so that the handle
// and the store share it. Writes through the handle pass the store by, so
// the map's digest cell in `digests` (NodeDigests or NoDigests) is opened
// before the handle leaves.
template <typename Codec, typename Digests, typename Key, typename Missing>
Result<PropertyMap> stored_map_handle(InternedMap<Codec, PropertyMap>& index, Digests&& digests, const Key& key,
                                      Missing missing) {
  {
    const auto entry = index.find(key);
    if (!entry) return fail(missing());
    if (!entry->bare()) {
      digests.open(entry.slot());
      return *entry;
    }
  }
  auto entry = index.find_mut(key);
  if (!entry) return fail(missing());
  entry->materialize();
  digests.open(entry.slot());
  return *entry;
}

// Copies of an element's entries, read under its shard's read lock.
template <typename Codec, typename Key, typename Missing>
Result<PropertyMap::Entries> stored_entries(const InternedMap<Codec, PropertyMap>& index, const Key& key,
                                            Missing missing) {
  const auto entry = index.find(key);
  if (!entry) return fail(missing());
  return entry->entries();
}

}  // namespace

Result<PropertyMap::Entries> Graph::node_property_entries(const Uid& uid) const {
  return stored_entries(node_index, uid, [&] { return errors::NodeNotFound{uid, "node properties"}; });
}

Result<PropertyMap::Entries> Graph::edge_property_entries(const EdgeUid& edge) const {
  return stored_entries(edge_index, edge, [&] { return errors::EdgeNotFound{edge, "edge properties"}; });
}

Result<PropertyMap> Graph::get_node_properties(const Uid& uid) const {
  return stored_map_handle(node_index, node_digests_, uid, [&] {
    return errors::NodeNotFound{uid, "node properties"};
  });
}

Result<std::string> Graph::type_to_string(const Uid& uid) const {
  static constexpr TreeText kForm{" -> ", "type to string", "graph - type to string [src\\graph\\base:770]",
                                  "graph - type to string [src\\graph\\base:772]"};
  return print_tree<TypeRepr, errors::TypeNotFound>(type_index, uid, kForm);
}

Result<std::string> Graph::term_to_string(const Uid& uid) const {
  static constexpr TreeText kForm{" ", "term to string", "graph - term to string [src\\graph\\base:793]",
                                  "graph - term to string [src\\graph\\base:795]"};
  return print_tree<TermRepr, errors::TermNotFound>(term_index, uid, kForm);
}

Result<std::string> Graph::node_to_string(const Uid& uid) const {
  const std::optional<PropertyMap> properties = node_index.get(uid);
  if (!properties) return fail(errors::NodeNotFound{uid, "node to string"});
  auto type = type_to_string(uid);
  if (!type) return pass_on(type, "graph - node to string [src\\graph\\base:814]");
  // A node without a term, or with a broken one, prints an empty term.
  const std::string term = term_to_string(uid).value_or("");
  return cat("Node(", *type, ":", term, " ", properties->to_string(), ")");
}

Result<std::string> Graph::edge_to_string(const EdgeUid& edge) const {
  const std::optional<PropertyMap> properties = edge_index.get(edge);
  if (!properties) return fail(errors::EdgeNotFound{edge, "edge to string"});
  const std::optional<Uid> arrow = edge_to_type_index.get(edge);
  if (!arrow) {
    return fail(errors::IndexCorruption{
        "missing entry of edge that appears in the EdgeIndex but not in the EdgeToTypeIndex", "edge to string"});
  }
  auto type = type_to_string(*arrow);
  if (!type) return pass_on(type, "graph - edge to string [src\\graph\\base:839]");
  auto term = term_to_string(*arrow);
  if (!term) return pass_on(term, "graph - edge to string [src\\graph\\base:841]");
  return cat("Edge(", *type, ":", *term, " ", properties->to_string(), ")");
}

Result<PropertyMap> Graph::get_edge_properties(const EdgeUid& edge) const {
  return stored_map_handle(edge_index, NoDigests{}, edge, [&] {
    return errors::EdgeNotFound{edge, "edge properties"};
  });
}

}  // namespace quorvex
