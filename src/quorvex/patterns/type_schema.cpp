#include "quorvex/patterns/type_schema.hpp"

#include <cstdint>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "quorvex/platform/text.hpp"
#include "quorvex/platform/unicode.hpp"
#include "quorvex/typing/tree_walk.hpp"
#include "quorvex/utils/limits.hpp"
#include "quorvex/utils/validation.hpp"

namespace quorvex {
namespace {

constexpr const char* kNewContext = R"(type schema - new [src\patterns\type_schema:38])";
constexpr const char* kBalanceContext = R"(type schema - parse pattern [src\patterns\type_schema:46])";
constexpr const char* kParseContext = R"(type schema - parse pattern [src\patterns\type_schema:48])";
constexpr const char* kArrowLeftContext = R"(type schema - parse pattern recursive [src\patterns\type_schema:107])";
constexpr const char* kArrowRightContext = R"(type schema - parse pattern recursive [src\patterns\type_schema:109])";
constexpr const char* kCaptureInnerContext = R"(type schema - parse pattern recursive [src\patterns\type_schema:129])";
constexpr const char* kCaptureNameContext = R"(type schema - parse pattern recursive [src\patterns\type_schema:139])";
constexpr const char* kGroupContext = R"(type schema - parse pattern recursive [src\patterns\type_schema:150])";
constexpr const char* kNameContext = R"(type schema - parse pattern recursive [src\patterns\type_schema:163])";

constexpr std::size_t kNoPosition = std::string_view::npos;

Status check_balance(std::string_view text) {
  std::ptrdiff_t depth = 0;
  for (const char c : text) {
    if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth < 0) {
      return fail(errors::SchemaValidation{std::string(text), "Unbalanced parentheses: too many closing parentheses"});
    }
  }
  if (depth > 0) {
    return fail(errors::SchemaValidation{std::string(text), "Unbalanced parentheses: too many opening parentheses"});
  }
  return {};
}

// Scans the text of one schema. The characters that matter are ASCII, and in
// UTF-8 an ASCII byte is never part of another character, so walks go by
// bytes. Each level of the recursion looks for a top-level separator in its
// part of the text; jumping over whole parenthesised groups (their closing
// positions are found once, up front) keeps deeply nested schemas from being
// rescanned in full at every level.
class TypeParser {
 public:
  explicit TypeParser(std::string_view text) : text_(text) {
    // Too long for the table, or nothing to jump over: plain scans.
    if (text.size() >= kUnmatched || text.find('(') == std::string_view::npos) return;
    close_of_.assign(text.size(), kUnmatched);
    absl::InlinedVector<std::uint32_t, 16> open;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '(') {
        open.push_back(static_cast<std::uint32_t>(i));
      } else if (text[i] == ')' && !open.empty()) {
        close_of_[open.back()] = static_cast<std::uint32_t>(i);
        open.pop_back();
      }
    }
  }

  Result<TypePattern> parse(std::size_t begin, std::size_t end, std::size_t depth);

 private:
  static constexpr std::uint32_t kUnmatched = UINT32_MAX;

  // The first position in [begin, end) at parenthesis depth 0 (counted from
  // `begin`) where `is_separator` holds.
  template <typename IsSeparator>
  std::size_t find_top_level(std::size_t begin, std::size_t end, IsSeparator is_separator) const {
    std::ptrdiff_t depth = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const char c = text_[i];
      if (c == '(') {
        if (depth == 0 && !close_of_.empty()) {
          // Everything up to the matching ')' is deeper than 0; without a
          // match inside the range, nothing after this point is at depth 0.
          const std::size_t close = close_of_[i];
          if (close >= end) return kNoPosition;
          i = close;
          continue;
        }
        ++depth;
      } else if (c == ')') {
        --depth;
      } else if (depth == 0 && is_separator(i, end)) {
        return i;
      }
    }
    return kNoPosition;
  }

  std::size_t find_arrow(std::size_t begin, std::size_t end) const {
    return find_top_level(begin, end, [this](std::size_t i, std::size_t stop) {
      return text_[i] == '-' && i + 1 < stop && text_[i + 1] == '>';
    });
  }
  std::size_t find_colon(std::size_t begin, std::size_t end) const {
    return find_top_level(begin, end, [this](std::size_t i, std::size_t) { return text_[i] == ':'; });
  }

  std::string_view text_;
  // For each '(' its matching ')', else kUnmatched; short schemas (most
  // are) need no allocation for it.
  absl::InlinedVector<std::uint32_t, 48> close_of_;
};

}  // namespace

Result<TypePattern> TypeSchema::parse_pattern_recursive(std::string_view text) {
  return parse_pattern_recursive(text, 0);
}

Result<TypePattern> TypeSchema::parse_pattern_recursive(std::string_view text, std::size_t depth) {
  return TypeParser(text).parse(0, text.size(), depth);
}

