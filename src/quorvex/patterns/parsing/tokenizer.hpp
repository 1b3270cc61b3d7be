#pragma once
// Cuts a path-pattern text into node tokens and edge tokens.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quorvex/errors.hpp"

namespace quorvex {

struct PatternToken {
  // A node token from its '(' to the matching ')'; an edge token from its
  // first character to the one after which it ended, inner blanks included.
  std::string text;
  bool is_edge = false;

  friend bool operator==(const PatternToken&, const PatternToken&) = default;
};

// Tokenizes a trimmed path text, in text order. An edge token ends only in
// front of a node, so everything between two nodes is one edge token and the
// last token is always a node. Fails with InvalidPattern whose `pattern` is
// `text`. Runs in time linear in the text.
[[nodiscard]] Result<std::vector<PatternToken>> tokenize_path_pattern(std::string_view text);

// A token as the byte range [begin, end) of the tokenized text.
struct PatternTokenSpan {
  std::size_t begin;
  std::size_t end;
  bool is_edge;
};
// Most paths have one or two edges: their tokens stay inline.
using PatternTokenSpans = absl::InlinedVector<PatternTokenSpan, 7>;

// tokenize_path_pattern with the tokens as ranges of `text`, which copies
// nothing; the same tokens and errors.
// The tokens are added to `tokens`, which the caller passes in empty.
[[nodiscard]] Status tokenize_path_pattern_spans(std::string_view text, PatternTokenSpans& tokens);

}  // namespace quorvex
