/*
 * Parses term-schema text into a TermPattern tree by recursive descent: parse_pattern trims,
 * enforces the depth limit, recognizes the wildcard, splits applications at the last top-level
 * blank, hands '@' texts to parse_constant_pattern, and otherwise checks a variable name. Constant
 * type arguments are compiled as TypeSchemas one level deeper, so they count against the same
 * nesting limit. Every level a failure passes adds its context text. to_string and operator== go
 * through tree_walk's text and equal helpers with a per-node callback.
 */
#include "quorvex/patterns/term_schema.hpp"

#include <utility>

#include "quorvex/platform/fault.hpp"
#include "quorvex/platform/text.hpp"
#include "quorvex/platform/unicode.hpp"
#include "quorvex/typing/tree_walk.hpp"
#include "quorvex/utils/limits.hpp"
#include "quorvex/utils/validation.hpp"

namespace quorvex {
namespace {

constexpr const char* kNewContext = R"(term schema - new [src\patterns\term_schema:38])";
constexpr const char* kFunctionContext = R"(term schema - parse pattern [src\patterns\term_schema:69])";
constexpr const char* kArgumentContext = R"(term schema - parse pattern [src\patterns\term_schema:72])";
constexpr const char* kConstantContext = R"(term schema - parse pattern [src\patterns\term_schema:81])";
constexpr const char* kNameContext = R"(term schema - parse pattern [src\patterns\term_schema:93])";
constexpr const char* kUnmatchedContext = R"(term pattern - parse constant pattern [src\patterns\term_schema:144])";
constexpr const char* kTypeArgumentContext = R"(term pattern - parse constant pattern [src\patterns\term_schema:169])";

constexpr std::size_t kNoPosition = std::string_view::npos;

// The offset of the last blank (U+0020 only) at parenthesis depth 0. Only
// ASCII characters matter, so the walk may go by bytes.
std::size_t find_last_top_level_blank(std::string_view text) {
  // A stray ')' makes depth negative, after which no blank counts as top level. For "f (g x) y"
  // the blank at 4 lies at depth 1, so 7 is returned.
  std::ptrdiff_t depth = 0;
  std::size_t found = kNoPosition;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      found = i;
    }
  }
  return found;
}

std::unexpected<ErrorReport> refuse_constant(std::string_view text, std::string reason) {
  return fail(errors::InvalidPattern{std::string(text), std::move(reason)});
}

}  // namespace

Result<TermSchema> TermSchema::make(std::string text) {
  // The schema keeps the untrimmed text; only parsing sees it trimmed.
  auto compiled = parse_pattern(text, 0);
  if (!compiled) return pass_on(compiled, kNewContext);
  return TermSchema{std::move(text), std::move(*compiled)};
}

Result<TermPattern> TermSchema::parse_pattern(std::string_view text) { return parse_pattern(text, 0); }

Result<TermPattern> TermSchema::parse_pattern(std::string_view text, std::size_t depth) {
  const std::string_view trimmed = unicode::trim(text);
  // The error names the text as given, blanks included.
  if (trimmed.empty()) return fail(errors::InvalidPattern{std::string(text), "Invalid pattern: empty string"});
  // Checked before anything else, so even "*" fails at depth kMaxNestingDepth; depths 0 to
  // kMaxNestingDepth - 1 are accepted.
  if (depth >= kMaxNestingDepth) {
    return fail(errors::InvalidPattern{std::string(trimmed),
                                       cat("Pattern nests deeper than the limit of ", kMaxNestingDepth, " levels")});
  }
  // Only an exact "*" is a wildcard; "* x" reaches the split below and becomes
  // Application(Wildcard, x).
  if (trimmed == "*") return TermPattern::Wildcard{};

  // The last top-level blank splits, so applications group to the left.
  if (const std::size_t blank = find_last_top_level_blank(trimmed); blank != kNoPosition) {
    // For "f x y" the split is at 3: the function "f x" is parsed again, giving
    // Application(Application(f, x), y).
    auto function = parse_pattern(unicode::trim(trimmed.substr(0, blank)), depth + 1);
    if (!function) return pass_on(function, kFunctionContext);
    auto argument = parse_pattern(unicode::trim(trimmed.substr(blank + 1)), depth + 1);
    if (!argument) return pass_on(argument, kArgumentContext);
    return TermPattern::Application{make_term_pattern(std::move(*function)), make_term_pattern(std::move(*argument))};
  }

  // Reached only without a top-level blank; "@c (T)" is split above instead and its "@c" then
  // fails for lack of parentheses.
  if (trimmed.front() == '@') {
    auto constant = parse_constant_pattern(trimmed, depth);
    if (!constant) return pass_on(constant, kConstantContext);
    return constant;
  }

  if (auto valid = validate_name(trimmed); !valid) return pass_on(valid, kNameContext);
  return TermPattern::Variable{std::string(trimmed)};
}

