/*
 * Builds basic terms and applications with their checks, and gives terms their destructor,
 * structural equality and text. An application's type is worked out from the function's arrow
 * before any box is made, so a failed make builds nothing. The two apply overloads wrap the
 * application as a Term and add the apply context. Destruction, equality and text all go through
 * explicit stacks (dismantle and tree_walk), so deep application chains never recurse.
 */
#include "quorvex/typing/term.hpp"

#include <utility>
#include <vector>

#include "quorvex/typing/dismantle.hpp"
#include "quorvex/typing/tree_walk.hpp"
#include "quorvex/utils/validation.hpp"

namespace quorvex {

Result<BasicTerm> BasicTerm::make(std::string name, TypePtr type) {
  // The name is checked before anything is moved, so a failure passes on the validator's error
  // with the constructor context appended.
  if (auto valid = validate_name(name); !valid) {
    return pass_on(valid, "basic term - new [src\\typing\\term:64]");
  }
  return BasicTerm{std::move(name), std::move(type)};
}

namespace {

// The result type of applying `function` to `argument`, or the mismatch.
Result<TypePtr> application_type(const Term& function, const Term& argument) {
  const Type& function_type = *function.type();
  const Arrow* arrow = function_type.as_arrow();
  // A function whose type is a variable cannot be applied; only an arrow type goes on to the check
  // of its left side.
  if (arrow == nullptr) {
    return fail(errors::TypeMismatch{"Application Type", "Variable Type", "application creation"});
  }
  if (!types_equal(arrow->left, argument.type())) {
    return fail(errors::TypeMismatch{arrow->left->to_string(), argument.type()->to_string(), "application creation"});
  }
  // The result shares the arrow's right-side box: applying f of type (a -> b) to x of type a gives
  // a term whose type is the very box of b.
  return arrow->right;
}

}  // namespace

Result<Application> Application::make(Term function, Term argument) {
  Result<TypePtr> type = application_type(function, argument);
  if (!type) return pass_on(type);
  // The boxes are made as mutable Term, so ~Term's dismantle may take them apart once it is their
  // only owner.
  return Application{std::make_shared<Term>(std::move(function)), std::make_shared<Term>(std::move(argument)),
                     std::move(*type)};
}

Result<Application> Application::make(TermPtr function, TermPtr argument) {
  Result<TypePtr> type = application_type(*function, *argument);
  if (!type) return pass_on(type);
  return Application{std::move(function), std::move(argument), std::move(*type)};
}

Result<Term> Term::apply(const Term& function, const Term& argument) {
  auto application = Application::make(function, argument);
  if (!application) return pass_on(application, "term - apply [src\\typing\\term:42]");
  return Term(std::move(*application));
}

Result<Term> Term::apply(TermPtr function, TermPtr argument) {
  auto application = Application::make(std::move(function), std::move(argument));
  if (!application) return pass_on(application, "term - apply [src\\typing\\term:42]");
  return Term(std::move(*application));
}

const TypePtr& Term::type() const noexcept {
  if (const auto* basic = as_basic()) return basic->type;
  // A term that is not basic holds an Application, so this pointer is never null.
  return as_application()->type;
}

Term::~Term() {
  // A basic term has no sub-terms to take apart (most terms: every edge's).
  if (!std::holds_alternative<Application>(value_)) return;
  // Only the function and argument slots are children; dismantle detaches those owned by this term
  // alone and frees them one by one from its own list.
  dismantle(*this, [](Term& term) -> std::array<TermPtr*, 2> {
    if (auto* application = std::get_if<Application>(&term.value_)) {
      return {&application->function, &application->argument};
    }
    return {nullptr, nullptr};
  });
}

bool operator==(const Term& a, const Term& b) {
  return tree_walk::equal(a, b, [](const Term& x, const Term& y, const auto& compare) {
    // Different kinds differ at once; past this check y has x's kind, so y's matching getter is
    // non-null.
    if (x.value_.index() != y.value_.index()) return false;
    if (const auto* bx = x.as_basic()) {
      const BasicTerm& by = *y.as_basic();
      // Basic terms match on name and type together; the same name with a different type is a
      // different term.
      return bx->name == by.name && types_equal(bx->type, by.type);
    }
    const Application& ax = *x.as_application();
    const Application& ay = *y.as_application();
    // Functions first, then arguments.
    compare(ax.argument.get(), ay.argument.get());
    compare(ax.function.get(), ay.function.get());
    return true;
  });
}

std::string Term::to_string() const {
  return tree_walk::text(*this, [](const Term& term, std::string& text, tree_walk::Rest<Term>& rest) {
    if (const auto* basic = term.as_basic()) {
      text += basic->name;
      return;
    }
    const Application& application = *term.as_application();
    text += '(';
    // Pieces are queued in reading order, so f applied to a writes "(f a)", and a nested
    // application writes its own parentheses in place.
    rest.then({application.function.get(), " ", application.argument.get(), ")"});
  });
}

}  // namespace quorvex
