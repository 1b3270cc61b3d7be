#include "quorvex/typing/types.hpp"

#include <utility>
#include <vector>

#include "quorvex/typing/dismantle.hpp"
#include "quorvex/utils/validation.hpp"

namespace quorvex {

Result<Variable> Variable::make(std::string name) {
  if (auto valid = validate_name(name); !valid) {
    return std::unexpected(std::move(valid.error()).attach("variable - new [src\\typing\\types:48]"));
  }
  return Variable{std::move(name)};
}

Type::~Type() {
  dismantle(*this, [](Type& type) -> std::array<TypePtr*, 2> {
    if (auto* arrow = std::get_if<Arrow>(&type.value_)) return {&arrow->left, &arrow->right};
    return {nullptr, nullptr};
  });
}

bool operator==(const Type& a, const Type& b) {
  std::vector<std::pair<const Type*, const Type*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x == y) continue;
    if (const Uid* ux = x->known_uid()) {
      if (const Uid* uy = y->known_uid()) {
        if (*ux != *uy) return false;
        continue;
      }
    }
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
