#include "quorvex/patterns/path.hpp"

#include <utility>

#include "quorvex/patterns/parsing/elements.hpp"
#include "quorvex/patterns/parsing/tokenizer.hpp"
#include "quorvex/platform/unicode.hpp"

namespace quorvex {
namespace {

constexpr const char* kNewContext = R"(path pattern - new [src\patterns\path:50])";
constexpr const char* kTokenizeContext = R"(path pattern - parse [src\patterns\path:69])";
constexpr const char* kNodeContext = R"(path pattern - parse [src\patterns\path:79])";
constexpr const char* kEdgeContext = R"(path pattern - parse [src\patterns\path:83])";

Result<PathPattern> parse(std::string_view text) {
  if (text.empty()) return fail(errors::InvalidPattern{std::string(), "Pattern cannot be empty"});
  auto tokens = tokenize_path_pattern(text);
  if (!tokens) return pass_on(tokens, kTokenizeContext);

  PathPattern path;
  // Nodes and edges alternate, a node first and last.
  path.nodes.reserve(tokens->size() / 2 + 1);
  path.edges.reserve(tokens->size() / 2);
  for (const PatternToken& token : *tokens) {
    if (token.is_edge) {
      auto edge = parse_edge_pattern(token.text);
      if (!edge) return pass_on(edge, kEdgeContext);
      path.edges.push_back(std::move(*edge));
    } else {
      auto node = parse_node_pattern(token.text);
      if (!node) return pass_on(node, kNodeContext);
      path.nodes.push_back(std::move(*node));
    }
  }
  if (path.edges.size() >= path.nodes.size()) {
    return fail(errors::InvalidPattern{std::string(text), "Invalid pattern: too many edges for the number of nodes"});
  }
  return path;
}

}  // namespace

Result<PathPattern> PathPattern::make(std::string text) {
  const std::string_view trimmed = unicode::trim(text);
  auto path = parse(trimmed);
  if (!path) return pass_on(path, kNewContext);
  // The trimmed text; most texts have nothing to trim and are kept as given.
  if (trimmed.size() == text.size()) {
    path->pattern = std::move(text);
  } else {
    path->pattern = std::string(trimmed);
  }
  return path;
}

Status PathPattern::validate() const {
  if (nodes.size() == edges.size() + 1) return {};
  return fail(errors::InvalidPattern{pattern, "the number of nodes should be the number of edges plus 1"});
}

}  // namespace quorvex