Result<TypePattern> TypeParser::parse(std::size_t begin, std::size_t end, std::size_t depth) {
  const std::string_view text = unicode::trim(text_.substr(begin, end - begin));
  begin = static_cast<std::size_t>(text.data() - text_.data());
  end = begin + text.size();
  if (text.empty()) return fail(errors::SchemaValidation{std::string(), "Empty pattern"});
  // Every rule below may recurse; the limit keeps the parser and every later
  // walk over the tree inside the stack.
  if (depth >= kMaxNestingDepth) {
    return fail(errors::SchemaValidation{std::string(text),
                                         cat("Pattern nests deeper than the limit of ", kMaxNestingDepth, " levels")});
  }
  if (text == "*") return TypePattern::Wildcard{};

  // The first top-level arrow splits, so arrows group to the right.
  if (const std::size_t arrow = find_arrow(begin, end); arrow != kNoPosition) {
    auto left = parse(begin, arrow, depth + 1);
    if (!left) return pass_on(left, kArrowLeftContext);
    auto right = parse(arrow + 2, end, depth + 1);
    if (!right) return pass_on(right, kArrowRightContext);
    return TypePattern::Arrow{make_type_pattern(std::move(*left)), make_type_pattern(std::move(*right))};
  }

  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    const std::size_t inner_begin = begin + 1;
    const std::size_t inner_end = end - 1;
    if (const std::size_t colon = find_colon(inner_begin, inner_end); colon != kNoPosition) {
      const std::string_view name = unicode::trim(text_.substr(inner_begin, colon - inner_begin));
      auto sub = parse(colon + 1, inner_end, depth + 1);
      if (!sub) return pass_on(sub, kCaptureInnerContext);
      if (name.empty()) return std::move(*sub);
      if (auto valid = validate_name(name); !valid) return pass_on(valid, kCaptureNameContext);
      return TypePattern::Capture{std::string(name), make_type_pattern(std::move(*sub))};
    }
    auto group = parse(inner_begin, inner_end, depth + 1);
    if (!group) return pass_on(group, kGroupContext);
    return std::move(*group);
  }

  if (auto valid = validate_name(text); !valid) return pass_on(valid, kNameContext);
  return TypePattern::Variable{std::string(text), true};
}

Result<TypeSchema> TypeSchema::make(std::string text) { return make(std::move(text), 0); }

Result<TypeSchema> TypeSchema::make(std::string text, std::size_t depth) {
  // Most schemas are one type name: no parentheses, arrow or blank to look
  // for, and the parser would give exactly this.
  if (depth < kMaxNestingDepth && is_plain_ascii_name(text)) {
    TypePattern compiled = TypePattern::Variable{text, true};
    return TypeSchema{std::move(text), std::move(compiled)};
  }
  const std::string_view trimmed = unicode::trim(text);
  if (auto balanced = check_balance(trimmed); !balanced) {
    balanced.error().attach(kBalanceContext);
    return pass_on(balanced, kNewContext);
  }
  auto compiled = TypeParser(trimmed).parse(0, trimmed.size(), depth);
  if (!compiled) {
    compiled.error().attach(kParseContext);
    return pass_on(compiled, kNewContext);
  }
  return TypeSchema{std::move(text), std::move(*compiled)};
}

std::vector<std::string> TypePattern::capture_names() const {
  // Either a subtree still to walk or a capture name whose inside is done.
  using Item = std::variant<const TypePattern*, const std::string*>;
  std::vector<std::string> names;
  std::vector<Item> pending{this};
  while (!pending.empty()) {
    const Item item = pending.back();
    pending.pop_back();
    if (const auto* name = std::get_if<const std::string*>(&item)) {
      names.push_back(**name);
      continue;
    }
    const TypePattern* node = std::get<const TypePattern*>(item);
    if (const auto* arrow = node->as_arrow()) {
      pending.emplace_back(arrow->right.get());
      pending.emplace_back(arrow->left.get());
    } else if (const auto* capture = node->as_capture()) {
      pending.emplace_back(&capture->name);
      pending.emplace_back(capture->pattern.get());
    }
  }
  return names;
}

std::string TypePattern::to_string() const {
  return tree_walk::text(*this, [](const TypePattern& node, std::string& text, tree_walk::Rest<TypePattern>& rest) {
    if (node.is_wildcard()) {
      text += '*';
    } else if (const auto* variable = node.as_variable()) {
      text += variable->name;
    } else if (const auto* arrow = node.as_arrow()) {
      text += '(';
      rest.then({arrow->left.get(), " -> ", arrow->right.get(), ")"});
    } else if (const auto* capture = node.as_capture()) {
      append(text, '(', capture->name, ": ");
      rest.then({capture->pattern.get(), ")"});
    }
  });
}

bool operator==(const TypePattern& a, const TypePattern& b) {
  return tree_walk::equal(a, b, [](const TypePattern& x, const TypePattern& y, const auto& compare) {
    if (x.value_.index() != y.value_.index()) return false;
    if (const auto* vx = x.as_variable()) return vx->name == y.as_variable()->name;
    if (const auto* ax = x.as_arrow()) {
      const auto* ay = y.as_arrow();
      compare(ax->left.get(), ay->left.get());
      compare(ax->right.get(), ay->right.get());
    } else if (const auto* cx = x.as_capture()) {
      const auto* cy = y.as_capture();
      if (cx->name != cy->name) return false;
      compare(cx->pattern.get(), cy->pattern.get());
    }
    return true;
  });
}

}  // namespace quorvex
