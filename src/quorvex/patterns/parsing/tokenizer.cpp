#include "quorvex/patterns/parsing/tokenizer.hpp"

#include <cstddef>

#include "quorvex/platform/text.hpp"
#include "quorvex/platform/unicode.hpp"

namespace quorvex {
namespace {

// The tokenizer's own notion of white space, narrower than trimming's.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class State { Between, Node, Edge };

// Every character the tokenizer acts on is ASCII, and in UTF-8 an ASCII byte
// is never part of another character, so the walk goes by bytes and decodes a
// whole character only to name it in an error.
class Tokenizer {
 public:
  Tokenizer(std::string_view text, PatternTokenSpans& tokens) : text_(text), tokens_(tokens) {}

  Status run() {
    for (std::size_t i = 0; i < text_.size(); ++i) {
      const char c = text_[i];
      switch (state_) {
        case State::Between:
          if (!between(i, c)) {
            return refuse(cat("Unexpected character '", character_at(i), "' outside of node or edge pattern"));
          }
          break;
        case State::Node:
          // Inside a node only parentheses count: on to the next one.
          while (i < text_.size() && text_[i] != '(' && text_[i] != ')') ++i;
          if (i < text_.size()) in_node(i, text_[i]);
          break;
        case State::Edge:
          if (!in_edge(i, c)) return refuse(cat("Unexpected character '", character_at(i), "' in edge pattern"));
          break;
      }
    }
    if (state_ == State::Node) return refuse("Unmatched parentheses in pattern");
    if (bracket_depth_ != 0) return refuse("Unmatched brackets in pattern");
    if (state_ == State::Edge) return refuse("Pattern cannot end with an edge");
    return {};
  }

 private:
  // The steps return false on a character that cannot stand where it is.
  bool between(std::size_t i, char c) {
    if (is_blank(c)) return true;
    if (c == '(') {
      state_ = State::Node;
      start_ = i;
      node_depth_ = 1;
    } else if (c == '-' || c == '<' || c == '>' || c == '[') {
      state_ = State::Edge;
      start_ = i;
      bracket_depth_ = c == '[' ? 1 : 0;
      edge_paren_depth_ = 0;
    } else {
      return false;
    }
    return true;
  }

  void in_node(std::size_t i, char c) {
    if (c == '(') {
      ++node_depth_;
    } else if (c == ')' && --node_depth_ == 0) {
      push(i, false);
      state_ = State::Between;
    }
  }

  bool in_edge(std::size_t i, char c) {
    if (is_blank(c) || c == '-' || c == '<' || c == '>') {
      end_check(i);
    } else if (c == '[') {
      ++bracket_depth_;
      end_check(i);
    } else if (c == ']') {
      --bracket_depth_;
      end_check(i);
    } else if (bracket_depth_ <= 0) {
      return false;
    } else if (c == '(') {
      ++edge_paren_depth_;
    } else if (c == ')') {
      --edge_paren_depth_;
    }
    return true;
  }

  // Ends the edge token at `i` when a node follows it, past blanks.
  void end_check(std::size_t i) {
    if (bracket_depth_ != 0 || edge_paren_depth_ != 0 || i + 1 >= text_.size()) return;
    const std::size_t next = next_non_blank(i + 1);
    if (next < text_.size() && text_[next] == '(') {
      push(i, true);
      state_ = State::Between;
      edge_paren_depth_ = 0;
    }
  }

  // The first position at or after `from` that holds no blank. Every blank
  // of a run triggers an end check; remembering the run's end keeps a long
  // run of blanks from being rescanned once per blank.
  std::size_t next_non_blank(std::size_t from) {
    if (from >= run_start_ && from <= run_end_) return run_end_;
    std::size_t at = from;
    while (at < text_.size() && is_blank(text_[at])) ++at;
    run_start_ = from;
    run_end_ = at;
    return at;
  }

  // The token from start_ up to and including `last`.
  void push(std::size_t last, bool is_edge) { tokens_.push_back(PatternTokenSpan{start_, last + 1, is_edge}); }

  std::string_view character_at(std::size_t i) const {
    return text_.substr(i, unicode::decode(text_.substr(i)).length);
  }

  std::unexpected<ErrorReport> refuse(std::string reason) const {
    return fail(errors::InvalidPattern{std::string(text_), std::move(reason)});
  }

  std::string_view text_;
  State state_ = State::Between;
  PatternTokenSpans& tokens_;
  std::size_t start_ = 0;  // where the current token began
  std::ptrdiff_t node_depth_ = 0;
  std::ptrdiff_t bracket_depth_ = 0;
  std::ptrdiff_t edge_paren_depth_ = 0;
  std::size_t run_start_ = 1;  // an empty remembered run
  std::size_t run_end_ = 0;
};

}  // namespace

Status tokenize_path_pattern_spans(std::string_view text, PatternTokenSpans& tokens) {
  return Tokenizer(text, tokens).run();
}

Result<std::vector<PatternToken>> tokenize_path_pattern(std::string_view text) {
  PatternTokenSpans spans;
  if (auto tokenized = tokenize_path_pattern_spans(text, spans); !tokenized) return pass_on(tokenized);
  std::vector<PatternToken> tokens;
  tokens.reserve(spans.size());
  for (const PatternTokenSpan& span : spans) {
    tokens.push_back(PatternToken{std::string(text.substr(span.begin, span.end - span.begin)), span.is_edge});
  }
  return tokens;
}

}  // namespace quorvex
