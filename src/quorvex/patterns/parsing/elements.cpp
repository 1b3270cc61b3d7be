#include "quorvex/patterns/parsing/elements.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "quorvex/patterns/parsing/property_literals.hpp"
#include "quorvex/platform/unicode.hpp"
#include "quorvex/utils/validation.hpp"

namespace quorvex {
namespace {

// Every character these parsers act on is ASCII, and in UTF-8 an ASCII byte
// is never part of another character, so the walks go by bytes.

struct ElementContexts {
  const char* properties;
  const char* split;
  const char* type_alone;  // a single part read as a type schema (nodes only)
  const char* type_of_two;
  const char* type_of_three;
  const char* term;
  const char* too_many_parts;  // the reason of the too-many-parts error
  const char* variable;        // the variable's check, which comes last
};

constexpr ElementContexts kNodeContexts{
    R"(parse node pattern [src\patterns\parsing:732])",
    R"(parse node pattern [src\patterns\parsing:740])",
    R"(parse node pattern [src\patterns\parsing:750])",
    R"(parse node pattern [src\patterns\parsing:767])",
    R"(parse node pattern [src\patterns\parsing:783])",
    R"(parse node pattern [src\patterns\parsing:789])",
    "Node pattern has too many ':' separators. Expected format: (var:TypeSchema:TermSchema)",
    kNodePatternNewContext};

constexpr ElementContexts kEdgeContexts{R"(parse edge pattern [src\patterns\parsing:857])",
                                        R"(parse edge pattern [src\patterns\parsing:865])",
                                        nullptr,
                                        R"(parse edge pattern [src\patterns\parsing:887])",
                                        R"(parse edge pattern [src\patterns\parsing:904])",
                                        R"(parse edge pattern [src\patterns\parsing:911])",
                                        "Edge pattern has too many ':' separators. Expected format: "
                                        "[var:TypeSchema:TermSchema]",
                                        kEdgePatternNewContext};

// A single type name, as TypeSchema::make would read it, made in place: the
// schema is the prvalue of the conversion, built straight into `out`.
void type_name_into(std::string_view name, std::optional<TypeSchema>& out) {
  struct Named {
    std::string_view name;
    operator TypeSchema() const {  // NOLINT: converts only here
      return TypeSchema{std::string(name), TypePattern(TypePattern::Variable{std::string(name), true})};
    }
  };
  out.emplace(Named{name});
}

Status type_schema_into(std::string_view part, const char* context, std::optional<TypeSchema>& out) {
  if (part.empty()) return {};
  if (is_plain_ascii_name(part)) {
    type_name_into(part, out);
    return {};
  }
  auto schema = TypeSchema::make(std::string(part));
  if (!schema) return pass_on(schema, context);
  out.emplace(std::move(*schema));
  return {};
}

bool reads_as_type_schema(std::string_view part) {
  return part.find("->") != std::string_view::npos || part.find('*') != std::string_view::npos || part.front() == '(';
}

// split_top_level_colons with the parts as views of `text`. A node or an
// edge takes at most three, so only the first four are kept (enough to see
// that there are too many); `count` counts them all.
struct ColonParts {
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;

  void push(std::string_view part) {
    if (count < parts.size()) parts[count] = part;
    ++count;
  }
  std::size_t size() const noexcept { return count; }
  std::string_view operator[](std::size_t i) const noexcept { return parts[i]; }
};

Status split_colon_views(std::string_view text, ColonParts& parts, std::vector<std::string>* all = nullptr) {
  const auto refuse = [text](const char* reason) { return fail(errors::InvalidPattern{std::string(text), reason}); };
  const auto push = [&](std::string_view part) {
    parts.push(part);
    if (all != nullptr) all->emplace_back(part);
  };
  std::ptrdiff_t parens = 0;
  std::ptrdiff_t brackets = 0;
  std::ptrdiff_t braces = 0;
  std::size_t part_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '(': ++parens; break;
      case '[': ++brackets; break;
      case '{': ++braces; break;
      case ')':
        if (--parens < 0) return refuse("Unbalanced parentheses in pattern");
        break;
      case ']':
        if (--brackets < 0) return refuse("Unbalanced brackets in pattern");
        break;
      case '}':
        if (--braces < 0) return refuse("Unbalanced braces in pattern");
        break;
      case ':':
        if (parens == 0 && brackets == 0 && braces == 0) {
          push(unicode::trim(text.substr(part_start, i - part_start)));
          part_start = i + 1;
        }
        break;
      default: break;
    }
  }
  push(unicode::trim(text.substr(part_start)));
  if (parens != 0) return refuse("Unbalanced parentheses in pattern");
  if (brackets != 0) return refuse("Unbalanced brackets in pattern");
  if (braces != 0) return refuse("Unbalanced braces in pattern");
  return {};
}

