#pragma once
// Types of the simple type theory: type variables and arrows. A Type is
// immutable and lives in a shared box (TypePtr) that many holders share;
// counts are atomic, so boxes cross threads freely.
//
// Types nest without bound (the store grows them along chains), so equality,
// text and destruction walk them with explicit stacks, never by recursion.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "quorvex/errors.hpp"
#include "quorvex/utils/uid.hpp"

namespace quorvex {

class Type;
using TypePtr = std::shared_ptr<const Type>;

struct Variable {
  std::string name;

  // Checks the name with validate_name.
  [[nodiscard]] static Result<Variable> make(std::string name);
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
  // Copies take the value and the remembered Uid, if any.
  Type(const Type& other) : value_(other.value_) { copy_uid(other); }
  Type(Type&& other) noexcept : value_(std::move(other.value_)) { copy_uid(other); }
  Type& operator=(const Type& other) {
    value_ = other.value_;
    uid_state_.store(0, std::memory_order_relaxed);
    copy_uid(other);
    return *this;
  }
  Type& operator=(Type&& other) noexcept {
    value_ = std::move(other.value_);
    uid_state_.store(0, std::memory_order_relaxed);
    copy_uid(other);
    return *this;
  }
  ~Type();

  const Variable* as_variable() const noexcept { return std::get_if<Variable>(&value_); }
  const Arrow* as_arrow() const noexcept { return std::get_if<Arrow>(&value_); }
  bool is_arrow() const noexcept { return as_arrow() != nullptr; }

  // A variable prints its name, an arrow "(left -> right)".
  std::string to_string() const;

  // Structural; the same box is equal without looking inside, at every level,
  // and so are two boxes whose Uids are both known.
  friend bool operator==(const Type& a, const Type& b);

  // The type's Uid once some store has computed it for this box (a Uid
  // depends on the type alone, so every store computes the same one); null
  // before. Boxes are shared across threads: the first writer wins, later
  // writers write the same value and are ignored.
  const Uid* known_uid() const noexcept {
    return uid_state_.load(std::memory_order_acquire) == kKnown ? &uid_ : nullptr;
  }
  void remember_uid(const Uid& uid) const noexcept {
    std::uint8_t expected = kUnknown;
    if (!uid_state_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) return;
    uid_ = uid;
    uid_state_.store(kKnown, std::memory_order_release);
  }

  // The serial number of the store that last found this type registered
  // (stores never remove a type), so that registering it there again needs
  // no lookup; 0 for none.
  std::uint64_t stored_in() const noexcept { return stored_in_.load(std::memory_order_acquire); }
  void remember_stored_in(std::uint64_t store) const noexcept { stored_in_.store(store, std::memory_order_release); }

 private:
  static constexpr std::uint8_t kUnknown = 0, kWriting = 1, kKnown = 2;
  void copy_uid(const Type& other) noexcept {
    if (const Uid* uid = other.known_uid()) remember_uid(*uid);
  }

  std::variant<Variable, Arrow> value_;
  mutable std::atomic<std::uint8_t> uid_state_{kUnknown};
  mutable Uid uid_{};
  mutable std::atomic<std::uint64_t> stored_in_{0};
};

inline TypePtr make_type(Variable variable) { return std::make_shared<Type>(std::move(variable)); }
// make_type(Variable::make(name)) in one step, with its failure: the name
// is checked in place and copied once, into the box.
[[nodiscard]] Result<TypePtr> make_variable_type(std::string_view name);
inline TypePtr make_arrow(TypePtr left, TypePtr right) {
  return std::make_shared<Type>(Arrow{std::move(left), std::move(right)});
}

// Type equality of two boxes (both non-null).
inline bool types_equal(const TypePtr& a, const TypePtr& b) { return *a == *b; }

}  // namespace quorvex
