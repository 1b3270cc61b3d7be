#pragma once
// Terms: named basic terms and applications of a function term to an
// argument term. A Term is held by value; its parts are shared immutable
// boxes, so copying a term is shallow.
//
// Stored terms grow one level per edge of a chain, so equality, text and
// destruction walk terms with explicit stacks, never by recursion.

#include <memory>
#include <string>
#include <variant>

#include "quorvex/errors.hpp"
#include "quorvex/typing/types.hpp"

namespace quorvex {

class Term;
using TermPtr = std::shared_ptr<const Term>;

struct BasicTerm {
  std::string name;
  TypePtr type;

  // Checks the name with validate_name.
  [[nodiscard]] static Result<BasicTerm> make(std::string name, TypePtr type);
};

struct Application {
  TermPtr function;
  TermPtr argument;
  TypePtr type;  // the right side of the function's arrow type, the same box

  // Requires an arrow-typed function whose left side equals the argument's
  // type; fails with TypeMismatch (context "application creation").
  [[nodiscard]] static Result<Application> make(Term function, Term argument);
  // The same over shared boxes, which the application then shares.
  [[nodiscard]] static Result<Application> make(TermPtr function, TermPtr argument);
};

class Term {
 public:
  Term(BasicTerm basic) : value_(std::move(basic)) {}                // NOLINT: a basic term is a term
  Term(Application application) : value_(std::move(application)) {}  // NOLINT: an application is a term
  Term(const Term&) = default;
  Term(Term&&) = default;
  Term& operator=(const Term&) = default;
  Term& operator=(Term&&) = default;
  ~Term();

  const BasicTerm* as_basic() const noexcept { return std::get_if<BasicTerm>(&value_); }
  const Application* as_application() const noexcept { return std::get_if<Application>(&value_); }
  bool is_basic() const noexcept { return as_basic() != nullptr; }

  // The type the term carries (either variant's `type`).
  const TypePtr& type() const noexcept;

  // `function` applied to `argument`, both copied shallowly.
  [[nodiscard]] static Result<Term> apply(const Term& function, const Term& argument);
  // The same sharing the two boxes.
  [[nodiscard]] static Result<Term> apply(TermPtr function, TermPtr argument);

  // A basic term prints its name, an application "(function argument)".
  std::string to_string() const;

  // Structural; an application's own type is not compared.
  friend bool operator==(const Term& a, const Term& b);

 private:
  std::variant<BasicTerm, Application> value_;
};

}  // namespace quorvex
