#pragma once
// Path patterns: the text that CREATE and MATCH take, such as
// "(a:Person)-[e]->(b)", parsed into its node and edge patterns.

#include <string>
#include <vector>

#include "quorvex/errors.hpp"
#include "quorvex/patterns/edge.hpp"
#include "quorvex/patterns/node.hpp"

namespace quorvex {

// A plain value; copies share the PropertyMap handles of their elements.
// Invariants of a made pattern: `nodes` is not empty and `edges` is shorter.
// The order in which nodes and edges alternate in the text is not kept: edge
// i joins node i and node i + 1.
struct PathPattern {
  // Nothing set. User-provided, so that making one in place (as a query's
  // builder does) does not clear the whole record first.
  PathPattern() noexcept {}  // NOLINT: the members' own defaults are all it needs

  std::string pattern;  // the given text, trimmed
  std::vector<NodePattern> nodes;
  std::vector<EdgePattern> edges;

  // Trims, tokenizes and parses each token; the first failing token ends the
  // call. Every error leaves with "path pattern - new [src\patterns\path:50]"
  // as its last context text.
  [[nodiscard]] static Result<PathPattern> make(std::string text);
  // The same, parsed into `path` (a pattern with nothing set), which builds
  // the pattern where its holder keeps it; on failure `path` holds an
  // unspecified part of the input and is to be dropped.
  [[nodiscard]] static Status make_into(std::string text, PathPattern& path);

  // Succeeds when there is exactly one node more than edges, as matching and
  // creation require; attaches no context text.
  [[nodiscard]] Status validate() const;

  // The text form: the trimmed text, nothing else.
  const std::string& display() const noexcept { return pattern; }
  std::string to_string() const { return pattern; }
};

}  // namespace quorvex
