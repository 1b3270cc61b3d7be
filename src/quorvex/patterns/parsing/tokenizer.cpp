#include "quorvex/patterns/parsing/tokenizer.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorvex/platform/text.hpp"
#include "quorvex/platform/unicode.hpp"

namespace quorvex {
namespace {

// Whether byte `c` is one of `set`'s, all below 64: one test of a mask.
constexpr bool in_low_set(char c, std::uint64_t set) {
  return static_cast<unsigned char>(c) < 64 && ((set >> static_cast<unsigned char>(c)) & 1) != 0;
}
constexpr std::uint64_t low_set(std::string_view bytes) {
  std::uint64_t set = 0;
  for (const char c : bytes) set |= std::uint64_t{1} << static_cast<unsigned char>(c);
  return set;
}

// The tokenizer's own notion of white space, narrower than trimming's.
constexpr std::uint64_t kBlanks = low_set(" \t\n\r");
// The characters at which an edge token may end: blanks and arrow characters
// (and the brackets, tested apart: they lie above 63).
constexpr std::uint64_t kEdgeEnds = kBlanks | low_set("-<>");

bool is_blank(char c) { return in_low_set(c, kBlanks); }

// Every character the tokenizer acts on is ASCII, and in UTF-8 an ASCII byte
// is never part of another character, so the walk goes by bytes and decodes a
// whole character only to name it in an error. Each token is read by a loop
// of its own, its depths in locals: the walk is one pass over the bytes.
class Tokenizer {
 public:
  Tokenizer(std::string_view text, PatternTokenSpans& tokens) : text_(text), tokens_(tokens) {}

  Status run() {
    const std::size_t size = text_.size();
    std::size_t i = 0;
    while (i < size) {
      const char c = text_[i];
      if (is_blank(c)) {
        ++i;
      } else if (c == '(') {
        // Inside a node only parentheses count, up to the one that closes it.
        const std::size_t start = i;
        std::ptrdiff_t depth = 1;
        for (++i; i < size; ++i) {
          const char d = text_[i];
          if (d == '(') {
            ++depth;
          } else if (d == ')' && --depth == 0) {
            break;
          }
        }
        if (i == size) return refuse("Unmatched parentheses in pattern");
        push(start, i, false);
        ++i;
      } else if (c == '-' || c == '<' || c == '>' || c == '[') {
        if (Status edge = read_edge(i); !edge) return edge;
      } else {
        return refuse(cat("Unexpected character '", character_at(i), "' outside of node or edge pattern"));
      }
    }
    return {};
  }

 private:
  // Reads the edge token that starts at `i` (its first character opens it
  // without an end check) and leaves `i` after it. The token ends only in
  // front of a node: at a blank, arrow character or bracket, outside all
  // brackets and parentheses, whose next character past blanks is a '('.
  // Any other character stands only inside brackets.
  Status read_edge(std::size_t& i) {
    const std::size_t size = text_.size();
    const std::size_t start = i;
    std::ptrdiff_t brackets = text_[i] == '[' ? 1 : 0;
    std::ptrdiff_t parens = 0;
    for (++i; i < size; ++i) {
      const char c = text_[i];
      if (in_low_set(c, kEdgeEnds) || c == '[' || c == ']') {
        if (c == '[') ++brackets;
        if (c == ']') --brackets;
        if (brackets != 0 || parens != 0 || i + 1 >= size) continue;
        const std::size_t next = next_non_blank(i + 1);
        if (next < size && text_[next] == '(') {
          push(start, i, true);
          ++i;
          return {};
        }
      } else if (brackets <= 0) {
        return refuse(cat("Unexpected character '", character_at(i), "' in edge pattern"));
      } else if (c == '(') {
        ++parens;
      } else if (c == ')') {
        --parens;
      }
    }
    if (brackets != 0) return refuse("Unmatched brackets in pattern");
    return refuse("Pattern cannot end with an edge");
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

  // The token from `start` up to and including `last`.
  void push(std::size_t start, std::size_t last, bool is_edge) {
    tokens_.push_back(PatternTokenSpan{start, last + 1, is_edge});
  }

  std::string_view character_at(std::size_t i) const {
    return text_.substr(i, unicode::decode(text_.substr(i)).length);
  }

  std::unexpected<ErrorReport> refuse(std::string reason) const {
    return fail(errors::InvalidPattern{std::string(text_), std::move(reason)});
  }

  std::string_view text_;
  PatternTokenSpans& tokens_;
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
