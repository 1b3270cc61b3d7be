// Randomized robustness test of the pattern parsers: generated and mutated
// texts go through each entry point until a time budget runs out. Every call
// must return (no crash, no hang, no sanitizer report), and what it returns
// must satisfy the invariants checked below.
//
// QUORVEX_FUZZ_SECONDS sets the budget per entry point (default 1, so the
// normal test run stays short; `make fuzz` runs a minute each under ASan).
// QUORVEX_FUZZ_SEED replays a run; the seed in use is printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/patterns/parsing/elements.hpp"
#include "quorvex/patterns/parsing/tokenizer.hpp"
#include "quorvex/patterns/path.hpp"
#include "quorvex/platform/text.hpp"
#include "quorvex/platform/unicode.hpp"
#include "quorvex/utils/limits.hpp"
#include "quorvex/utils/validation.hpp"

namespace quorvex {
namespace {

// Reads the per-entry-point budget in seconds. An unset or empty variable gives 1.0. Text that
// `strtod` cannot read gives 0, and negatives are clamped to 0. A zero budget still runs one
// input, because `run_for_budget` loops with do-while.
double budget_seconds() {
  const char* text = std::getenv("QUORVEX_FUZZ_SECONDS");
  if (text == nullptr || *text == '\0') return 1.0;
  return std::max(0.0, std::strtod(text, nullptr));
}

std::uint64_t seed_for(std::string_view entry_point) {
  // The base seed is computed once per process, in a function-local static, and printed once.
  // Every test after the first reuses it. A value `strtoull` cannot read becomes 0.
  static const std::uint64_t base = [] {
    const char* text = std::getenv("QUORVEX_FUZZ_SEED");
    const std::uint64_t seed =
        text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : std::random_device{}();
    std::cout << "pattern fuzz seed: " << seed << " (QUORVEX_FUZZ_SEED replays it)\n";
    return seed;
  }();
  // Mixing in the hash of the entry-point name gives each test its own stream from the one base
  // seed. A failure in one test therefore does not shift the inputs of another.
  return base ^ std::hash<std::string_view>{}(entry_point);
}

// Runs `one` on fresh inputs until the budget is spent; `one` sets its flag
// when the parser accepted its input.
template <typename One>
void run_for_budget(std::string_view entry_point, One one) {
  // Every draw for this entry point comes from this one engine. The whole sequence of inputs is
  // fixed by the seed, provided each `Generator` draws in the same order.
  std::mt19937_64 random(seed_for(entry_point));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(budget_seconds());
  std::size_t runs = 0;
  std::size_t accepted = 0;
  do {
    bool ok = false;
    one(random, ok);
    accepted += ok ? 1 : 0;
    ++runs;
    // An ASSERT inside `one` only returns from that lambda. The loop must check for a failure
    // itself, or it would keep running and bury the first failing input under more reports.
    if (::testing::Test::HasFailure()) break;  // one reported input is enough
  } while (std::chrono::steady_clock::now() < deadline);
  std::cout << entry_point << ": " << runs << " inputs, " << accepted << " accepted\n";
}

class Generator {
 public:
  // `clean_` is drawn through `chance`, which uses `random_`. This works only because `random_` is
  // declared before `clean_` and so is bound first. Each generated input is either all clean or
  // all mixed.
  explicit Generator(std::mt19937_64& random) : random_(random), clean_(chance(0.5)) {}

  // Callers must pass n of at least 1. Every call site here passes a non-empty size, or a size,
  // plus one, that is positive.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

  std::string pick(const std::vector<std::string>& choices) { return choices[below(choices.size())]; }

  std::string blank() {
    // Blanks are empty 60% of the time. The rest include multi-byte spaces, so trimming is tested
    // beyond ASCII.
    if (!chance(0.4)) return "";
    return pick({" ", "  ", "\t", "\n", "\u00A0", "\u3000", " \r\n "});
  }

  // A clean generator writes only well-formed parts, so that whole paths get
  // through often enough to reach the later checks.
  std::string name() {
    if (clean_) return pick({"a", "b", "T", "x", "Person", "_1", "\u00C4", "f", "K", "\u00E9t\u00E9"});
    // The mixed list adds entries the clean list lacks, such as a leading digit or an inner space.
    // These reach name validation's rejecting paths.
    return pick({"a", "b", "T", "x", "Person", "_1", "\u00C4", "True", "None", "1x", "a b", "f", "K", "\u00E9t\u00E9"});
  }

