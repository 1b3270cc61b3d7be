/*
 * Turns a path text into a PathPattern: make_into trims the text, parse cuts it into token ranges
 * and parses each node or edge token straight into a newly appended element of the pattern's
 * vectors, and only after that succeeds is the trimmed text stored. Each failure gets the context
 * text of the step that failed, then the "new" context on its way out. The exact node-to-edge
 * count is checked only by validate, which callers run separately.
 */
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

// Parses into `path`, whose nodes and edges are built where they are kept.
Status parse(std::string_view text, PathPattern& path) {
  // Without this check an empty text would yield no tokens and fail below as "too many edges" (0
  // >= 0).
  if (text.empty()) return fail(errors::InvalidPattern{std::string(), "Pattern cannot be empty"});
  PatternTokenSpans tokens;
  if (auto tokenized = tokenize_path_pattern_spans(text, tokens); !tokenized)
    return pass_on(tokenized, kTokenizeContext);

  // Nodes and edges alternate, a node first and last.
  path.nodes.reserve(tokens.size() / 2 + 1);
  // Tokens alternate, so 5 tokens hold 3 nodes and 2 edges: 5 / 2 + 1 and 5 / 2.
  path.edges.reserve(tokens.size() / 2);
  for (const PatternTokenSpan& token : tokens) {
    const std::string_view token_text = text.substr(token.begin, token.end - token.begin);
    if (token.is_edge) {
      // The element is appended before it is parsed, so a failure leaves a partial element in
      // `path`, which is why make_into's caller must drop it.
      if (auto edge = parse_edge_pattern_into(token_text, path.edges.emplace_back()); !edge) {
        return pass_on(edge, kEdgeContext);
      }
    } else {
      if (auto node = parse_node_pattern_into(token_text, path.nodes.emplace_back()); !node) {
        return pass_on(node, kNodeContext);
      }
    }
  }
  // Every edge token is followed by a node, so this catches a text that opens with an edge, such
  // as "-[e]->(b)": one edge, one node.
  if (path.edges.size() >= path.nodes.size()) {
    return fail(errors::InvalidPattern{std::string(text), "Invalid pattern: too many edges for the number of nodes"});
  }
  return {};
}

}  // namespace

Status PathPattern::make_into(std::string text, PathPattern& path) {
  const std::string_view trimmed = unicode::trim(text);
  if (auto parsed = parse(trimmed, path); !parsed) return pass_on(parsed, kNewContext);
  // The trimmed text; most texts have nothing to trim and are kept as given.
  if (trimmed.size() == text.size()) {
    // `trimmed` views `text` and is not read again, so moving here is sound and avoids a copy.
    path.pattern = std::move(text);
  } else {
    path.pattern = std::string(trimmed);
  }
  return {};
}

Result<PathPattern> PathPattern::make(std::string text) {
  // The PathPattern is built in place inside the Result, so make_into fills it without a later
  // move.
  Result<PathPattern> path{std::in_place};
  if (auto made = make_into(std::move(text), *path); !made) return pass_on(made);
  return path;
}

Status PathPattern::validate() const {
  if (nodes.size() == edges.size() + 1) return {};
  return fail(errors::InvalidPattern{pattern, "the number of nodes should be the number of edges plus 1"});
}

}  // namespace quorvex