// The variable check that NodePattern::make and EdgePattern::make run, last.
Status set_variable(std::string_view variable, const char* context, std::optional<std::string>& out) {
  if (variable.empty()) return {};
  if (auto valid = validate_name(variable); !valid) return pass_on(valid, context);
  out.emplace(variable);
  return {};
}

// Properties, colon split, number of parts, schemas and last the variable,
// written straight into `element` (a node or an edge pattern with nothing
// set); `element_text` is the trimmed token, quoted by the too-many-parts
// error.
template <typename Element>
Status parse_inside(std::string_view inner, std::string_view element_text, const ElementContexts& contexts,
                    Element& element) {
  // The first '{' outside parentheses and brackets starts the properties.
  std::string_view head = inner;
  std::ptrdiff_t parens = 0;
  std::ptrdiff_t brackets = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c == '(') ++parens;
    if (c == ')') --parens;
    if (c == '[') ++brackets;
    if (c == ']') --brackets;
    if (c == '{' && parens == 0 && brackets == 0) {
      auto properties = parse_properties(inner.substr(i));
      if (!properties) return pass_on(properties, contexts.properties);
      element.properties.emplace(std::move(*properties));
      head = unicode::trim(inner.substr(0, i));
      break;
    }
  }

  ColonParts pieces;
  if (auto split = split_colon_views(head, pieces); !split) return pass_on(split, contexts.split);

  if (pieces.size() > 3) return fail(errors::InvalidPattern{std::string(element_text), contexts.too_many_parts});
  if (pieces.size() == 1) {
    if (contexts.type_alone != nullptr && !pieces[0].empty() && reads_as_type_schema(pieces[0])) {
      return type_schema_into(pieces[0], contexts.type_alone, element.type_schema);
    }
    return set_variable(pieces[0], contexts.variable, element.variable);
  }
  if (auto type = type_schema_into(pieces[1], pieces.size() == 2 ? contexts.type_of_two : contexts.type_of_three,
                                   element.type_schema);
      !type) {
    return type;
  }
  if (pieces.size() == 3 && !pieces[2].empty()) {
    auto term = TermSchema::make(std::string(pieces[2]));
    if (!term) return pass_on(term, contexts.term);
    element.term_schema.emplace(std::move(*term));
  }
  return set_variable(pieces[0], contexts.variable, element.variable);
}

// The head of a node's inside (all before its properties) in the form most
// patterns take, "var", "var:Type" or ":Type" with plain names, and where its
// properties start. For such a head parse_inside finds no error but in the
// properties, and reads the parts as this does.
struct PlainHead {
  std::string_view variable;  // empty for none
  std::string_view type;      // empty for none
  std::size_t properties;     // the offset of '{' in the inside, or npos
};

std::optional<PlainHead> plain_head(std::string_view inner) {
  PlainHead plain{{}, {}, std::string_view::npos};
  std::size_t colon = std::string_view::npos;
  std::size_t end = inner.size();
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (is_ascii_name_byte(c)) continue;
    if (c == ':' && colon == std::string_view::npos) {
      colon = i;
      continue;
    }
    if (c == '{') {
      plain.properties = i;
      end = i;
      break;
    }
    if (c != ' ') return std::nullopt;
    // Blanks only between the head and the properties.
    std::size_t next = i;
    while (next < inner.size() && inner[next] == ' ') ++next;
    if (next == inner.size() || inner[next] != '{') return std::nullopt;
    plain.properties = next;
    end = i;
    break;
  }
  const std::string_view head = inner.substr(0, end);
  if (colon == std::string_view::npos) {
    plain.variable = head;
  } else {
    plain.variable = head.substr(0, colon);
    plain.type = head.substr(colon + 1);
  }
  // The scan above let only name bytes into either part.
  if (!plain.variable.empty() && !is_plain_name_of_name_bytes(plain.variable)) return std::nullopt;
  if (!plain.type.empty() && !is_plain_name_of_name_bytes(plain.type)) return std::nullopt;
  return plain;
}

