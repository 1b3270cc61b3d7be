#pragma once
// Types of the simple type theory: type variables and arrows. A Type is
// immutable and lives in a shared box (TypePtr) that many holders share;
// counts are atomic, so boxes cross threads freely.
//
// Types nest without bound (the store grows them along chains), so equality,
// text and destruction walk them with explicit stacks, never by recursion.

#include <memory>
#include <string>
#include <variant>

#include "quorvex/errors.hpp"

namespace quorvex {

class Type;
using TypePtr = std::shared_ptr<const Type>;

struct Variable {
  std::string name;

  // Checks the name with validate_name.
  static Result<Variable> make(std::string name);
};

// Functions from `left` to `right`; built unchecked from two shared types.
struct Arrow {
  TypePtr left;
  TypePtr right;
};

class Type {
 public:
  Type(Variable variable) : value_(std::move(variable)) {}  // NOLINT: a variable is a type
  Type(Arrow arrow) : value_(std::move(arrow)) {}           // NOLINT: an arrow is a type
  Type(const Type&) = default;
  Type(Type&&) = default;
  Type& operator=(const Type&) = default;
  Type& operator=(Type&&) = default;
  ~Type();

  const Variable* as_variable() const noexcept { return std::get_if<Variable>(&value_); }
  const Arrow* as_arrow() const noexcept { return std::get_if<Arrow>(&value_); }
  bool is_variable() const noexcept { return as_variable() != nullptr; }
  bool is_arrow() const noexcept { return as_arrow() != nullptr; }

  // A variable prints its name, an arrow "(left -> right)".
  std::string to_string() const;

  // Structural; the same box is equal without looking inside, at every level.
  friend bool operator==(const Type& a, const Type& b);

 private:
  std::variant<Variable, Arrow> value_;
};

inline TypePtr make_type(Variable variable) { return std::make_shared<const Type>(std::move(variable)); }
inline TypePtr make_arrow(TypePtr left, TypePtr right) {
  return std::make_shared<const Type>(Arrow{std::move(left), std::move(right)});
}

// Type equality of two boxes (both non-null).
inline bool types_equal(const TypePtr& a, const TypePtr& b) { return *a == *b; }

}  // namespace quorvex