  std::string type(std::size_t depth) {
    // Past depth 6 only kinds 0 and 1 (a name or `*`) are drawn, so the recursion ends. At depth
    // 7, `below(2)` can only pick a leaf. Nesting past the limit comes from `deep` instead.
    const std::size_t kind = depth > 6 ? below(2) : below(6);
    std::string core;
    switch (kind) {
      case 0: core = name(); break;
      case 1: core = "*"; break;
      case 2: core = type(depth + 1) + blank() + "->" + blank() + type(depth + 1); break;
      case 3: core = "(" + blank() + name() + blank() + ":" + blank() + type(depth + 1) + blank() + ")"; break;
      case 4: core = "(" + type(depth + 1) + ")"; break;
      // `(:T)` is a capture with an empty name; the reference parser returns the inner pattern
      // unchanged for it.
      default: core = "(:" + type(depth + 1) + ")"; break;
    }
    return blank() + core + blank();
  }

  std::string term(std::size_t depth) {
    // Past depth 5 only a name or `*` is drawn. Otherwise kind 2 builds an application by
    // juxtaposition with one or two spaces. It takes a leaf on the right 70% of the time, so
    // chains lean left.
    const std::size_t kind = depth > 5 ? below(2) : below(4);
    switch (kind) {
      case 0: return name();
      case 1: return "*";
      case 2: return term(depth + 1) + pick({" ", "  "}) + (chance(0.7) ? leaf_term(depth + 1) : term(depth + 1));
      default: return constant(depth);
    }
  }

  std::string leaf_term(std::size_t depth) { return chance(0.5) ? name() : constant(depth); }

  std::string constant(std::size_t depth) {
    // Only a mixed generator can draw the empty constant name, since a clean one swaps that choice
    // for `K`. The argument list holds 0 to 3 types, so `@K()` is common.
    std::string out = "@" + blank() + pick({"K", "id", "1-x", "\u00C4", clean_ ? "K" : ""}) + blank() + "(";
    const std::size_t count = below(4);
    for (std::size_t i = 0; i < count; ++i) out += (i > 0 ? "," : "") + blank() + type(depth + 1);
    return out + ")";
  }

