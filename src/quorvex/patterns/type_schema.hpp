#pragma once
// Type schemas: the pattern language's text for a type, with wildcards and
// named captures, and its compiled tree TypePattern.
//
// Trees are immutable once built and share their subtrees, so copying a
// pattern or a schema is cheap and the values may be read from any number of
// threads at once. The parser bounds a tree's depth by kMaxNestingDepth, so
// recursive walks over a parsed tree stay well inside any thread's stack.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvex/errors.hpp"

namespace quorvex {

class TypePattern;
// A subtree; never null in a tree built by the parser.
using TypePatternPtr = std::shared_ptr<const TypePattern>;

class TypePattern {
 public:
  // '*': any type.
  struct Wildcard {};
  // A bare name (it passed validate_name).
  struct Variable {
    std::string name;
    // Set where the parser has just checked the name: whoever makes a type
    // of it need not run validate_name again. Not part of the pattern's value.
    bool checked = false;
  };
  // L -> R.
  struct Arrow {
    TypePatternPtr left;
    TypePatternPtr right;
  };
  // (name: P): P, remembered under `name` (it passed validate_name).
  struct Capture {
    std::string name;
    TypePatternPtr pattern;
  };
  using Value = std::variant<Wildcard, Variable, Arrow, Capture>;

  TypePattern(Wildcard value) : value_(value) {}             // NOLINT: each alternative is a pattern
  TypePattern(Variable value) : value_(std::move(value)) {}  // NOLINT
  TypePattern(Arrow value) : value_(std::move(value)) {}     // NOLINT
  TypePattern(Capture value) : value_(std::move(value)) {}   // NOLINT

  const Value& value() const noexcept { return value_; }
  const Wildcard* as_wildcard() const noexcept { return std::get_if<Wildcard>(&value_); }
  const Variable* as_variable() const noexcept { return std::get_if<Variable>(&value_); }
  const Arrow* as_arrow() const noexcept { return std::get_if<Arrow>(&value_); }
  const Capture* as_capture() const noexcept { return std::get_if<Capture>(&value_); }
  bool is_wildcard() const noexcept { return as_wildcard() != nullptr; }

  // The names of all captures, depth first: inside an arrow the left side's
  // names before the right side's, inside a capture the names within its
  // pattern before its own name. Repeated names are all kept.
  std::vector<std::string> capture_names() const;

  // A canonical text that parses back to an equal tree: "*", the name,
  // "(L -> R)" and "(name: P)".
  std::string to_string() const;

  // Structural.
  friend bool operator==(const TypePattern& a, const TypePattern& b);

 private:
  Value value_;
};

template <typename Alternative>
TypePatternPtr make_type_pattern(Alternative value) {
  return std::make_shared<const TypePattern>(std::move(value));
}

// A type schema as written, with its compiled tree.
struct TypeSchema {
  std::string pattern;   // the text exactly as given, surrounding white space included
  TypePattern compiled;  // parsed from the trimmed text

  // Trims the text, checks its parentheses, then parses it. Fails with
  // SchemaValidation (unbalanced parentheses, an empty part, nesting deeper
  // than kMaxNestingDepth) or InvalidIdentifier (a name), with the context
  // texts of every level the failure passed.
  [[nodiscard]] static Result<TypeSchema> make(std::string text);
  // The same for a schema that sits `depth` levels deep inside another
  // pattern (a type argument of a constant term pattern): the nesting limit
  // counts the outer levels too.
  [[nodiscard]] static Result<TypeSchema> make(std::string text, std::size_t depth);

  // Parses one (sub-)text; no balance check of its own.
  [[nodiscard]] static Result<TypePattern> parse_pattern_recursive(std::string_view text);
  [[nodiscard]] static Result<TypePattern> parse_pattern_recursive(std::string_view text, std::size_t depth);

  friend bool operator==(const TypeSchema&, const TypeSchema&) = default;
};

}  // namespace quorvex
