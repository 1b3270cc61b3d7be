// Type and term schema matching (checks and index scans), schema
// instantiation and term inference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph_test_peer.hpp"
#include "quorvex/graph/graph.hpp"

namespace quorvex {
namespace {

// ---- helpers ---------------------------------------------------------------

TypePtr var(const std::string& name) { return make_type(Variable{name}); }
// Builds an arrow type from the two sides. The fixture later registers such arrows so that the
// index holds them.
TypePtr arr(TypePtr left, TypePtr right) { return make_arrow(std::move(left), std::move(right)); }
Term basic(const std::string& name, TypePtr type) { return Term(BasicTerm{name, std::move(type)}); }
// Calls value() on the result of Term::apply. Each call here pairs a function with an argument of
// the matching type, so the application is expected to succeed.
Term apply(const Term& function, const Term& argument) { return Term::apply(function, argument).value(); }

// Parses a type schema from text. A parse failure only records a non-fatal expectation that names
// the offending text, and value() is still called afterwards, so every caller passes text the
// parser accepts.
TypeSchema type_schema(const std::string& text) {
  auto schema = TypeSchema::make(text);
  EXPECT_TRUE(schema.has_value()) << text;
  return std::move(schema).value();
}
// Term-schema counterpart of type_schema, with the same rule: the text must parse, because value()
// is taken even after a failed expectation.
TermSchema term_schema(const std::string& text) {
  auto schema = TermSchema::make(text);
  EXPECT_TRUE(schema.has_value()) << text;
  return std::move(schema).value();
}
// Pairs a constant name with a parsed type schema. The schemas given here are what the constant
// matching and instantiation tests later read captures from.
Constant constant(const std::string& name, const std::string& schema) {
  return Constant::make(name, type_schema(schema));
}

// Registers the type in a throwaway graph and returns its uid. The tests compare these uids with
// ones registered in other graphs, so they rely on a type's uid depending only on the type itself.
Uid uid_of(const TypePtr& type) {
  Graph scratch;
  return peer(scratch).register_type(*type);
}
// A Uid that no test registers.
Uid unknown_uid() { return uid_of(var("Unregistered")); }

// Context text that Match insertion attaches to VariableAlreadyExists. Several failure cases
// expect it whenever a capture names something already bound on the row.
const std::string kInsert = "match insert [src\\matches:167]";

// The error on top of `report` must print as `expected` does, and the
// context texts must be exactly `contexts`, oldest first.
void expect_report(const ErrorReport& report, const GraphError& expected, const std::vector<std::string>& contexts) {
  // The variant index is compared before the printed text, so an error of the wrong kind is
  // reported as such even when two kinds print alike.
  EXPECT_EQ(report.current_error().index(), expected.index());
  EXPECT_EQ(report.current_error().to_string(), expected.to_string());
  EXPECT_EQ(report.contexts(), contexts);
}

// Bindings a scope chain holds below (not in) `base`, by name.
std::map<std::string, MatchElement> new_bindings(const std::shared_ptr<Match>& scope,
                                                 const std::shared_ptr<Match>& base,
                                                 const std::vector<std::string>& names) {
  // Only names the scope chain resolves and base does not contain are collected. A name already
  // bound in base is skipped even if a deeper scope binds it again. A null base collects every
  // visible name.
  std::map<std::string, MatchElement> found;
  for (const auto& name : names) {
    if (base && base->contains(name)) continue;
    if (auto element = scope->get(name)) found.emplace(name, *element);
  }
  return found;
}

// True when `base` is on the parent chain of `scope` (or is `scope`).
bool descends_from(const std::shared_ptr<Match>& scope, const std::shared_ptr<Match>& base) {
  // Walks raw parent pointers up from scope. Reaching the root without meeting base means scope
  // was not derived from it.
  for (const Match* m = scope.get(); m != nullptr; m = m->parent().get()) {
    if (m == base.get()) return true;
  }
  return false;
}

// Counts the scopes strictly below base. For a chain c2 -> c1 -> base the loop counts c2 and c1
// and stops at base, giving 2. If base is not on the chain, the whole chain up to the root is
// counted.
std::size_t chain_depth_below(const std::shared_ptr<Match>& scope, const std::shared_ptr<Match>& base) {
  std::size_t depth = 0;
  for (const Match* m = scope.get(); m != nullptr && m != base.get(); m = m->parent().get()) ++depth;
  return depth;
}

// ---- the store -------------------------------------------------------------

// Types A, B, X, Y, Nat and arrows between them; terms a: A, f: A -> B,
// (f a): B, g: B -> C, (g (f a)): C, K: X -> Y, L: Y -> X.
class SchemaTest : public ::testing::Test {
 protected:
  // Each test gets a fresh graph that holds the default constants, so bindings and registrations
  // never leak from one test to another.
  SchemaTest() : graph(std::make_shared<Graph>(default_constants())) {
    A = var("A");
    B = var("B");
    C = var("C");
    X = var("X");
    Y = var("Y");
    AtoA = arr(A, A);
    AtoB = arr(A, B);
    BtoA = arr(B, A);
    BtoC = arr(B, C);
    XtoY = arr(X, Y);
    YtoX = arr(Y, X);
    // Registers every type the cases name, C included. A type check that cannot find its uid fails
    // with TypeNotFound instead of reporting no fit.
    for (const auto& type : {A, B, C, X, Y, AtoA, AtoB, BtoA, BtoC, XtoY, YtoX}) peer(*graph).register_type(*type);
    a = basic("a", A);
    f = basic("f", AtoB);
    fa = apply(f, a);
    g = basic("g", BtoC);
    gfa = apply(g, fa);
    k = basic("K", XtoY);
    l = basic("L", YtoX);
    // Only gfa, K and L are registered directly. The cases also look up g, fa, f and a by uid, so
    // they rely on registering gfa making its parts findable.
    for (const auto& term : {gfa, k, l}) peer(*graph).register_term(term);
  }

  // Each constant serves a particular case. dup repeats its capture a, w holds a wildcard, L has
  // no captures, and bad-name carries a name that infer_term refuses.
  static std::vector<Constant> default_constants() {
    return {constant("K", "(a: *) -> (b: *)"),   constant("L", "Y -> X"),
            constant("id", "(a: *) -> a"),       constant("two", "(a: *) -> (b: *)"),
            constant("dup", "(a: *) -> (a: *)"), constant("w", "* -> (a: *)"),
            constant("bad-name", "Nat")};
  }