  std::string value(std::size_t depth) {
    // Past depth 3 only kinds 0 to 5 are drawn. Kinds 6 and 7 (nested arrays and maps) stop, which
    // bounds the recursion.
    switch (depth > 3 ? below(6) : below(8)) {
      case 0:
        if (clean_) return pick({"1", "-7", "1.5", "1e3", "9223372036854775808", ".5"});
        return pick({"1", "-7", "1.5", "1e3", "9223372036854775808", "1e999", "nan", ".5"});
      case 1:
        if (clean_) return pick({"'x'", "\"y\"", "'a:b, c'", "'it\\'s'"});
        // The mixed strings add a quote escaped right before the end and a lone quote, so the
        // string scanner meets unterminated text.
        return pick({"'x'", "\"y\"", "'a:b, c'", "'it\\'s'", "'x\\'", "'"});
      case 2:
        if (clean_) return pick({"true", "false", "null", "None"});
        return pick({"true", "false", "null", "None", "True", "bob"});
      // A mixed generator returns an empty value here, as in `{a: }`.
      case 3: return clean_ ? "1" : "";
      case 4: return "'" + name() + "'";
      case 5: return pick({"[]", "{}", "[1, , 2]"});
      case 6: {
        std::string out = "[";
        for (std::size_t i = 0, n = below(4); i < n; ++i) out += (i > 0 ? ", " : "") + value(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (std::size_t i = 0, n = below(4); i < n; ++i) out += (i > 0 ? ", " : "") + name() + ": " + value(depth + 1);
        return out + "}";
      }
    }
  }

  std::string properties() {
    std::string out = "{";
    for (std::size_t i = 0, n = below(4); i < n; ++i)
      out += (i > 0 ? ", " : "") + name() + blank() + ":" + blank() + value(0);
    // A trailing comma comes out 10% of the time, for either parser outcome.
    return out + (chance(0.1) ? "," : "") + "}";
  }

  // The inside of a node or an edge: up to four colon-separated parts and
  // maybe properties.
  std::string inside() {
    std::string out;
    // A clean generator makes 0 to 3 parts, a mixed one up to 4. Part 0 is a name, part 1 a type,
    // part 2 a term, and any later part a name again.
    const std::size_t parts = below(clean_ ? 4 : 5);
    for (std::size_t i = 0; i < parts; ++i) {
      if (i > 0) out += ":";
      // A skipped part keeps its colon. For example, three parts with the second skipped give
      // `a::@K()`.
      if (chance(0.2)) continue;
      out += blank() + (i == 1 ? type(0) : i == 2 ? term(0) : name()) + blank();
    }
    if (chance(0.4)) out += " " + properties();
    return out;
  }

  std::string node() { return "(" + inside() + ")"; }

  std::string edge() {
    // The left and right marks are drawn independently. Combinations such as `<-[...]->` or a bare
    // `[...]` also come out.
    return pick({"-", "<-", "<", ""}) + blank() + "[" + inside() + "]" + blank() + pick({"-", "->", ">", ""});
  }

  std::string path() {
    std::string out = node();
    // 0 to 4 edge-node pairs follow the first node. Before mutation a path always has exactly one
    // node more than it has edges.
    for (std::size_t i = 0, n = below(5); i < n; ++i) out += blank() + edge() + blank() + node();
    return blank() + out + blank();
  }

  // Nesting past the depth limit, of several shapes.
  using Shape = std::pair<std::string_view, std::string_view>;
  std::string deep(const std::vector<Shape>& shapes) {
    // The level count runs from the limit minus 3 to the limit plus 6, so inputs fall on both
    // sides of the depth limit. This needs `kMaxNestingDepth` of at least 3, since the arithmetic
    // is unsigned.
    const std::size_t levels = kMaxNestingDepth - 3 + below(10);
    const Shape& shape = shapes[below(shapes.size())];
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += shape.first;
    out += "a";
    // With the shape `{"a -> ", ""}` the closing side is empty. That gives a chain of arrows
    // nested to the right instead of parentheses.
    for (std::size_t i = 0; i < levels; ++i) out += shape.second;
    return out;
  }

  // Random edits: characters that matter to some parser, blanks of both
  // kinds, multi-byte characters, and bytes that are no UTF-8 at all.
  std::string mutate(std::string text) {
    static const std::vector<std::string> pieces = {
        "(", ")",      "[",      "]",      "{",          "}",    ":",    "-",    ">",        "<",  "->", "<-",
        "*", "@",      ",",      "'",      "\"",         "\\",   " ",    "\t",   "\n",       "\r", "a",  "1",
        "_", "\u00A0", "\u3000", "\u00C4", "\U0001F600", "\x80", "\xFF", "\xC3", "\xE2\x82", "\0"};
    for (std::size_t edits = 1 + below(4); edits > 0; --edits) {
      // `at` may equal the size, which is the append position. Only insertion uses it; the other
      // edits skip when `at` is past the last byte.
      const std::size_t at = text.empty() ? 0 : below(text.size() + 1);
      switch (below(5)) {
        case 0:
        case 1: text.insert(at, pieces[below(pieces.size())]); break;
        case 2:
          // Erases 1 to 4 bytes, never past the end: `text.size() - at` is at least 1 here.
          if (!text.empty() && at < text.size()) text.erase(at, 1 + below(std::min<std::size_t>(4, text.size() - at)));
          break;
        case 3:
          // Copies a run starting at `at` and inserts it in front of itself. The text then repeats
          // a stretch, such as a doubled `((` or `->`.
          if (!text.empty() && at < text.size()) text.insert(at, text.substr(at, 1 + below(text.size() - at)));
          break;
        default:
          if (!text.empty() && at < text.size()) text[at] = pieces[below(pieces.size())][0];
          break;
      }
    }
    return text;
  }

  template <typename Make>
  std::string input(Make make) {
    std::string text = make();
    if (chance(0.6)) text = mutate(std::move(text));
    // 1% of inputs are replaced by a run of 0 to 63 copies of one random byte, so the empty string
    // is also tried.
    if (chance(0.01)) text = std::string(below(64), static_cast<char>(below(256)));
    return text;
  }

 private:
  // A reference to the caller's engine. A `Generator` must not outlive the `run_for_budget` call
  // that made it.
  std::mt19937_64& random_;
  bool clean_;
};

// The depth of a compiled tree, walked without recursion.
std::size_t depth_of(const TypePattern& root) {
  // Uses an explicit stack, so a tree near the depth limit cannot overflow the call stack. The
  // root counts as depth 1: `a -> b` gives 2, and `(x: a -> b)` gives 3. Only arrows and captures
  // have children.
  std::size_t deepest = 0;
  std::vector<std::pair<const TypePattern*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (const auto* arrow = node->as_arrow()) {
      pending.emplace_back(arrow->left.get(), depth + 1);
      pending.emplace_back(arrow->right.get(), depth + 1);
    } else if (const auto* capture = node->as_capture()) {
      pending.emplace_back(capture->pattern.get(), depth + 1);
    }
  }
  return deepest;
}

std::size_t depth_of(const TermPattern& root) {
  // A constant's type arguments are measured with the type `depth_of` and stacked on the
  // constant's own depth. A constant at depth 2 whose argument tree has depth 3 gives 5.
  std::size_t deepest = 0;
  std::vector<std::pair<const TermPattern*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (const auto* application = node->as_application()) {
      pending.emplace_back(application->function.get(), depth + 1);
      pending.emplace_back(application->argument.get(), depth + 1);
    } else if (const auto* constant = node->as_constant()) {
      for (const auto& argument : constant->type_arguments) {
        deepest = std::max(deepest, depth + depth_of(argument.compiled));
      }
    }
  }
  return deepest;
}

std::size_t count_captures(const TypePattern& root) {
  // Counts capture nodes wherever they sit, including captures nested inside other captures or
  // under arrows.
  std::size_t count = 0;
  std::vector<const TypePattern*> pending{&root};
  while (!pending.empty()) {
    const TypePattern* node = pending.back();
    pending.pop_back();
    if (const auto* arrow = node->as_arrow()) {
      pending.push_back(arrow->left.get());
      pending.push_back(arrow->right.get());
    } else if (const auto* capture = node->as_capture()) {
      ++count;
      pending.push_back(capture->pattern.get());
    }
  }
  return count;
}

// A plain transcription of the type schema rules, scanning every sub-text in
// full at every level; the parser under test skips parenthesised groups, and
// both must agree on every input.
namespace reference {

// Puts a whole chain of contexts into one string, so one assertion shows both chains when they
// differ.
std::string join(const std::vector<std::string>& contexts) {
  std::string out;
  for (const auto& context : contexts) append(out, " | ", context);
  return out;
}

// `contexts` grows as an error travels outward through `with`. The innermost place comes first and
// `type schema - new` last.
struct Outcome {
  std::string text;  // "ok <tree>" or the error message
  std::vector<std::string> contexts;
};

Outcome failed(GraphError error, std::vector<std::string> contexts = {}) {
  return {error.to_string(), std::move(contexts)};
}

Outcome with(Outcome outcome, const char* context) {
  outcome.contexts.emplace_back(context);
  return outcome;
}

struct Tree {
  bool ok;
  TypePatternPtr tree;
  Outcome error;
};

// Returns the first match outside all parentheses. In arrow mode it looks for `->`, otherwise for
// `:`. Taking the first arrow makes arrows group to the right: `a -> b -> c` splits into `a` and
// `b -> c`. The depth can go negative on a stray `)`, and a match is then found only once it is
// back at 0.
std::size_t find_top_level(std::string_view text, bool arrow) {
  std::ptrdiff_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(')
      ++depth;
    else if (text[i] == ')')
      --depth;
    else if (depth == 0 && arrow && text[i] == '-' && i + 1 < text.size() && text[i + 1] == '>')
      return i;
    else if (depth == 0 && !arrow && text[i] == ':')
      return i;
  }
  return std::string_view::npos;
}

// The order of the checks decides the tree. The depth limit comes before anything else, and a
// top-level arrow before parentheses, so `(a) -> (b)` is an arrow, not a group. Captures come
// before plain groups, and a bare name comes last.
Tree parse(std::string_view text, std::size_t depth) {
  const auto bad = [](Outcome outcome) { return Tree{false, nullptr, std::move(outcome)}; };
  const auto good = [](auto alternative) { return Tree{true, make_type_pattern(std::move(alternative)), {}}; };
  const auto name_error = [](std::string_view name) -> std::optional<Outcome> {
    auto valid = validate_name(name);
    if (valid) return std::nullopt;
    return failed(valid.error().current_error());
  };
  text = unicode::trim(text);
  if (text.empty()) return bad(failed(errors::SchemaValidation{"", "Empty pattern"}));
  // `make` starts at depth 0, so a text can recurse through `kMaxNestingDepth` levels before this
  // error. Every group, capture and arrow side costs one level.
  if (depth >= kMaxNestingDepth) {
    return bad(failed(errors::SchemaValidation{
        std::string(text), cat("Pattern nests deeper than the limit of ", kMaxNestingDepth, " levels")}));
  }
  if (text == "*") return good(TypePattern::Wildcard{});
  if (const std::size_t arrow = find_top_level(text, true); arrow != std::string_view::npos) {
    Tree left = parse(text.substr(0, arrow), depth + 1);
    // The left side's error is returned before the right side is parsed. Of two bad sides, the
    // left one is reported.
    if (!left.ok)
      return bad(
          with(std::move(left.error), R"(type schema - parse pattern recursive [src\patterns\type_schema:107])"));
    Tree right = parse(text.substr(arrow + 2), depth + 1);
    if (!right.ok)
      return bad(
          with(std::move(right.error), R"(type schema - parse pattern recursive [src\patterns\type_schema:109])"));
    return good(TypePattern::Arrow{left.tree, right.tree});
  }
  // Matching end characters do not mean one enclosing group. For `(a)(b)` the inner text is
  // `a)(b`, which goes on to name validation.
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    const std::string_view inner = text.substr(1, text.size() - 2);
    if (const std::size_t colon = find_top_level(inner, false); colon != std::string_view::npos) {
      const std::string_view name = unicode::trim(inner.substr(0, colon));
      // The sub-pattern is parsed before the name is checked, so a bad sub-pattern's error wins
      // over a bad name.
      Tree sub = parse(inner.substr(colon + 1), depth + 1);
      if (!sub.ok)
        return bad(
            with(std::move(sub.error), R"(type schema - parse pattern recursive [src\patterns\type_schema:129])"));
      // An empty name adds no capture node, so `(: a)` gives the same tree as `a`.
      if (name.empty()) return sub;
      if (auto error = name_error(name))
        return bad(with(std::move(*error), R"(type schema - parse pattern recursive [src\patterns\type_schema:139])"));
      return good(TypePattern::Capture{std::string(name), sub.tree});
    }
    Tree group = parse(inner, depth + 1);
    if (!group.ok)
      return bad(
          with(std::move(group.error), R"(type schema - parse pattern recursive [src\patterns\type_schema:150])"));
    return group;
  }
  // Whatever is left must be a single valid name; otherwise the error is the one `validate_name`
  // returns, with this context added.
  if (auto error = name_error(text))
    return bad(with(std::move(*error), R"(type schema - parse pattern recursive [src\patterns\type_schema:163])"));
  return good(TypePattern::Variable{std::string(text)});
}

Outcome make(std::string_view text) {
  const std::string_view trimmed = unicode::trim(text);
  std::ptrdiff_t depth = 0;
  // Stops at the first point where closing parentheses outnumber opening ones. `)(` is reported as
  // too many closing, although its totals match, while `((a)` is reported as too many opening.
  for (const char c : trimmed) {
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) break;
  }
  const char* balance = depth < 0   ? "Unbalanced parentheses: too many closing parentheses"
                        : depth > 0 ? "Unbalanced parentheses: too many opening parentheses"
                                    : nullptr;
  if (balance != nullptr) {
    return failed(errors::SchemaValidation{std::string(trimmed), balance},
                  {R"(type schema - parse pattern [src\patterns\type_schema:46])",
                   R"(type schema - new [src\patterns\type_schema:38])"});
  }
  Tree tree = parse(trimmed, 0);
  if (!tree.ok) {
    return with(with(std::move(tree.error), R"(type schema - parse pattern [src\patterns\type_schema:48])"),
                R"(type schema - new [src\patterns\type_schema:38])");
  }
  // A success is compared as text, through `to_string` of the tree. The parser under test must
  // print the same tree for the same input.
  return {"ok " + tree.tree->to_string(), {}};
}

}  // namespace reference

