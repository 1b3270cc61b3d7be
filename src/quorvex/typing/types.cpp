/*
 * Checks variable names, takes arrow types apart without recursion, and compares and prints types.
 * Equality tries cheap answers first (the same box, or Uids remembered on both boxes), then falls
 * back to a walk with its own stack that tries the Uid shortcut again at every pair of sub-types.
 */
#include "quorvex/typing/types.hpp"

#include <utility>
#include <vector>

#include "quorvex/typing/dismantle.hpp"
#include "quorvex/typing/tree_walk.hpp"
#include "quorvex/utils/validation.hpp"

namespace quorvex {

namespace {
// Both makers report a name failure with this one context.
constexpr const char* kVariableNew = "variable - new [src\\typing\\types:48]";
}  // namespace

Result<Variable> Variable::make(std::string name) {
  if (auto valid = validate_name(name); !valid) return pass_on(valid, kVariableNew);
  return Variable{std::move(name)};
}

Result<TypePtr> make_variable_type(std::string_view name) {
  if (auto valid = validate_name(name); !valid) return pass_on(valid, kVariableNew);
  // The view is checked before its single copy into the new box.
  return make_type(Variable{std::string(name)});
}

Type::~Type() {
  // A variable has no sides to take apart.
  if (!std::holds_alternative<Arrow>(value_)) return;
  // Only arrows have sides; a side box with no other owner is taken apart in turn, while a shared
  // side just loses one owner.
  dismantle(*this, [](Type& type) -> std::array<TypePtr*, 2> {
    if (auto* arrow = std::get_if<Arrow>(&type.value_)) return {&arrow->left, &arrow->right};
    return {nullptr, nullptr};
  });
}

bool operator==(const Type& a, const Type& b) {
  // Answered without the walk's stack when the boxes tell at once.
  if (&a == &b) return true;
  if (const Uid* ua = a.known_uid()) {
    // A Uid depends on the type alone, so two known Uids settle equality without looking inside.
    if (const Uid* ub = b.known_uid()) return *ua == *ub;
  }
  return tree_walk::equal(a, b, [](const Type& x, const Type& y, const auto& compare) {
    if (const Uid* ux = x.known_uid()) {
      if (const Uid* uy = y.known_uid()) return *ux == *uy;
    }
    if (x.value_.index() != y.value_.index()) return false;
    if (const auto* vx = x.as_variable()) return vx->name == y.as_variable()->name;
    const Arrow& ax = *x.as_arrow();
    const Arrow& ay = *y.as_arrow();
    // Right sides first, then left sides.
    compare(ax.left.get(), ay.left.get());
    compare(ax.right.get(), ay.right.get());
    return true;
  });
}

std::string Type::to_string() const {
  return tree_walk::text(*this, [](const Type& type, std::string& text, tree_walk::Rest<Type>& rest) {
    if (const auto* variable = type.as_variable()) {
      text += variable->name;
      return;
    }
    const Arrow& arrow = *type.as_arrow();
    text += '(';
    // An arrow from a to b writes "(a -> b)"; each nested arrow brings its own parentheses.
    rest.then({arrow.left.get(), " -> ", arrow.right.get(), ")"});
  });
}

}  // namespace quorvex
