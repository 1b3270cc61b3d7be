#pragma once
// Term schemas: the pattern language's text for a term (a wildcard, a term
// variable, an application, or a graph constant at given types) and its
// compiled tree TermPattern.
//
// Trees are immutable once built and share their subtrees; copies are cheap
// and may be read from any number of threads. The parser bounds a tree's depth
// (type arguments included) by kMaxNestingDepth.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvex/errors.hpp"
#include "quorvex/patterns/type_schema.hpp"

namespace quorvex {

class TermPattern;
// A subtree; never null in a tree built by the parser.
using TermPatternPtr = std::shared_ptr<const TermPattern>;

class TermPattern {
 public:
  // '*': any term.
  struct Wildcard {};
  // A bare name (it passed validate_name).
  struct Variable {
    std::string name;
  };
  // `function` applied to `argument`, written "f x".
  struct Application {
    TermPatternPtr function;
    TermPatternPtr argument;
  };
  // @name(T1, ..., Tn): a constant of the graph at the given types. The name
  // is trimmed but not validated; the list may be empty.
  struct Constant {
    std::string name;
    std::vector<TypeSchema> type_arguments;
  };
  using Value = std::variant<Wildcard, Variable, Application, Constant>;

  TermPattern(Wildcard value) : value_(value) {}                // NOLINT: each alternative is a pattern
  TermPattern(Variable value) : value_(std::move(value)) {}     // NOLINT
  TermPattern(Application value) : value_(std::move(value)) {}  // NOLINT
  TermPattern(Constant value) : value_(std::move(value)) {}     // NOLINT

  const Value& value() const noexcept { return value_; }
  const Wildcard* as_wildcard() const noexcept { return std::get_if<Wildcard>(&value_); }
  const Variable* as_variable() const noexcept { return std::get_if<Variable>(&value_); }
  const Application* as_application() const noexcept { return std::get_if<Application>(&value_); }
  const Constant* as_constant() const noexcept { return std::get_if<Constant>(&value_); }
  bool is_wildcard() const noexcept { return as_wildcard() != nullptr; }

  // A debug text: "*", the name, "(function argument)" and
  // "@name(T1, T2)" with each type argument's canonical text.
  std::string to_string() const;

  // Structural; type arguments compare by schema text and tree.
  friend bool operator==(const TermPattern& a, const TermPattern& b);

 private:
  Value value_;
};

template <typename Alternative>
TermPatternPtr make_term_pattern(Alternative value) {
  return std::make_shared<const TermPattern>(std::move(value));
}

// A term schema as written, with its compiled tree.
struct TermSchema {
  std::string pattern;   // the text exactly as given, surrounding white space included
  TermPattern compiled;  // parsed from it

  // Parses the text. Fails with InvalidPattern (an empty text, a malformed
  // constant, nesting deeper than kMaxNestingDepth), InvalidIdentifier (a
  // variable name) or a type argument's error, with the context texts of
  // every level the failure passed.
  [[nodiscard]] static Result<TermSchema> make(std::string text);

  // Parses one (sub-)text: the last blank (U+0020) outside parentheses splits
  // an application, so applications group to the left.
  [[nodiscard]] static Result<TermPattern> parse_pattern(std::string_view text);
  [[nodiscard]] static Result<TermPattern> parse_pattern(std::string_view text, std::size_t depth);

  // Parses a trimmed text that begins with '@' into a Constant.
  [[nodiscard]] static Result<TermPattern> parse_constant_pattern(std::string_view text);
  [[nodiscard]] static Result<TermPattern> parse_constant_pattern(std::string_view text, std::size_t depth);

  friend bool operator==(const TermSchema&, const TermSchema&) = default;
};

}  // namespace quorvex