std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Every byte outside printable ASCII, and the backslash itself, is shown as lowercase `\xHH`:
    // byte 0xC3 becomes `\xc3` and a backslash becomes `\x5c`. The traced input can then never be
    // misread as containing an escape.
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out += c;
    } else {
      static const char* digits = "0123456789abcdef";
      append(out, "\\x", digits[byte >> 4], digits[byte & 15]);
    }
  }
  return out;
}

TEST(PatternFuzz, TypeSchemas) {
  const std::vector<Generator::Shape> shapes = {{"(", ")"},      {"(x: ", ")"},   {"(: ", ")"},
                                                {"a -> (", ")"}, {"(", " -> b)"}, {"a -> ", ""}};
  run_for_budget("TypeSchema::make", [&](std::mt19937_64& random, bool& accepted) {
    Generator gen(random);
    // 2% of inputs nest past the limit, with the shapes above; the rest are random types. Either
    // may then be mutated by `input`.
    const std::string text = gen.input([&] { return gen.chance(0.02) ? gen.deep(shapes) : gen.type(0); });
    SCOPED_TRACE(printable(text));
    const auto schema = TypeSchema::make(text);
    const auto expected = reference::make(text);
    accepted = schema.has_value();
    if (schema) {
      // The schema keeps the text exactly as given, blanks included, not trimmed.
      ASSERT_EQ(schema->pattern, text);
      ASSERT_LE(depth_of(schema->compiled), kMaxNestingDepth);
      ASSERT_EQ(schema->compiled.capture_names().size(), count_captures(schema->compiled));
      // The canonical text spends two levels on each parenthesised arrow.
      if (2 * depth_of(schema->compiled) < kMaxNestingDepth) {
        const auto again = TypeSchema::make(schema->compiled.to_string());
        ASSERT_TRUE(again) << again.error().to_string();
        ASSERT_EQ(again->compiled, schema->compiled);
      }
      ASSERT_EQ(expected.text, "ok " + schema->compiled.to_string());
    } else {
      const auto& error = schema.error().current_error();
      // Only schema validation and identifier errors are expected. Any other kind means an error
      // escaped from somewhere unexpected.
      ASSERT_TRUE(error.is<errors::SchemaValidation>() || error.is<errors::InvalidIdentifier>());
      ASSERT_EQ(expected.text, error.to_string());
      // Beyond the message, the whole chain of contexts must match the reference's, in order.
      ASSERT_EQ(reference::join(expected.contexts), reference::join(schema.error().contexts()));
    }
  });
}

