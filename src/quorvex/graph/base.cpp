// The store record: type identifiers, construction and registration.

#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "quorvex/graph/graph.hpp"
#include "quorvex/platform/sha256.hpp"

namespace quorvex {
namespace {

std::string_view bytes_of(const Uid& uid) {
  return {reinterpret_cast<const char*>(uid.bytes.data()), uid.bytes.size()};
}

Uid digest(std::initializer_list<std::string_view> parts) { return Uid{sha256(parts)}; }

// Equal keys hold equal reprs, so an existing entry needs no write lock.
Uid store_type(ShardedMap<Uid, TypeRepr>& index, TypeRepr repr) {
  const Uid uid = repr.uid();
  if (!index.contains(uid)) index.try_insert(uid, std::move(repr));
  return uid;
}

}  // namespace

Uid TypeRepr::uid() const {
  if (const auto* variable = as_variable()) return digest({"var:", variable->name});
  const Arrow& arrow = *as_arrow();
  return digest({"arr:", bytes_of(arrow.left), ":", bytes_of(arrow.right)});
}

Constant Constant::make(std::string name, TypeSchema type_schema) {
  std::vector<std::string> parameters = type_schema.compiled.capture_names();
  return Constant{std::move(name), std::move(type_schema), std::move(parameters)};
}

Graph::Graph(std::vector<Constant> constant_list) {
  // A later constant of the same name replaces an earlier one.
  for (Constant& constant : constant_list) {
    std::string name = constant.name;
    constants.insert(std::move(name), std::move(constant));
  }
}

Uid Graph::register_type(const Type& type) {
  if (const auto* variable = type.as_variable()) return store_type(type_index, TypeRepr{TypeRepr::Variable{variable->name}});
  TypeUidMemo memo;
  return register_type(type, memo);
}

Uid Graph::register_type(const Type& type, TypeUidMemo& done) {
  auto store = [this](TypeRepr repr) { return store_type(type_index, std::move(repr)); };
  if (const auto it = done.find(&type); it != done.end()) return it->second;

  // Sides before the arrow, without recursion: types nest without bound. A
  // box met twice (types share sub-types) is hashed once.
  std::vector<std::pair<const Type*, bool>> pending{{&type, false}};
  while (!pending.empty()) {
    auto [box, sides_done] = pending.back();
    if (done.contains(box)) {
      pending.pop_back();
      continue;
    }
    if (const auto* variable = box->as_variable()) {
      pending.pop_back();
      done.emplace(box, store(TypeRepr{TypeRepr::Variable{variable->name}}));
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
    const Uid left = done.at(arrow.left.get());
    const Uid right = done.at(arrow.right.get());
    done.emplace(box, store(TypeRepr{TypeRepr::Arrow{left, right}}));
  }
  return done.at(&type);
}

Uid Graph::register_term(const Term& term) { return register_term_impl(term, false).first; }

std::pair<Uid, bool> Graph::register_term_impl(const Term& term, bool top_only_if_absent) {
  // A post-order walk with an explicit stack: terms grow one level per edge of
  // a chain. `open` maps a type Uid to the frames on the current path of that
  // type, so that a term containing a proper sub-term of its own type is
  // marked blocked: its entry would reach itself.
  struct Frame {
    const Term* term;
    Uid type;
    int children_done = 0;  // 0, 1 (function) or 2 (both)
    Uid function_type{};
    Uid argument_type{};
    bool blocked = false;
  };
  std::vector<Frame> path;
  absl::flat_hash_map<Uid, std::vector<std::size_t>> open;
  // Sub-terms share their type boxes; each box is hashed once.
  TypeUidMemo types;

  auto enter = [&](const Term& t) {
    const Uid uid = register_type(*t.type(), types);
    auto& frames = open[uid];
    if (!frames.empty()) path[frames.back()].blocked = true;
    frames.push_back(path.size());
    path.push_back(Frame{&t, uid});
  };

  enter(term);
  while (true) {
    Frame& frame = path.back();
    if (const Application* application = frame.term->as_application(); application != nullptr) {
      if (frame.children_done == 0) {
        enter(*application->function);
        continue;
      }
      if (frame.children_done == 1) {
        enter(*application->argument);
        continue;
      }
    }
    // Every child is registered: write this term's entry and leave it.
    const Frame done = std::move(path.back());
    path.pop_back();
    open[done.type].pop_back();
    const bool top = path.empty();
    // A blocked term's type took its entry from the sub-term of that type.
    bool written = done.blocked;
    if (!done.blocked) {
      TermRepr repr;
      if (const auto* basic = done.term->as_basic()) {
        repr.value = TermRepr::Basic{basic->name};
      } else {
        repr.value = TermRepr::Application{done.function_type, done.argument_type};
      }
      if (top && top_only_if_absent) {
        written = term_index.try_insert(done.type, std::move(repr));
      } else {
        // Along a chain most sub-terms are stored already; an equal entry
        // needs no write lock.
        const bool stored = [&] {
          const auto existing = term_index.find(done.type);
          return existing && existing->value == repr.value;
        }();
        if (!stored) term_index.insert(done.type, std::move(repr));
        written = true;
      }
    }
    if (top) return {done.type, written};
    Frame& parent = path.back();
    if (parent.children_done++ == 0) {
      parent.function_type = done.type;
    } else {
      parent.argument_type = done.type;
    }
  }
}

}  // namespace quorvex
