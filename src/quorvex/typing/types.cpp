#include "quorvex/typing/types.hpp"

#include <utility>
#include <vector>

#include "quorvex/utils/validation.hpp"

namespace quorvex {

Result<Variable> Variable::make(std::string name) {
  if (auto valid = validate_name(name); !valid) {
    return std::unexpected(std::move(valid.error()).attach("variable - new [src\\typing\\types:48]"));
  }
  return Variable{std::move(name)};
}

Type::~Type() {
  auto* arrow = std::get_if<Arrow>(&value_);
  if (arrow == nullptr) return;
  // Boxes that die with this one are emptied before they are released, so
  // no destructor below recurses.
  std::vector<TypePtr> dying;
  auto adopt = [&dying](TypePtr& child) {
    if (child && child.use_count() == 1) dying.push_back(std::move(child));
  };
  adopt(arrow->left);
  adopt(arrow->right);
  while (!dying.empty()) {
    TypePtr box = std::move(dying.back());
    dying.pop_back();
    // The sole owner may take the box apart: nobody else can reach it, and
    // it was created mutable by make_shared.
    if (auto* inner = std::get_if<Arrow>(&const_cast<Type&>(*box).value_)) {  // NOLINT
      adopt(inner->left);
      adopt(inner->right);
    }
  }
}

bool operator==(const Type& a, const Type& b) {
  std::vector<std::pair<const Type*, const Type*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x == y) continue;
    if (x->value_.index() != y->value_.index()) return false;
    if (const auto* vx = x->as_variable()) {
      if (vx->name != y->as_variable()->name) return false;
      continue;
    }
    const Arrow& ax = *x->as_arrow();
    const Arrow& ay = *y->as_arrow();
    // Right sides first, then left sides.
    pending.emplace_back(ax.left.get(), ay.left.get());
    pending.emplace_back(ax.right.get(), ay.right.get());
  }
  return true;
}

std::string Type::to_string() const {
  // Either a type still to print or a literal piece of text.
  using Item = std::variant<const Type*, const char*>;
  std::string text;
  std::vector<Item> pending{this};
  while (!pending.empty()) {
    const Item item = pending.back();
    pending.pop_back();
    if (const auto* literal = std::get_if<const char*>(&item)) {
      text += *literal;
      continue;
    }
    const Type* type = std::get<const Type*>(item);
    if (const auto* variable = type->as_variable()) {
      text += variable->name;
      continue;
    }
    const Arrow& arrow = *type->as_arrow();
    pending.insert(pending.end(), {Item{")"}, Item{arrow.right.get()}, Item{" -> "}, Item{arrow.left.get()}});
    text += '(';
  }
  return text;
}

}  // namespace quorvex