TEST(PatternFuzz, TermSchemas) {
  const std::vector<Generator::Shape> shapes = {{"f ", ""}, {"@K(", ")"}, {"@K((", "))"}, {"@K(a -> ", ")"}};
  run_for_budget("TermSchema::make", [&](std::mt19937_64& random, bool& accepted) {
    Generator gen(random);
    const std::string text = gen.input([&] {
      if (gen.chance(0.02)) return gen.deep(shapes);
      // A name followed by a long run of spaces, between two and a little over two times the depth
      // limit in length. This tests that blanks alone do not count as nesting.
      return gen.chance(0.02) ? "f" + std::string(2 * (kMaxNestingDepth + gen.below(4)), ' ') : gen.term(0);
    });
    SCOPED_TRACE(printable(text));
    const auto schema = TermSchema::make(text);
    accepted = schema.has_value();
    if (schema) {
      ASSERT_EQ(schema->pattern, text);
      ASSERT_LE(depth_of(schema->compiled), kMaxNestingDepth);
      ASSERT_FALSE(schema->compiled.to_string().empty());
    } else {
      const auto& error = schema.error().current_error();
      ASSERT_TRUE(error.is<errors::InvalidPattern>() || error.is<errors::InvalidIdentifier>() ||
                  error.is<errors::SchemaValidation>());
      // Whatever failed inside, the outermost context must name `TermSchema` construction.
      ASSERT_EQ(schema.error().contexts().back(), R"(term schema - new [src\patterns\term_schema:38])");
    }
  });
}