// The text between a token's first and last byte, trimmed.
std::string_view between_ends(std::string_view text) {
  if (text.size() < 2) return {};
  return unicode::trim(text.substr(1, text.size() - 2));
}

// Whether `text` holds the byte `c`, or the pair `c` `d` when `d` is given:
// the arrows around an edge's brackets are a byte or two, read in one loop.
bool contains(std::string_view text, char c, char d = '\0') {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == c && (d == '\0' || (i + 1 < text.size() && text[i + 1] == d))) return true;
  }
  return false;
}

}  // namespace

Status parse_node_pattern_into(std::string_view token, NodePattern& node) {
  const std::string_view node_text = unicode::trim(token);
  const std::string_view inner = between_ends(node_text);
  if (inner.empty()) return {};
  if (std::optional<PlainHead> plain = plain_head(inner)) {
    // What parse_inside would do for such a head, without its passes.
    if (plain->properties != std::string_view::npos) {
      auto properties = parse_properties(inner.substr(plain->properties));
      if (!properties) return pass_on(properties, kNodeContexts.properties);
      node.properties.emplace(std::move(*properties));
    }
    if (!plain->type.empty()) type_name_into(plain->type, node.type_schema);
    if (!plain->variable.empty()) node.variable.emplace(plain->variable);
    return {};
  }
  return parse_inside(inner, node_text, kNodeContexts, node);
}

Status parse_edge_pattern_into(std::string_view token, EdgePattern& edge) {
  const std::string_view edge_text = unicode::trim(token);
  const auto refuse = [edge_text](const char* reason) {
    return fail(errors::InvalidPattern{std::string(edge_text), reason});
  };

  const std::size_t open = edge_text.find('[');
  if (open == std::string_view::npos) return refuse("Edge pattern must contain brackets");
  const std::size_t close = edge_text.rfind(']');
  if (close == std::string_view::npos || close < open) return refuse("Brackets are mismatched");

  const std::string_view left_arrow = edge_text.substr(0, open);
  const std::string_view right_arrow = edge_text.substr(close + 1);
  if (contains(left_arrow, '<', '-') && contains(right_arrow, '-', '>'))
    return refuse("Cannot have both <- and -> in same edge");
  if (contains(left_arrow, '<')) {
    edge.direction = Direction::Backward;
  } else if (contains(right_arrow, '>')) {
    edge.direction = Direction::Forward;
  } else {
    edge.direction = Direction::Any;
  }

  const std::string_view inner = unicode::trim(edge_text.substr(open + 1, close - open - 1));
  if (inner.empty()) return {};
  // A lone variable name, as parse_inside would read it.
  if (is_plain_ascii_name(inner)) {
    edge.variable.emplace(inner);
    return {};
  }
  return parse_inside(inner, edge_text, kEdgeContexts, edge);
}

Result<NodePattern> parse_node_pattern(std::string_view token) {
  NodePattern node;
  if (auto parsed = parse_node_pattern_into(token, node); !parsed) return pass_on(parsed);
  return node;
}

Result<EdgePattern> parse_edge_pattern(std::string_view token) {
  EdgePattern edge;
  if (auto parsed = parse_edge_pattern_into(token, edge); !parsed) return pass_on(parsed);
  return edge;
}

Result<std::vector<std::string>> split_top_level_colons(std::string_view text) {
  std::vector<std::string> parts;
  ColonParts views;
  if (auto split = split_colon_views(text, views, &parts); !split) return pass_on(split);
  return parts;
}

}  // namespace quorvex
