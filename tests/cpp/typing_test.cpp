/*
 * Tests the typing layer. Variable::make and BasicTerm::make refuse bad names, and Term::apply
 * builds an application only when the argument type equals the left side of the function's arrow
 * type. The tests also cover equality, the printed text of types and terms, and the contexts each
 * constructor attaches. The deep tests build chains a million levels long, to check that
 * comparing, copying, printing and destroying them complete at that depth.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvex/typing/term.hpp"

namespace quorvex {
namespace {

// value() assumes the name is valid; every name used with these helpers is.
TypePtr var(const std::string& name) { return make_type(Variable::make(name).value()); }
Term basic(const std::string& name, TypePtr type) { return Term(BasicTerm::make(name, std::move(type)).value()); }

// Records a failure if the result succeeded and then returns an empty string; otherwise it returns
// the full error text with its contexts.
std::string mismatch(const Result<Term>& result) {
  EXPECT_FALSE(result);
  return result ? "" : result.error().to_string();
}

TEST(Constructors, CheckNamesAndAttachTheirContext) {
  const auto variable = Variable::make("1a");
  ASSERT_FALSE(variable);
  EXPECT_EQ(variable.error().to_string(),
            "Invalid Identifier '1a': Name must start with a letter or underscore\n"
            " \u2192 variable - new [src\\typing\\types:48]");

  const auto term = BasicTerm::make("a b", var("A"));
  ASSERT_FALSE(term);
  EXPECT_TRUE(term.error().current_error().is<errors::InvalidIdentifier>());
  EXPECT_EQ(term.error().contexts(), std::vector<std::string>{"basic term - new [src\\typing\\term:64]"});
}

// A function whose type is not an arrow reports the expected kind; otherwise the arrow's left side
// is reported as expected and the argument's type as got.
TEST(Apply, TypeMismatchTexts) {
  const TypePtr a = var("A");
  const Term x = basic("x", a);
  EXPECT_EQ(mismatch(Term::apply(x, x)),
            "Type Mismatch: expected Application Type, got Variable Type (application creation)\n"
            " \u2192 term - apply [src\\typing\\term:42]");

  const Term f = basic("f", make_arrow(a, var("B")));
  EXPECT_EQ(mismatch(Term::apply(f, basic("x", var("C")))),
            "Type Mismatch: expected A, got C (application creation)\n \u2192 term - apply [src\\typing\\term:42]");

  // An arrow type in the message is printed fully parenthesised.
  const Term h = basic("h", make_arrow(make_arrow(a, var("B")), var("C")));
  EXPECT_EQ(mismatch(Term::apply(h, basic("g", var("B")))),
            "Type Mismatch: expected (A -> B), got B (application creation)\n"
            " \u2192 term - apply [src\\typing\\term:42]");
}

// Application::make attaches no context; the context line seen above comes from Term::apply.
TEST(Apply, ConstructorItselfAttachesNoContext) {
  const Term x = basic("x", var("A"));
  const auto application = Application::make(x, x);
  ASSERT_FALSE(application);
  EXPECT_TRUE(application.error().contexts().empty());
  EXPECT_TRUE(application.error().current_error().is<errors::TypeMismatch>());
}

// The application's type is the same pointer as the arrow's right side, as the get() comparison
// checks, not an equal copy.
TEST(Apply, ResultTypeIsTheVeryBoxOfTheArrowsRightSide) {
  const TypePtr a = var("A");
  const TypePtr b = var("B");
  const Term f = basic("f", make_arrow(a, b));
  const Term fx = Term::apply(f, basic("x", var("A"))).value();
  EXPECT_EQ(fx.type().get(), b.get());
  EXPECT_EQ(fx.to_string(), "(f x)");
  ASSERT_NE(fx.as_application(), nullptr);
  EXPECT_EQ(*fx.as_application()->function, f);
}

// Types compare by structure, and variable names are case-sensitive.
TEST(Equality, TypesAreStructural) {
  EXPECT_EQ(*make_arrow(var("A"), var("B")), *make_arrow(var("A"), var("B")));
  EXPECT_NE(*make_arrow(var("A"), var("B")), *make_arrow(var("B"), var("A")));
  EXPECT_NE(*make_arrow(var("A"), var("B")), *var("A"));
  EXPECT_NE(*var("A"), *var("a"));
  const TypePtr shared = make_arrow(var("A"), var("B"));
  EXPECT_EQ(*make_arrow(shared, var("C")), *make_arrow(shared, var("C")));
}

TEST(Equality, TermsCompareFunctionAndArgumentButNotTheApplicationType) {
  const TypePtr a = var("A");
  const Term f = basic("f", make_arrow(a, var("B")));
  const Term x = basic("x", a);
  const Term one = Term::apply(f, x).value();
  const Term two = Term::apply(f, x).value();
  EXPECT_EQ(one, two);
  // Same parts, a different type box: still equal.
  const Term three(Application{one.as_application()->function, one.as_application()->argument, var("Z")});
  EXPECT_EQ(one, three);
  EXPECT_NE(one, x);
  EXPECT_NE(x, basic("x", var("B")));
  EXPECT_NE(x, basic("y", a));
}

TEST(Text, ArrowsAreFullyParenthesised) {
  EXPECT_EQ(make_arrow(var("A"), make_arrow(var("B"), var("C")))->to_string(), "(A -> (B -> C))");
  EXPECT_EQ(make_arrow(make_arrow(var("A"), var("B")), var("C"))->to_string(), "((A -> B) -> C)");
}

// Terms grow one level per edge of a chain; nothing that walks them may use
// stack in proportion to their depth.
constexpr int kDeep = 1'000'000;

// Each application wraps the previous term as the argument of f.
TEST(Deep, ArgumentNestedTerms) {
  const TypePtr a = var("A");
  const Term f = basic("f", make_arrow(a, a));
  auto build = [&] {
    Term t = basic("x", a);
    for (int i = 0; i < kDeep; ++i) t = Term::apply(f, t).value();
    return t;
  };
  const Term one = build();
  const Term two = build();  // no box shared with `one` but f's
  EXPECT_EQ(one, two);
  const Term copy = one;  // shallow
  EXPECT_EQ(copy, one);
  const Term other = Term::apply(f, basic("y", a)).value();
  EXPECT_NE(one, other);

  const std::string text = one.to_string();
  // Each level adds "(f " and ")", four characters, around "x": one level gives "(f x)", 5
  // characters.
  EXPECT_EQ(text.size(), static_cast<std::size_t>(kDeep) * 4 + 1);
  EXPECT_EQ(text.substr(0, 6), "(f (f ");
}

// Two equal million-deep arrow types are built separately, compared, printed, and one is
// destroyed.
TEST(Deep, FunctionNestedTermsAndDeepTypes) {
  // T0 = A, Tn = A -> T(n-1); g : Tn applied to a, n times.
  const TypePtr a = var("A");
  TypePtr type = a;
  for (int i = 0; i < kDeep; ++i) type = make_arrow(a, type);
  TypePtr same = a;
  for (int i = 0; i < kDeep; ++i) same = make_arrow(a, same);
  EXPECT_EQ(*type, *same);
  // Dropping the only reference destroys a million-deep type.
  same.reset();
  const std::string type_text = type->to_string();
  // Each arrow adds "(A -> " and ")", seven characters, around "A": one level gives "(A -> A)", 8
  // characters.
  EXPECT_EQ(type_text.size(), static_cast<std::size_t>(kDeep) * 7 + 1);

  Term t = basic("g", type);
  // After this reset, t holds the only reference to the deep type.
  type.reset();
  const Term arg = basic("a", a);
  // Each application peels one arrow off the function type, so after a million of them the type is
  // the innermost right side, the box a itself.
  for (int i = 0; i < kDeep; ++i) t = Term::apply(t, arg).value();
  EXPECT_EQ(t.type().get(), a.get());
  // Each level adds "(" and " a)" around the function: one level gives "(g a)", 5 characters.
  EXPECT_EQ(t.to_string().size(), static_cast<std::size_t>(kDeep) * 4 + 1);
  // `t` now owns the only path to a million nested terms and types.
}

TEST(Deep, DestroyingASharedTailLeavesItIntact) {
  const TypePtr a = var("A");
  const Term f = basic("f", make_arrow(a, a));
  Term tail = basic("x", a);
  for (int i = 0; i < 1000; ++i) tail = Term::apply(f, tail).value();
  {
    // head shares tail's chain; destroying head at the end of this scope must stop at the shared
    // part.
    Term head = tail;
    for (int i = 0; i < kDeep; ++i) head = Term::apply(f, head).value();
  }
  // tail is still whole after head's chain is destroyed: 1000 levels print as 4001 characters.
  EXPECT_EQ(tail.to_string().size(), 1000u * 4 + 1);
}

}  // namespace
}  // namespace quorvex