TEST(PatternFuzz, NodeAndEdgePatterns) {
  run_for_budget("parse_node_pattern / parse_edge_pattern", [&](std::mt19937_64& random, bool& accepted) {
    Generator gen(random);
    const bool node = gen.chance(0.5);
    const std::string text = gen.input([&] { return node ? gen.node() : gen.edge(); });
    SCOPED_TRACE(printable(text));
    // Inside a generic lambda the result type is dependent, so calling the member template `is`
    // needs the `template` keyword.
    const auto check = [&accepted](const auto& result) {
      accepted = result.has_value();
      if (!result) {
        const auto& error = result.error().current_error();
        ASSERT_TRUE(error.template is<errors::InvalidPattern>() || error.template is<errors::InvalidIdentifier>() ||
                    error.template is<errors::SchemaValidation>())
            << result.error().to_string();
        return;
      }
      if (result->variable) {
        // An accepted variable name must itself pass name validation.
        ASSERT_TRUE(validate_name(*result->variable));
      }
      // The text is built and thrown away, only so that printing the parsed properties runs under
      // the sanitizers.
      if (result->properties) (void)result->properties->to_string();
    };
    if (node) {
      check(parse_node_pattern(text));
    } else {
      check(parse_edge_pattern(text));
    }
    // Splitting runs on the raw text, whichever parser was chosen. When it succeeds it must give
    // at least one part, each already trimmed.
    const auto parts = split_top_level_colons(text);
    if (parts) {
      ASSERT_FALSE(parts->empty());
      for (const auto& part : *parts) ASSERT_EQ(unicode::trim(part), part);
    }
  });
}