Result<TermPattern> TermSchema::parse_constant_pattern(std::string_view text) {
  return parse_constant_pattern(text, 0);
}

Result<TermPattern> TermSchema::parse_constant_pattern(std::string_view text, std::size_t depth) {
  // Both overloads reach here, so the '@' check covers direct callers too.
  if (text.empty() || text.front() != '@') internal_fault("a constant pattern must begin with '@'");

  const std::size_t open = text.find('(');
  if (open == kNoPosition) return refuse_constant(text, "Constant pattern must have parentheses with type arguments");

  std::string name(unicode::trim(text.substr(1, open - 1)));
  if (name.empty()) return refuse_constant(text, "Constant name cannot be empty");

  std::size_t close = kNoPosition;
  std::ptrdiff_t nesting = 0;
  // Counting starts at the first '(' itself, so nesting is 1 right away and `close` is its
  // matching ')'.
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++nesting;
    } else if (text[i] == ')' && --nesting == 0) {
      close = i;
      break;
    }
  }
  if (close == kNoPosition) {
    // This error carries its own context, to which the caller adds kConstantContext.
    return std::unexpected(
        ErrorReport(errors::InvalidPattern{std::string(text), "Constant pattern has unmatched opening parenthesis"})
            .attach(kUnmatchedContext));
  }
  // For "@c(T)(U)" the match closes at 4 while the text ends at 7, so the error reports position
  // 4.
  if (close != text.size() - 1) {
    return refuse_constant(
        text, cat("Constant pattern has unexpected content after closing parenthesis at position ", close));
  }

  const std::string_view arguments = unicode::trim(text.substr(open + 1, close - open - 1));
  std::vector<TypeSchema> type_arguments;
  // Commas inside parentheses belong to their argument; empty pieces are
  // dropped.
  std::ptrdiff_t level = 0;
  std::size_t piece_start = 0;
  // The loop runs one step past the end so the last piece is flushed. For "A, (B, C)," the pieces
  // are "A" and "(B, C)"; the trailing empty piece is dropped, as are all pieces of "()" or "(,)".
  for (std::size_t i = 0; i <= arguments.size(); ++i) {
    const bool end = i == arguments.size();
    if (!end) {
      if (arguments[i] == '(') ++level;
      if (arguments[i] == ')') --level;
      if (arguments[i] != ',' || level != 0) continue;
    }
    const std::string_view piece = unicode::trim(arguments.substr(piece_start, i - piece_start));
    piece_start = i + 1;
    if (piece.empty()) continue;
    // The depth travels on into the type schema, so a deep type argument fails at the same limit.
    auto schema = TypeSchema::make(std::string(piece), depth + 1);
    if (!schema) return pass_on(schema, kTypeArgumentContext);
    type_arguments.push_back(std::move(*schema));
  }
  return TermPattern::Constant{std::move(name), std::move(type_arguments)};
}

std::string TermPattern::to_string() const {
  return tree_walk::text(*this, [](const TermPattern& node, std::string& text, tree_walk::Rest<TermPattern>& rest) {
    if (node.is_wildcard()) {
      text += '*';
    } else if (const auto* variable = node.as_variable()) {
      text += variable->name;
    } else if (const auto* application = node.as_application()) {
      text += '(';
      // The children and separators are queued after the '(' just written, giving "(f x)".
      rest.then({application->function.get(), " ", application->argument.get(), ")"});
    } else if (const auto* constant = node.as_constant()) {
      append(text, '@', constant->name, '(');
      for (std::size_t i = 0; i < constant->type_arguments.size(); ++i) {
        if (i > 0) text += ", ";
        // The compiled tree's text is used, not the schema text as written.
        text += constant->type_arguments[i].compiled.to_string();
      }
      text += ')';
    }
  });
}

bool operator==(const TermPattern& a, const TermPattern& b) {
  return tree_walk::equal(a, b, [](const TermPattern& x, const TermPattern& y, const auto& compare) {
    // Equal indices make the alternative of `y` match that of `x`, so the `as_*` calls on `y`
    // below return non-null.
    if (x.value_.index() != y.value_.index()) return false;
    if (const auto* vx = x.as_variable()) return vx->name == y.as_variable()->name;
    if (const auto* ax = x.as_application()) {
      const auto* ay = y.as_application();
      // The child pairs are handed to the walk to compare; returning true here only says this node
      // matches so far.
      compare(ax->function.get(), ay->function.get());
      compare(ax->argument.get(), ay->argument.get());
    } else if (const auto* cx = x.as_constant()) {
      const auto* cy = y.as_constant();
      return cx->name == cy->name && cx->type_arguments == cy->type_arguments;
    }
    // Two wildcards, having no data, are always equal.
    return true;
  });
}

}  // namespace quorvex