  Uid u(const TypePtr& type) const { return uid_of(type); }
  // Names a term by the uid of its type. The term index is keyed the same way, which is why
  // MatchElement::term and check_term_matches receive these uids.
  Uid u(const Term& term) const { return uid_of(term.type()); }

  // Builds a fresh root scope and inserts each binding in turn. A repeated name fails the
  // expectation, because insert refuses duplicates.
  std::shared_ptr<Match> scope_with(std::initializer_list<std::pair<std::string, MatchElement>> bindings) {
    auto scope = Match::make();
    for (const auto& [name, element] : bindings) EXPECT_TRUE(scope->insert(name, element).has_value());
    return scope;
  }

  std::shared_ptr<Graph> graph;
  TypePtr A, B, C, X, Y, AtoA, AtoB, BtoA, BtoC, XtoY, YtoX;
  // Each Term member is first set to the term a and then reassigned in the constructor body once
  // the types it needs exist.
  Term a = basic("a", var("A")), f = a, fa = a, g = a, gfa = a, k = a, l = a;
};

// ---- check_type_matches ----------------------------------------------------

TEST_F(SchemaTest, TypeChecksFitBindAndRefuse) {
  // These are the only names new_bindings inspects. A schema that binds some other name would pass
  // the binding comparison unnoticed.
  const std::vector<std::string> names = {"T", "x", "a", "b", "f"};
  struct Case {
    std::string schema;
    TypePtr type;
    std::optional<std::map<std::string, TypePtr>> binds;  // none: no fit
  };
  // The last case contrasts with the failure tests. Against A, which is not an arrow, the schema
  // "(T: *) -> (T: *)" fails to fit before the second T is inserted, so it yields no fit and no
  // VariableAlreadyExists.
  const std::vector<Case> cases = {
      {"*", A, std::map<std::string, TypePtr>{}},
      {"*", AtoB, std::map<std::string, TypePtr>{}},
      {"A", A, std::map<std::string, TypePtr>{}},
      {"A", B, std::nullopt},
      {"A", AtoB, std::nullopt},
      {"A -> B", AtoB, std::map<std::string, TypePtr>{}},
      {"A -> B", BtoA, std::nullopt},
      {"A -> B", A, std::nullopt},
      {"(T: *) -> T", AtoA, std::map<std::string, TypePtr>{{"T", A}}},
      {"(T: *) -> T", AtoB, std::nullopt},
      {"(T: *) -> T", A, std::nullopt},
      {"(x: A -> B)", AtoB, std::map<std::string, TypePtr>{{"x", AtoB}}},
      {"(x: A -> B)", A, std::nullopt},
      {"(f: (a: *) -> (b: *))", XtoY, std::map<std::string, TypePtr>{{"a", X}, {"b", Y}, {"f", XtoY}}},
      // A capture whose inner pattern fails binds nothing.
      {"(a: *) -> (b: X)", AtoB, std::nullopt},
      {"(T: *) -> (T: *)", A, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema + " against " + c.type->to_string());
    auto scope = Match::make();
    // A fresh empty root scope stands for the row, so every binding in the result is new.
    auto outcome = peer(*graph).check_type_matches(u(c.type), type_schema(c.schema).compiled, scope);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    // The outer value is set unless an error occurred, and the inner optional holds the extended
    // scope only when the type fits.
    ASSERT_EQ(outcome->has_value(), c.binds.has_value());
    if (!c.binds) continue;
    const auto& result = **outcome;
    std::map<std::string, MatchElement> expected;
    // Type captures bind MatchElement::type values keyed by the uid of the captured type.
    for (const auto& [name, type] : *c.binds) expected.emplace(name, MatchElement::type(u(type)));
    EXPECT_EQ(new_bindings(result, scope, names), expected);
    // One new scope per binding, below the given scope, which stays empty.
    EXPECT_TRUE(descends_from(result, scope));
    // One scope per binding: "(f: (a: *) -> (b: *))" against X -> Y adds three scopes, for a, b
    // and f. A schema without captures returns the given scope itself, at depth 0.
    EXPECT_EQ(chain_depth_below(result, scope), expected.size());
    for (const auto& name : names) EXPECT_FALSE(scope->contains(name));
  }
}

// A schema name that the row has already bound is compared with its binding, not with the type
// variable of the same name.
TEST_F(SchemaTest, TypeCheckNamesBoundOnTheRowDecide) {
  // A bound name stands for its binding, not for the variable of that name.
  auto scope = scope_with({{"A", MatchElement::type(u(B))}});
  // Here the row binds A to the type B, so the pattern "A" fits B and refuses A.
  auto pattern = type_schema("A").compiled;
  auto fits_b = peer(*graph).check_type_matches(u(B), pattern, scope);
  ASSERT_TRUE(fits_b.has_value());
  ASSERT_TRUE(fits_b->has_value());
  // When nothing new is bound, the very same scope pointer comes back rather than a fresh child.
  EXPECT_EQ(fits_b->value(), scope);
  auto fits_a = peer(*graph).check_type_matches(u(A), pattern, scope);
  ASSERT_TRUE(fits_a.has_value());
  EXPECT_FALSE(fits_a->has_value());
}

TEST_F(SchemaTest, TypeCheckFailures) {
  // Uid of a type that is never registered, used both on its own and as a missing side inside
  // arrows.
  const Uid missing = unknown_uid();
  // Arrows whose sides are not in the index.
  const Uid left_missing = TypeRepr{TypeRepr::Arrow{missing, u(A)}}.uid();
  // These arrow representations go straight into the index without going through registration, so
  // their sides stay unregistered and the walk fails only when it reaches the missing side.
  const Uid right_missing = TypeRepr{TypeRepr::Arrow{u(A), missing}}.uid();
  peer(*graph).type_index().insert(left_missing, TypeRepr{TypeRepr::Arrow{missing, u(A)}});
  peer(*graph).type_index().insert(right_missing, TypeRepr{TypeRepr::Arrow{u(A), missing}});
  // The context texts the walk adds at each step. Each case lists them oldest first, from the
  // innermost failure outward.
  const std::string k72 = "graph - check type matches [src\\graph\\matches\\type_schema:72]";
  const std::string k96 = "graph - check type matches [src\\graph\\matches\\type_schema:96]";
  const std::string k99 = "graph - check type matches [src\\graph\\matches\\type_schema:99]";
  const std::string k109 = "graph - check type matches [src\\graph\\matches\\type_schema:109]";
  const std::string k114 = "graph - check type matches [src\\graph\\matches\\type_schema:114]";

  struct Case {
    std::string name;
    std::string schema;
    Uid uid;
    std::shared_ptr<Match> scope;
    GraphError error;
    std::vector<std::string> contexts;
  };
  // A name bound to another element kind is an error, not a mismatch. Capturing a name the row
  // already binds, or capturing the same name twice in one schema, is also an error once both
  // parts are reached.
  const std::vector<Case> cases = {
      {"wildcard, unknown uid", "*", missing, Match::make(), errors::TypeNotFound{missing, "check type matches"}, {}},
      {"name bound to a node",
       "A",
       u(A),
       scope_with({{"A", MatchElement::node(u(A))}}),
       errors::ContextConflict{"A", "node", "type", "check type matches"},
       {k72}},
      {"name bound to a term, inside a capture on the right",
       "(T: *) -> (x: A)",
       u(AtoA),
       scope_with({{"A", MatchElement::term(u(A))}}),
       errors::ContextConflict{"A", "term", "type", "check type matches"},
       {k72, k109, k99}},
      {"capture repeated in one schema",
       "(T: *) -> (T: *)",
       u(AtoB),
       Match::make(),
       errors::VariableAlreadyExists{"T", kInsert},
       {k114, k99}},
      {"capture of a name the row binds",
       "(T: *)",
       u(A),
       scope_with({{"T", MatchElement::type(u(B))}}),
       errors::VariableAlreadyExists{"T", kInsert},
       {k114}},
      {"missing left side",
       "(x: * -> *)",
       left_missing,
       Match::make(),
       errors::TypeNotFound{missing, "check type matches"},
       {k96, k109}},
      {"missing right side",
       "* -> *",
       right_missing,
       Match::make(),
       errors::TypeNotFound{missing, "check type matches"},
       {k99}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must fail with an error; a mere refusal to fit does not count.
    auto outcome = peer(*graph).check_type_matches(c.uid, type_schema(c.schema).compiled, c.scope);
    ASSERT_FALSE(outcome.has_value());
    expect_report(outcome.error(), c.error, c.contexts);
  }
}

// ---- check_term_matches ----------------------------------------------------

TEST_F(SchemaTest, TermChecksFitBindAndRefuse) {
  // The names new_bindings inspects. Constant captures such as a and b are not listed, so those
  // bindings are left out of the comparison.
  const std::vector<std::string> names = {"x", "f", "h", "p", "q"};
  struct Case {
    std::string schema;
    Term term;
    std::shared_ptr<Match> scope;
    std::optional<std::map<std::string, MatchElement>> binds;  // none: no fit
    // Expected count of scopes added below the given scope. It stays 0 for cases with no fit,
    // which skip the check.
    std::size_t new_scopes = 0;
  };
  using Binds = std::map<std::string, MatchElement>;
  // Shorthands for the element kinds the checks bind: terms are keyed by their type's uid,
  // captured types by their own uid.
  const auto t = [&](const Term& term) { return MatchElement::term(u(term)); };
  const auto ty = [&](const TypePtr& type) { return MatchElement::type(u(type)); };
  // Worked counts: "f x" on fa binds f and x in two scopes. "@K((p: *), (q: Y))" adds one scope
  // per argument capture plus one for the constant itself, three in all. "@K(X, Y, W)" fits
  // because the argument beyond K's captures is ignored.
  const std::vector<Case> cases = {
      {"*", a, Match::make(), Binds{}, 0},
      {"*", fa, Match::make(), Binds{}, 0},
      {"x", a, Match::make(), Binds{{"x", t(a)}}, 1},
      {"x", fa, scope_with({{"x", t(fa)}}), Binds{}, 0},
      {"x", a, scope_with({{"x", t(fa)}}), std::nullopt},
      {"f x", fa, Match::make(), Binds{{"f", t(f)}, {"x", t(a)}}, 2},
      {"f x", a, Match::make(), std::nullopt},
      {"h x", gfa, Match::make(), Binds{{"h", t(g)}, {"x", t(fa)}}, 2},
      {"h x", gfa, scope_with({{"x", t(a)}}), std::nullopt},
      // Constants: a fit always adds one (possibly empty) scope.
      {"@K()", k, Match::make(), Binds{}, 1},
      {"@K()", l, Match::make(), std::nullopt},
      {"@K()", fa, Match::make(), std::nullopt},
      {"@K(X)", k, Match::make(), Binds{}, 1},
      {"@K(Z)", k, Match::make(), std::nullopt},
      {"@K(X, Y, W)", k, Match::make(), Binds{}, 1},
      {"@K((p: *), (q: Y))", k, Match::make(), Binds{{"p", ty(X)}, {"q", ty(Y)}}, 3},
      // The constant's own schema never sees the row: a row binding of a
      // does not change what K's capture a means.
      {"@K(X)", k, scope_with({{"a", ty(A)}}), Binds{}, 1},
      // L's schema has no captures: its arguments are all surplus.
      {"@L(Nope)", l, Match::make(), Binds{}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema + " against " + c.term.to_string());
    // The bindings visible before the check are kept so the comparison after it can show that the
    // given scope gained nothing, including when the row already binds x.
    const auto bound_before = new_bindings(c.scope, nullptr, names);
    // Term schemas are checked against the term whose uid is its type's uid.
    auto outcome = peer(*graph).check_term_matches(u(c.term), term_schema(c.schema).compiled, c.scope);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    ASSERT_EQ(outcome->has_value(), c.binds.has_value());
    if (!c.binds) continue;
    const auto& result = **outcome;
    EXPECT_EQ(new_bindings(result, c.scope, names), *c.binds);
    EXPECT_TRUE(descends_from(result, c.scope));
    // The expected depth counts scopes, not bindings. A constant adds its scope even when it binds
    // nothing, as "@K()" shows.
    EXPECT_EQ(chain_depth_below(result, c.scope), c.new_scopes);
    // The given scope gained nothing.
    EXPECT_EQ(new_bindings(c.scope, nullptr, names), bound_before);
  }
}

// A successful check leaves the given scope unchanged and returns a separate chain that later
// patterns on the same row can read.
TEST_F(SchemaTest, TermCheckLeavesTheGivenScopeUntouched) {
  auto scope = Match::make();
  // After this fit the result binds f to f and x to a below the empty root.
  auto outcome = peer(*graph).check_term_matches(u(fa), term_schema("f x").compiled, scope);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value());
  EXPECT_FALSE(scope->contains("f"));
  EXPECT_FALSE(scope->contains("x"));
  // A second pattern with x on the same row fits only that term.
  auto row = **outcome;
  // Reusing the returned row makes x a bound name, so "x" now only compares: a fits without any
  // new scope, while gfa is refused.
  auto again = peer(*graph).check_term_matches(u(a), term_schema("x").compiled, row);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(again->value(), row);
  auto other = peer(*graph).check_term_matches(u(gfa), term_schema("x").compiled, row);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
}

TEST_F(SchemaTest, TermCheckFailures) {
  // Uid of a term that is absent from the term index; the inserted applications below point at it.
  const Uid missing = unknown_uid();
  // Applications whose parts have no term, and a term K whose type is not
  // in the type index.
  const Uid no_argument = uid_of(var("NoArgument"));
  // The uids of fresh type variables serve as term keys. Because K is stored under typeless_k and
  // that uid has no type entry, the type lookup for the term fails.
  const Uid no_function = uid_of(var("NoFunction"));
  const Uid typeless_k = uid_of(var("Typeless"));
  // Application representations are inserted directly, so their function or argument uids resolve
  // to no term.
  peer(*graph).term_index().insert(no_argument, TermRepr{TermRepr::Application{u(f), missing}});
  peer(*graph).term_index().insert(no_function, TermRepr{TermRepr::Application{missing, u(a)}});
  peer(*graph).term_index().insert(typeless_k, TermRepr{TermRepr::Basic{"K"}});
  // Some texts here have no leading "graph - " part. They appear inside the error's own location
  // field or in contexts added by another step.
  const std::string k73 = "graph - check term matches [src\\graph\\matches\\term_schema:73]";
  const std::string k93 = "graph - match term pattern [src\\graph\\matches\\term_schema:93]";
  const std::string k96 = "graph - match term pattern [src\\graph\\matches\\term_schema:96]";
  const std::string k109 = "check term matches [src\\graph\\matches\\term_schema:109]";
  const std::string k127 = "check term matches [src\\graph\\matches\\term_schema:127]";
  const std::string k142 = "check term matches [src\\graph\\matches\\term_schema:142]";
  const std::string t114 = "graph - check type matches [src\\graph\\matches\\type_schema:114]";

  struct Case {
    std::string name;
    std::string schema;
    Uid uid;
    std::shared_ptr<Match> scope;
    GraphError error;
    std::vector<std::string> contexts;
  };
  // Even the wildcard needs the term to exist. An argument capture sees the row, unlike the
  // constant's own schema, so "@K((a: *))" with a already bound is an error, whereas "@K(X)" on
  // such a row still fits.
  const std::vector<Case> cases = {
      {"wildcard, type without a term",
       "*",
       u(AtoA),
       Match::make(),
       errors::TermNotFound{u(AtoA), "check term matches"},
       {}},
      {"variable bound to a node",
       "x",
       u(a),
       scope_with({{"x", MatchElement::node(u(A))}}),
       errors::ContextConflict{"x", "node", "term", "check term matches"},
       {k73}},
      {"variable bound to a type, as argument",
       "h x",
       u(fa),
       scope_with({{"x", MatchElement::type(u(A))}}),
       errors::ContextConflict{"x", "type", "term", "check term matches"},
       {k73, k96}},
      {"missing argument term",
       "h x",
       no_argument,
       Match::make(),
       errors::TermNotFound{missing, "check term matches"},
       {k96}},
      {"missing function term",
       "h x",
       no_function,
       Match::make(),
       errors::TermNotFound{missing, "check term matches"},
       {k93}},
      {"unknown constant, application term",
       "@Nope()",
       u(fa),
       Match::make(),
       errors::ConstantNotFound{"Nope", k109},
       {}},
      {"unknown constant inside an application",
       "h @Nope()",
       u(fa),
       Match::make(),
       errors::ConstantNotFound{"Nope", k109},
       {k96}},
      {"term without a type",
       "@K()",
       typeless_k,
       Match::make(),
       errors::TypeNotFound{typeless_k, "check type matches"},
       {k127}},
      {"argument capture of a name the row binds",
       "@K((a: *))",
       u(k),
       scope_with({{"a", MatchElement::type(u(A))}}),
       errors::VariableAlreadyExists{"a", kInsert},
       {t114, k142}},
  };
  // Every case must end in an error, and both the kind and the full context list are compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = peer(*graph).check_term_matches(c.uid, term_schema(c.schema).compiled, c.scope);
    ASSERT_FALSE(outcome.has_value());
    expect_report(outcome.error(), c.error, c.contexts);
  }
}

// ---- scans -----------------------------------------------------------------

std::shared_ptr<MatchRows> rows_of(const std::vector<std::shared_ptr<Match>>& scopes) {
  // Input rows start at id 100 so the tests can show that output ids are renumbered from 0 and not
  // copied from the input.
  auto rows = std::make_shared<MatchRows>();
  std::uint64_t id = 100;  // input ids play no part
  // Each input row carries an empty Uid as prev_uid. Scans replace it with the uid of the entry
  // that fitted.
  for (const auto& scope : scopes) rows->insert(id++, MatchRow{Uid{}, scope});
  return rows;
}

// Holds an output row together with its id, because MatchRows is only walked through for_each
// here.
struct ScanRow {
  std::uint64_t id;
  MatchRow row;
};
std::vector<ScanRow> collect(const MatchRows& rows) {
  std::vector<ScanRow> out;
  // Copies every row out in the order for_each visits them. The tests compare sets, so no order is
  // assumed.
  rows.for_each([&](const std::uint64_t& id, const MatchRow& row) { out.push_back({id, row}); });
  return out;
}

// A graph with no constants and exactly three types P, Q and R, each with one basic term tP, tQ,
// tR of that type.
class SmallStoreTest : public ::testing::Test {
 protected:
  SmallStoreTest() {
    // Each pass registers one type and one term of that type, so types[i] and terms[i] refer to
    // the same name.
    for (const std::string name : {"P", "Q", "R"}) {
      types.push_back(peer(graph).register_type(*var(name)));
      terms.push_back(peer(graph).register_term(basic("t" + name, var(name))));
    }
  }
  Graph graph;
  std::vector<Uid> types;
  std::vector<Uid> terms;
};

TEST_F(SmallStoreTest, TypeScanGivesOneRowPerInputRowAndFittingType) {
  auto first = Match::make();
  auto second = Match::make();
  // Two empty input scopes against three types that all fit "(t: *)" give 2 × 3 = 6 output rows.
  auto scanned = peer(graph).match_type_schema(type_schema("(t: *)"), *rows_of({first, second}));
  ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
  const auto rows = collect(**scanned);
  ASSERT_EQ(rows.size(), 6U);
  std::set<std::uint64_t> ids;
  std::map<std::pair<const Match*, Uid>, int> pairs;
  for (const auto& [id, row] : rows) {
    ids.insert(id);
    // Each row's scope is a new child of its input row's scope binding t to
    // the row's type.
    ASSERT_NE(row.match->parent(), nullptr);
    // The output row's prev_uid is the type that fitted, and t is bound to exactly that type.
    EXPECT_EQ(row.match->get("t"), MatchElement::type(row.prev_uid));
    ++pairs[{row.match->parent().get(), row.prev_uid}];
  }
  // Output ids run densely from 0 in the output table, no matter what the input ids were.
  EXPECT_EQ(ids, (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  for (const auto* scope : {first.get(), second.get()}) {
    // Each pair of input scope and type appears exactly once, so no fit is dropped or duplicated.
    for (const auto& type : types) EXPECT_EQ((pairs[{scope, type}]), 1);
  }
  // The input scope itself is never extended; bindings live only in the new child scopes.
  EXPECT_FALSE(first->contains("t"));
}

TEST_F(SmallStoreTest, TermScanBindsEachTermOnce) {
  auto scanned = peer(graph).match_term_schema(term_schema("x"), *rows_of({Match::make(), Match::make()}));
  ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
  const auto rows = collect(**scanned);
  // Three terms for each of two rows gives six rows, and each term shows up twice in prev_uid.
  ASSERT_EQ(rows.size(), 6U);
  std::set<std::uint64_t> ids;
  std::multiset<Uid> prev;
  for (const auto& [id, row] : rows) {
    ids.insert(id);
    prev.insert(row.prev_uid);
    EXPECT_EQ(row.match->get("x"), MatchElement::term(row.prev_uid));
  }
  EXPECT_EQ(ids, (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  // Counting each term twice, once per input row, shows that every row was scanned against every
  // term.
  for (const auto& term : terms) EXPECT_EQ(prev.count(term), 2U);
}

TEST_F(SmallStoreTest, ScansOfNoRowsAreEmpty) {
  MatchRows none;
  // Even a schema that would fail on every entry is not tried.
  auto scope_free = type_schema("A");
  // "A" is not registered in this store and "@Nope()" names no constant. With no rows, neither
  // scan reports anything, so no entry is ever tried.
  auto types_scanned = peer(graph).match_type_schema(scope_free, none);
  ASSERT_TRUE(types_scanned.has_value());
  EXPECT_TRUE((*types_scanned)->empty());
  auto terms_scanned = peer(graph).match_term_schema(term_schema("@Nope()"), none);
  ASSERT_TRUE(terms_scanned.has_value());
  EXPECT_TRUE((*terms_scanned)->empty());
}

TEST_F(SmallStoreTest, ScanOnlyKeepsFits) {
  // One row against three types, of which only Q fits, so the single output row has id 0 and
  // prev_uid Q.
  auto scanned = peer(graph).match_type_schema(type_schema("Q"), *rows_of({Match::make()}));
  ASSERT_TRUE(scanned.has_value());
  const auto rows = collect(**scanned);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].id, 0U);
  EXPECT_EQ(rows[0].row.prev_uid, types[1]);
}

TEST_F(SmallStoreTest, ScanFailuresCarryTheScanContexts) {
  auto bound_to_node = Match::make();
  ASSERT_TRUE(bound_to_node->insert("A", MatchElement::node(types[0])).has_value());
  ASSERT_TRUE(bound_to_node->insert("x", MatchElement::node(types[0])).has_value());
  // Only the middle row binds A and x to nodes. The first row finds no fitting A without any
  // error, and the conflict on the middle row ends the whole scan.
  auto rows = rows_of({Match::make(), bound_to_node, Match::make()});

  // The report carries the check's context and then the pattern and schema scan contexts, oldest
  // first.
  auto types_scanned = peer(graph).match_type_schema(type_schema("A"), *rows);
  ASSERT_FALSE(types_scanned.has_value());
  expect_report(types_scanned.error(), errors::ContextConflict{"A", "node", "type", "check type matches"},
                {"graph - check type matches [src\\graph\\matches\\type_schema:72]",
                 "graph - match type pattern [src\\graph\\matches\\type_schema:48]",
                 "graph - match type pattern [src\\graph\\matches\\type_schema:55]",
                 "graph - match type schema [src\\graph\\matches\\type_schema:22]"});

  auto terms_scanned = peer(graph).match_term_schema(term_schema("x"), *rows);
  ASSERT_FALSE(terms_scanned.has_value());
  expect_report(terms_scanned.error(), errors::ContextConflict{"x", "node", "term", "check term matches"},
                {"graph - check term matches [src\\graph\\matches\\term_schema:73]",
                 "graph - match term pattern [src\\graph\\matches\\term_schema:49]",
                 "graph - match term pattern [src\\graph\\matches\\term_schema:56]",
                 "graph - match term schema [src\\graph\\matches\\term_schema:23]"});

  // An unknown constant fails without the check-term context. Its location text sits inside the
  // ConstantNotFound error itself.
  auto unknown = peer(graph).match_term_schema(term_schema("@Nope()"), *rows_of({Match::make()}));
  ASSERT_FALSE(unknown.has_value());
  expect_report(unknown.error(),
                errors::ConstantNotFound{"Nope", "check term matches [src\\graph\\matches\\term_schema:109]"},
                {"graph - match term pattern [src\\graph\\matches\\term_schema:49]",
                 "graph - match term pattern [src\\graph\\matches\\term_schema:56]",
                 "graph - match term schema [src\\graph\\matches\\term_schema:23]"});
}

// Many rows over a larger index, against a single-threaded count: row ids are
// unique and every (row, type) pair that fits appears exactly once.
TEST(SchemaScan, ManyRowsAgainstAModel) {
  // 24 variables, each with arrows to V0, V1 and itself. For V0 and V1 the self arrow repeats one
  // of the first two, so the index stores 70 distinct arrows.
  Graph graph;
  std::vector<Uid> arrows;
  std::vector<TypePtr> variables;
  for (int i = 0; i < 24; ++i) variables.push_back(var("V" + std::to_string(i)));
  for (const auto& left : variables) {
    for (const auto& right : {variables[0], variables[1], left}) {
      arrows.push_back(peer(graph).register_type(*arr(left, right)));
    }
  }
  std::vector<std::shared_ptr<Match>> scopes;
  // 150 empty input scopes. Each one is scanned against every stored arrow.
  for (int i = 0; i < 150; ++i) scopes.push_back(Match::make());
  auto scanned = peer(graph).match_type_schema(type_schema("(T: *) -> T"), *rows_of(scopes));
  ASSERT_TRUE(scanned.has_value());
  const auto rows = collect(**scanned);
  // Fitting types: Vi -> Vi, one per variable (V0 -> V0 and V1 -> V1 are
  // registered more than once but stored once).
  const std::size_t fitting = variables.size();
  // Only the 24 self arrows Vi -> Vi fit "(T: *) -> T", so 150 × 24 = 3600 rows are expected.
  ASSERT_EQ(rows.size(), scopes.size() * fitting);
  std::set<std::uint64_t> ids;
  std::set<std::pair<const Match*, Uid>> pairs;
  for (const auto& [id, row] : rows) {
    ids.insert(id);
    pairs.insert({row.match->parent().get(), row.prev_uid});
  }
  EXPECT_EQ(ids.size(), rows.size());
  // Distinct ids whose largest value is one less than the count must be exactly 0 to 3599, so the
  // ids are dense.
  EXPECT_EQ(*ids.rbegin(), rows.size() - 1);
  // Unique pairs of parent scope and type show that each fit appears once.
  EXPECT_EQ(pairs.size(), rows.size());
}

// ---- type_schema_to_type / term_schema_to_term ------------------------------

TEST_F(SchemaTest, TypeSchemaToTypeResults) {
  struct Case {
    std::string schema;
    std::shared_ptr<Match> match;
    std::string type;
  };
  // Results are compared as printed: arrows gain parentheses and surrounding spaces vanish. A
  // bound name is replaced by its type, and a null match is accepted as having no bindings.
  const std::vector<Case> cases = {
      {"A", Match::make(), "A"},
      {"  (a -> b) -> c  ", Match::make(), "((a -> b) -> c)"},
      {"A -> B", scope_with({{"A", MatchElement::type(u(XtoY))}}), "((X -> Y) -> B)"},
      // A capture is the name it binds; its inner pattern is not read.
      {"(x: A -> B)", Match::make(), "x"},
      {"(x: *) -> x", scope_with({{"x", MatchElement::type(u(C))}}), "(C -> C)"},
      {"A", nullptr, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    // The schema is rebuilt as a type. Names the match binds to types are replaced, and the other
    // names become type variables.
    auto type = peer(*graph).type_schema_to_type(type_schema(c.schema), c.match);
    ASSERT_TRUE(type.has_value()) << type.error().to_string();
    EXPECT_EQ((*type)->to_string(), c.type);
  }
}

// The texts are the contexts added by the top-level conversion and by each level of the recursive
// walk.
TEST_F(SchemaTest, TypeSchemaToTypeFailures) {
  const std::string k468 = "graph - type schema to type [src\\graph\\base:468]";
  const std::string k485 = "graph - pattern to type recursive [src\\graph\\base:485]";
  const std::string k488 = "graph - pattern to type recursive [src\\graph\\base:488]";
  const std::string k499 = "graph - pattern to type recursive [src\\graph\\base:499]";
  const std::string k505 = "graph - pattern to type recursive [src\\graph\\base:505]";
  const std::string k513 = "graph - pattern to type recursive [src\\graph\\base:513]";
  const std::string k519 = "graph - pattern to type recursive [src\\graph\\base:519]";
  // Uid never registered; binding a name to it makes the type lookup fail during conversion.
  const Uid missing = unknown_uid();
  // Trees that the parser would refuse: names that break the naming rule.
  const TypeSchema bad_variable{"1x -> A",
                                TypePattern(TypePattern::Arrow{make_type_pattern(TypePattern::Variable{"1x"}),
                                                               make_type_pattern(TypePattern::Variable{"A"})})};
  // This capture is built directly rather than parsed, because its name "1x" fails the naming rule
  // that the conversion enforces through Variable::make.
  const TypeSchema bad_capture{"(1x: A)",
                               TypePattern(TypePattern::Capture{"1x", make_type_pattern(TypePattern::Variable{"A"})})};
  // Variable::make's own report, which the walk passes on with its texts.
  const ErrorReport refused = Variable::make("1x").error();
  // Expected contexts are Variable::make's own contexts followed by the walk's, because the
  // conversion passes that report on and adds its own texts on top.
  const auto after_refusal = [&](std::vector<std::string> ours) {
    std::vector<std::string> all = refused.contexts();
    all.insert(all.end(), ours.begin(), ours.end());
    return all;
  };

  struct Case {
    std::string name;
    TypeSchema schema;
    std::shared_ptr<Match> match;
    GraphError error;
    std::vector<std::string> contexts;
  };
  // A wildcard cannot become a type. The error keeps the whole schema text, spaces included, and a
  // wildcard nested on the left adds the left-side context once per level.
  const std::vector<Case> cases = {
      {"wildcard, text kept as given",
       type_schema("  *  "),
       Match::make(),
       errors::InvalidPattern{"  *  ", "Cannot convert wildcard to type"},
       {k468}},
      {"wildcard on the right",
       type_schema("A -> *"),
       Match::make(),
       errors::InvalidPattern{"A -> *", "Cannot convert wildcard to type"},
       {k488, k468}},
      {"wildcard on the left",
       type_schema("(* -> A) -> B"),
       Match::make(),
       errors::InvalidPattern{"(* -> A) -> B", "Cannot convert wildcard to type"},
       {k485, k485, k468}},
      {"name bound to a node",
       type_schema("A -> B"),
       scope_with({{"A", MatchElement::node(u(A))}}),
       errors::ContextConflict{"A", "node", "type", "pattern to type recursive"},
       {k499, k485, k468}},
      {"capture bound to a term",
       type_schema("(x: *)"),
       scope_with({{"x", MatchElement::term(u(a))}}),
       errors::ContextConflict{"x", "term", "type", "pattern to type recursive"},
       {k513, k468}},
      {"name bound to a type the store lacks",
       type_schema("A"),
       scope_with({{"A", MatchElement::type(missing)}}),
       errors::TypeNotFound{missing, "type from uid"},
       {k468}},
      {"variable name refused", bad_variable, Match::make(), refused.current_error(),
       after_refusal({k505, k485, k468})},
      {"capture name refused", bad_capture, Match::make(), refused.current_error(), after_refusal({k519, k468})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must fail, with the kind, text and context chain checked exactly.
    auto type = peer(*graph).type_schema_to_type(c.schema, c.match);
    ASSERT_FALSE(type.has_value());
    expect_report(type.error(), c.error, c.contexts);
  }
}

// Checks each term and its type as printed. A constant's type comes from instantiating its schema
// with the type arguments, in order of its captures.
TEST_F(SchemaTest, TermSchemaToTermResults) {
  struct Case {
    std::string schema;
    std::shared_ptr<Match> match;
    std::string term;
    std::string type;
  };
  const auto t = [&](const Term& term) { return MatchElement::term(u(term)); };
  // Worked example: two has schema (a: *) -> (b: *), so "@two(P, Q -> R)" sets a to P and b to Q
  // -> R, giving P -> (Q -> R).
  const std::vector<Case> cases = {
      {"x", scope_with({{"x", t(fa)}}), "(f a)", "B"},
      {"h x", scope_with({{"h", t(g)}, {"x", t(fa)}}), "(g (f a))", "C"},
      {"@id(Nat)", Match::make(), "id", "(Nat -> Nat)"},
      // Type arguments read the caller's bindings.
      {"@id(T)", scope_with({{"T", MatchElement::type(u(XtoY))}}), "id", "((X -> Y) -> (X -> Y))"},
      {"@two(P, Q -> R)", Match::make(), "two", "(P -> (Q -> R))"},
      // Names of the constant's schema that are no parameters stay variables.
      {"@L()", Match::make(), "L", "(Y -> X)"},
      // Constant names pass no name rule here.
      {"@bad-name()", Match::make(), "bad-name", "Nat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto term = peer(*graph).term_schema_to_term(term_schema(c.schema), c.match);
    ASSERT_TRUE(term.has_value()) << term.error().to_string();
    EXPECT_EQ(term->to_string(), c.term);
    EXPECT_EQ(term->type()->to_string(), c.type);
  }
  // The type arguments' types were registered.
  EXPECT_TRUE(peer(*graph).type_index().contains(uid_of(var("Nat"))));
  EXPECT_TRUE(peer(*graph).type_index().contains(uid_of(arr(var("Q"), var("R")))));

  // An application of a bound function to a constant, type-checked.
  peer(*graph).register_term(basic("h", arr(AtoA, B)));
  auto applied = peer(*graph).term_schema_to_term(term_schema("h @id(A)"),
                                                  scope_with({{"h", MatchElement::term(u(arr(AtoA, B)))}}));
  ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
  EXPECT_EQ(applied->to_string(), "(h id)");
  EXPECT_EQ(applied->type()->to_string(), "B");
}

// The texts are the contexts from term conversion, the constant lookup and the nested type
// conversion, in the order they are expected to stack.
TEST_F(SchemaTest, TermSchemaToTermFailures) {
  const std::string k590 = "graph - term schema to term [src\\graph\\base:590]";
  const std::string k607 = "graph - pattern to term recursive [src\\graph\\base:607]";
  const std::string k610 = "graph - pattern to term recursive [src\\graph\\base:610]";
  const std::string k621 = "graph - pattern to term recursive [src\\graph\\base:621]";
  const std::string k646 = "pattern to term recursive [src\\graph\\base:646]";
  const std::string k711 = "get constant type [src\\graph\\base:711]";
  const std::string k716 = "get constant type [src\\graph\\base:716]";
  const std::string k720 = "get constant type [src\\graph\\base:720]";
  const std::string t468 = "graph - type schema to type [src\\graph\\base:468]";
  const std::string t485 = "graph - pattern to type recursive [src\\graph\\base:485]";
  const auto t = [&](const Term& term) { return MatchElement::term(u(term)); };
  // The expected error is whatever Application::make reports for f : A -> B applied to g : B -> C.
  // The Infallible branch only stands in if that application were accepted.
  const auto mismatch = [&] {
    auto applied = Application::make(f, g);
    return applied ? GraphError(errors::Infallible{}) : applied.error().current_error();
  }();

  struct Case {
    std::string name;
    std::string schema;
    std::shared_ptr<Match> match;
    GraphError error;
    std::vector<std::string> contexts;
  };
  // The argument count is compared against the constant's captures before any conversion, so
  // "@two(*)" reports the count rather than the wildcard. Wildcard errors carry the whole term
  // schema text instead of the inner pattern's text.
  const std::vector<Case> cases = {
      {"unbound variable", "x", Match::make(), errors::VariableNotFound{"x", "pattern to term recursive"}, {k590}},
      {"unbound argument",
       "f x",
       scope_with({{"f", t(f)}}),
       errors::VariableNotFound{"x", "pattern to term recursive"},
       {k610, k590}},
      {"wildcard argument, renamed",
       "f *",
       scope_with({{"f", t(f)}}),
       errors::InvalidPattern{"f *", "Cannot convert wildcard to term"},
       {k610, k590}},
      {"wildcard function",
       "* x",
       Match::make(),
       errors::InvalidPattern{"* x", "Cannot convert wildcard to term"},
       {k607, k590}},
      {"variable bound to a node",
       "x",
       scope_with({{"x", MatchElement::node(u(A))}}),
       errors::ContextConflict{"x", "node", "term", "pattern to term recursive"},
       {k621, k590}},
      {"ill-typed application", "f c", scope_with({{"f", t(f)}, {"c", t(g)}}), mismatch, {k590}},
      {"too few type arguments",
       "@two(A)",
       Match::make(),
       errors::InvalidNumberOfArguments{2, 1, "get constant type [src\\graph\\base:699]"},
       {k646, k590}},
      {"too many type arguments",
       "@L(A)",
       Match::make(),
       errors::InvalidNumberOfArguments{0, 1, "get constant type [src\\graph\\base:699]"},
       {k646, k590}},
      // The count is compared before any argument is converted.
      {"count before conversion",
       "@two(*)",
       Match::make(),
       errors::InvalidNumberOfArguments{2, 1, "get constant type [src\\graph\\base:699]"},
       {k646, k590}},
      {"unknown constant",
       "@c()",
       Match::make(),
       errors::ConstantNotFound{"c", "pattern to term recursive [src\\graph\\base:638]"},
       {k646, k590}},
      {"repeated parameter",
       "@dup(A, B)",
       Match::make(),
       errors::VariableAlreadyExists{"a", kInsert},
       {k716, k646, k590}},
      {"wildcard type argument, renamed twice",
       "@id(*)",
       Match::make(),
       errors::InvalidPattern{"@id(*)", "Cannot convert wildcard to type"},
       {t468, k711, k646, k590}},
      {"wildcard in the constant's schema",
       "@w(A)",
       Match::make(),
       errors::InvalidPattern{"@w(A)", "Cannot convert wildcard to type"},
       {t485, t468, k720, k646, k590}},
      {"type argument bound to a term",
       "@id(T)",
       scope_with({{"T", t(a)}}),
       errors::ContextConflict{"T", "term", "type", "pattern to type recursive"},
       {"graph - pattern to type recursive [src\\graph\\base:499]", t468, k711, k646, k590}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each schema must fail, and the error kind, text and full context chain are all compared.
    auto term = peer(*graph).term_schema_to_term(term_schema(c.schema), c.match);
    ASSERT_FALSE(term.has_value());
    expect_report(term.error(), c.error, c.contexts);
  }
}

// The type arguments are registered before dup's repeated capture fails, and they stay in the
// index after the failure.
TEST_F(SchemaTest, FailedConstantPatternKeepsRegisteredArguments) {
  const Uid p = uid_of(var("Pdup"));
  const Uid q = uid_of(var("Qdup"));
  auto term = peer(*graph).term_schema_to_term(term_schema("@dup(Pdup, Qdup)"), Match::make());
  ASSERT_FALSE(term.has_value());
  EXPECT_TRUE(peer(*graph).type_index().contains(p));
  EXPECT_TRUE(peer(*graph).type_index().contains(q));
}

TEST_F(SchemaTest, GetConstantTypeDirectly) {
  // K's schema (a: *) -> (b: *) with the arguments A and B -> C gives a basic term K of type A ->
  // (B -> C).
  auto term = peer(*graph).get_constant_type("K", {type_schema("A"), type_schema("B -> C")}, Match::make());
  ASSERT_TRUE(term.has_value()) << term.error().to_string();
  ASSERT_TRUE(term->is_basic());
  EXPECT_EQ(term->as_basic()->name, "K");
  EXPECT_EQ(term->type()->to_string(), "(A -> (B -> C))");

  // An unknown constant fails before the match is read, so a null match is accepted, and the
  // report has no contexts.
  auto missing = peer(*graph).get_constant_type("Z", {}, nullptr);
  ASSERT_FALSE(missing.has_value());
  expect_report(missing.error(), errors::ConstantNotFound{"Z", "pattern to term recursive [src\\graph\\base:638]"}, {});
}

// ---- infer_term --------------------------------------------------------------

TEST(InferTerm, WithoutConstantsNothingIsLookedAt) {
  // A graph without constants returns no term and no error even for an unregistered uid, so the
  // type is never looked up.
  Graph graph;
  auto inferred = peer(graph).infer_term(unknown_uid());
  ASSERT_TRUE(inferred.has_value());
  EXPECT_FALSE(inferred->has_value());
}

TEST(InferTerm, OneConstant) {
  // c's schema (a: *) -> (b: *) fits any arrow, so c can be inferred at A -> B but not at the
  // plain variable A.
  Graph graph({constant("c", "(a: *) -> (b: *)")});
  const Uid arrow = peer(graph).register_type(*arr(var("A"), var("B")));
  const Uid plain = peer(graph).register_type(*var("A"));

  auto inferred = peer(graph).infer_term(arrow);
  ASSERT_TRUE(inferred.has_value());
  ASSERT_TRUE(inferred->has_value());
  EXPECT_EQ((*inferred)->to_string(), "c");
  EXPECT_EQ((*inferred)->type()->to_string(), "(A -> B)");

  auto none = peer(graph).infer_term(plain);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const Uid missing = unknown_uid();
  // With one constant present, an unregistered uid is looked up and fails with TypeNotFound.
  auto unknown = peer(graph).infer_term(missing);
  ASSERT_FALSE(unknown.has_value());
  expect_report(unknown.error(), errors::TypeNotFound{missing, "check type matches"},
                {"graph - infer term [src\\graph\\base:956]"});
}

TEST(InferTerm, TwoConstants) {
  // Both fit everything: either may supply the term.
  Graph both({constant("p", "(x: *)"), constant("q", "(y: *)")});
  // Both constants capture any type, so either one may be returned. The check accepts p and q
  // alike.
  const Uid a = peer(both).register_type(*var("A"));
  auto either = peer(both).infer_term(a);
  ASSERT_TRUE(either.has_value());
  ASSERT_TRUE(either->has_value());
  EXPECT_TRUE((*either)->to_string() == "p" || (*either)->to_string() == "q");

  // Only one fits: it supplies the term whatever the walk's order.
  Graph one({constant("zero", "Nat"), constant("succ", "Nat -> Nat")});
  // zero fits only Nat and succ only Nat -> Nat, so each type gets a single answer, and Other gets
  // none.
  const Uid nat = peer(one).register_type(*var("Nat"));
  const Uid step = peer(one).register_type(*arr(var("Nat"), var("Nat")));
  const Uid other = peer(one).register_type(*var("Other"));
  auto zero = peer(one).infer_term(nat);
  ASSERT_TRUE(zero.has_value() && zero->has_value());
  EXPECT_EQ((*zero)->to_string(), "zero");
  auto succ = peer(one).infer_term(step);
  ASSERT_TRUE(succ.has_value() && succ->has_value());
  EXPECT_EQ((*succ)->to_string(), "succ");
  EXPECT_EQ((*succ)->type()->to_string(), "(Nat -> Nat)");
  auto none = peer(one).infer_term(other);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(InferTerm, ConstantNamesAndStoredTypesAreChecked) {
  // bad-name fits Nat, but building the inferred term runs the identifier rule on its name and
  // fails with InvalidIdentifier.
  Graph graph({constant("bad-name", "Nat")});
  const Uid nat = peer(graph).register_type(*var("Nat"));
  auto refused = peer(graph).infer_term(nat);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().current_error().is<errors::InvalidIdentifier>());
  ASSERT_FALSE(refused.error().contexts().empty());
  EXPECT_EQ(refused.error().contexts().back(), "graph - infer term [src\\graph\\base:964]");

  // A stored type whose name the rules refuse cannot be rebuilt.
  Graph any({constant("c", "*")});
  // A variable named 1bad is stored directly in the index. Because c's schema "*" fits it,
  // infer_term must rebuild the stored type, and the rebuild fails the naming rule.
  const TypeRepr refused_name{TypeRepr::Variable{"1bad"}};
  peer(any).type_index().insert(refused_name.uid(), refused_name);
  auto unbuilt = peer(any).infer_term(refused_name.uid());
  ASSERT_FALSE(unbuilt.has_value());
  EXPECT_TRUE(unbuilt.error().current_error().is<errors::InvalidIdentifier>());
  ASSERT_FALSE(unbuilt.error().contexts().empty());
  // The last context shows that the failure came from rebuilding the stored type, a different step
  // from the constant-name case above.
  EXPECT_EQ(unbuilt.error().contexts().back(), "graph - infer term [src\\graph\\base:961]");
}

}  // namespace
}  // namespace quorvex