std::string without_blanks(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Only these four ASCII bytes are dropped. Multi-byte spaces stay, so the tokens must carry
    // them too.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

TEST(PatternFuzz, PathPatterns) {
  run_for_budget("PathPattern::make / tokenize_path_pattern", [&](std::mt19937_64& random, bool& accepted) {
    Generator gen(random);
    const std::string text = gen.input([&] { return gen.path(); });
    SCOPED_TRACE(printable(text));
    const std::string_view trimmed = unicode::trim(text);

    const auto tokens = tokenize_path_pattern(trimmed);
    // Tokens are checked only when tokenizing succeeded on a non-empty text. A path must end with
    // a node, and every node token must be wrapped in parentheses.
    if (tokens && !trimmed.empty()) {
      // The tokens hold every character but the blanks between them.
      std::string joined;
      for (const auto& token : *tokens) joined += token.text;
      ASSERT_EQ(without_blanks(joined), without_blanks(trimmed));
      ASSERT_FALSE(tokens->empty());
      ASSERT_FALSE(tokens->back().is_edge);
      for (const auto& token : *tokens) {
        if (!token.is_edge) {
          ASSERT_TRUE(token.text.front() == '(' && token.text.back() == ')');
        }
      }
    }

    const auto path = PathPattern::make(text);
    accepted = path.has_value();
    if (path) {
      // A path accepted by `make` implies its trimmed text tokenizes.
      ASSERT_TRUE(tokens);
      // Unlike the schemas, a path pattern stores its text trimmed.
      ASSERT_EQ(path->pattern, trimmed);
      ASSERT_FALSE(path->nodes.empty());
      ASSERT_LT(path->edges.size(), path->nodes.size());
      // `validate` succeeds exactly when there is one node more than edges. This pins down what it
      // checks.
      ASSERT_EQ(static_cast<bool>(path->validate()), path->nodes.size() == path->edges.size() + 1);
    } else {
      ASSERT_EQ(path.error().contexts().back(), R"(path pattern - new [src\patterns\path:50])");
      // When tokenizing failed on a non-empty text, `make` must report the tokenizer's error
      // message unchanged.
      if (!tokens && !trimmed.empty()) {
        ASSERT_EQ(path.error().current_error().to_string(), tokens.error().current_error().to_string());
      }
    }
  });
}

}  // namespace
}  // namespace quorvex
