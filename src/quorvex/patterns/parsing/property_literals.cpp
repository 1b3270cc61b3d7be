#include "quorvex/patterns/parsing/property_literals.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "quorvex/platform/text.hpp"
#include "quorvex/platform/unicode.hpp"
#include "quorvex/utils/limits.hpp"

namespace quorvex {
namespace {

constexpr std::string_view kNotInBraces = "Properties must be enclosed in braces {}";
constexpr std::string_view kEmptyKey = "Empty property key";
constexpr std::string_view kUnexpectedColon = "Unexpected colon in property value";
constexpr std::string_view kMissingColon = "Missing colon in property definition";
constexpr std::string_view kEmptyValue = "Empty property value";
constexpr std::string_view kNotFinite = "Invalid numeric value (NaN or Infinity not supported)";
constexpr std::string_view kInvalidValue = "Invalid property value. Strings must be quoted, e.g., \"value\" or 'value'";
constexpr std::string_view kEmptyDictKey = "Empty dictionary key";
constexpr std::string_view kIncompleteEscape = "String ends with incomplete escape sequence";

constexpr std::string_view kCtxPropertiesAtComma = "parse properties [src\\patterns\\parsing:260]";
constexpr std::string_view kCtxPropertiesAtEnd = "parse properties [src\\patterns\\parsing:295]";
constexpr std::string_view kCtxQuotedValue = "parse property value [src\\patterns\\parsing:332]";
constexpr std::string_view kCtxListAtComma = "parse list value [src\\patterns\\parsing:429]";
constexpr std::string_view kCtxListAtEnd = "parse list value [src\\patterns\\parsing:443]";
constexpr std::string_view kCtxDictAtComma = "parse dict value [src\\patterns\\parsing:504]";
constexpr std::string_view kCtxDictAtEnd = "parse dict value [src\\patterns\\parsing:524]";
constexpr std::string_view kCtxDictKey = "extract dict key [src\\patterns\\parsing:540]";

std::unexpected<ErrorReport> invalid(std::string_view pattern, std::string_view reason) {
  return fail(errors::InvalidPattern{std::string(pattern), std::string(reason)});
}

template <typename T>
Result<T> with_context(Result<T> result, std::string_view context) {
  if (!result) result.error().attach(std::string(context));
  return result;
}

// with_context on a result the caller keeps: its value is not moved.
template <typename T>
Result<T>& attach_on_failure(Result<T>& result, std::string_view context) {
  if (!result) result.error().attach(std::string(context));
  return result;
}

bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Tracks which quote character, if any, opened the quoted text being read.
struct QuoteState {
  char open = 0;

  bool inside() const { return open != 0; }
  void see(char quote) {
    if (open == 0) {
      open = quote;
    } else if (open == quote) {
      open = 0;
    }
  }
};

// The scanners below cut their input into pieces at separators only, so every
// key, value and element text is one contiguous slice of the input. Scanning
// bytes is the same as scanning characters: every character that matters is
// ASCII, and no byte of a multi-byte UTF-8 sequence is.

// How one literal's scan treats brackets and quotes.
struct ScanRules {
  bool parentheses_nest;        // '(' and ')' count as brackets too
  bool quotes_inside_brackets;  // a quote inside brackets opens quoted text
};

// What scan_top_level looks at in a byte; most bytes are plain.
enum ByteClass : std::uint8_t { kPlain, kQuote, kOpen, kClose, kOpenParenthesis, kCloseParenthesis, kSeparator };

constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  classes['"'] = classes['\''] = kQuote;
  classes['['] = classes['{'] = kOpen;
  classes[']'] = classes['}'] = kClose;
  classes['('] = kOpenParenthesis;
  classes[')'] = kCloseParenthesis;
  classes[':'] = classes[','] = kSeparator;
  return classes;
}();

// Calls at_separator(at, c) -> Status for every ':' and ',' of `text` that
// is outside quoted text and brackets; stops at the first failure.
template <typename AtSeparator>
Status scan_top_level(std::string_view text, ScanRules rules, AtSeparator&& at_separator) {
  QuoteState quote;
  std::int64_t depth = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const std::uint8_t kind = kByteClasses[static_cast<unsigned char>(c)];
    if (kind == kPlain) continue;
    if (kind == kQuote && (rules.quotes_inside_brackets || depth == 0)) {
      quote.see(c);
    } else if (quote.inside()) {
      continue;
    } else if (kind == kOpen || (rules.parentheses_nest && kind == kOpenParenthesis)) {
      ++depth;
    } else if (kind == kClose || (rules.parentheses_nest && kind == kCloseParenthesis)) {
      --depth;
    } else if (depth == 0 && kind == kSeparator) {
      if (Status status = at_separator(at, c); !status) return status;
    }
  }
  return {};
}

// unicode::trim, with the blanks that mostly lead a piece cut after a comma
// or a colon taken off first: trim then mostly finds both ends visible.
std::string_view trim_piece(std::string_view text) noexcept {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return unicode::trim(text);
}

Result<PropertyValue> parse_value(std::string_view text, std::size_t level);

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (folded != lower[i]) return false;
  }
  return true;
}

// Whether `text` is an optional sign and one or more ASCII digits.
bool is_integer_literal(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::size_t skip_digits(std::string_view text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

// Whether `text` (without its sign) is a decimal number: digits with an
// optional fraction, or a point and digits, then an optional exponent.
bool is_decimal_literal(std::string_view text) {
  std::size_t at = skip_digits(text, 0);
  const std::size_t whole_digits = at;
  std::size_t fraction_digits = 0;
  if (at < text.size() && text[at] == '.') {
    const std::size_t start = at + 1;
    at = skip_digits(text, start);
    fraction_digits = at - start;
  }
  if (whole_digits == 0 && fraction_digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t start = at;
    at = skip_digits(text, start);
    if (at == start) return false;
  }
  return at == text.size();
}

// For a decimal literal that does not fit a double: whether it is too large
// (true) or too small (false). Its leading digit's decimal exponent decides;
// the written exponent is read saturated, so any length of digits is fine.
bool overflows(std::string_view unsigned_text) {
  const auto e_at = unsigned_text.find_first_of("eE");
  const std::string_view mantissa = unsigned_text.substr(0, e_at);
  std::int64_t exponent = 0;
  if (e_at != std::string_view::npos) {
    std::string_view written = unsigned_text.substr(e_at + 1);
    bool negative = false;
    if (written.front() == '+' || written.front() == '-') {
      negative = written.front() == '-';
      written.remove_prefix(1);
    }
    for (const char c : written) {
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), std::int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  const auto point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::size_t first_whole = whole.find_first_not_of('0');
  if (first_whole != std::string_view::npos) {
    return exponent + static_cast<std::int64_t>(whole.size() - first_whole) - 1 > 0;
  }
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  const std::size_t first_fraction = fraction.find_first_not_of('0');
  // An all-zero mantissa always fits; the caller never asks about it.
  if (first_fraction == std::string_view::npos) return false;
  return exponent - static_cast<std::int64_t>(first_fraction) - 1 > 0;
}

// Whether `text` is an integer literal within 64 bits, read into `value`.
bool read_integer(std::string_view text, std::int64_t& value) {
  if (!is_integer_literal(text)) return false;
  // Up to 18 digits always fit: summed here, as from_chars would read them.
  const bool signed_text = text.front() == '+' || text.front() == '-';
  if (text.size() - (signed_text ? 1 : 0) <= 18) {
    std::int64_t sum = 0;
    for (const char c : text.substr(signed_text ? 1 : 0)) sum = sum * 10 + (c - '0');
    value = text.front() == '-' ? -sum : sum;
    return true;
  }
  // from_chars takes a '-' but no '+'.
  const std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size();
}

// Rule 7 of a value, a finite float (parse_value has read rule 6's integers
// within 64 bits; one out of that range is read here as a float literal).
// Returns nullopt when the text is no number literal at all.
std::optional<Result<PropertyValue>> parse_number(std::string_view text) {
  std::string_view unsigned_text = text;
  bool negative = false;
  if (!unsigned_text.empty() && (unsigned_text.front() == '+' || unsigned_text.front() == '-')) {
    negative = unsigned_text.front() == '-';
    unsigned_text.remove_prefix(1);
  }
  if (equals_ignoring_case(unsigned_text, "inf") || equals_ignoring_case(unsigned_text, "infinity") ||
      equals_ignoring_case(unsigned_text, "nan")) {
    return invalid(text, kNotFinite);
  }
  if (!is_decimal_literal(unsigned_text)) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  if (error == std::errc::result_out_of_range) {
    if (overflows(unsigned_text)) return invalid(text, kNotFinite);
    value = 0;  // too small to represent
  } else if (error != std::errc() || end != unsigned_text.data() + unsigned_text.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return invalid(text, kNotFinite);
  return PropertyValue::floating(negative ? -value : value);
}

Result<PropertyValue> parse_dict_literal(std::string_view literal, std::size_t level) {
  const std::string_view inner = unicode::trim(literal.substr(1, literal.size() - 2));
  PropertyValue::Map entries;
  if (inner.empty()) return PropertyValue::make_map(std::move(entries));

  std::size_t pair_start = 0;
  std::size_t colon_at = std::string_view::npos;

  // Reads the pair [pair_start, end): the key first, then the value.
  const auto read_pair = [&](std::size_t end, std::string_view context) -> Status {
    const bool has_colon = colon_at != std::string_view::npos;
    const std::string_view key_text = inner.substr(pair_start, (has_colon ? colon_at : end) - pair_start);
    const std::string_view value_text = has_colon ? inner.substr(colon_at + 1, end - colon_at - 1) : std::string_view();
    auto key = extract_dict_key(key_text);
    if (!key) return pass_on(key);
    auto value = parse_value(value_text, level + 1);
    if (!attach_on_failure(value, context)) return pass_on(value);
    entries.insert_or_assign(std::move(*key), std::move(*value));
    return {};
  };

  Status scanned = scan_top_level(inner, {true, true}, [&](std::size_t at, char c) -> Status {
    if (c == ':') {
      if (colon_at == std::string_view::npos) colon_at = at;
      return {};
    }
    if (auto status = read_pair(at, kCtxDictAtComma); !status) return status;
    pair_start = at + 1;
    colon_at = std::string_view::npos;
    return {};
  });
  if (!scanned) return pass_on(scanned);
  const std::size_t key_end = colon_at != std::string_view::npos ? colon_at : inner.size();
  // A last pair without a key is dropped, whatever its value text holds.
  if (!unicode::trim(inner.substr(pair_start, key_end - pair_start)).empty()) {
    if (auto status = read_pair(inner.size(), kCtxDictAtEnd); !status) {
      return pass_on(status);
    }
  }
  return PropertyValue::make_map(std::move(entries));
}

Result<PropertyValue> parse_list_literal(std::string_view literal, std::size_t level) {
  const std::string_view inner = unicode::trim(literal.substr(1, literal.size() - 2));
  PropertyValue::Array items;
  if (inner.empty()) return PropertyValue::make_array(std::move(items));

  std::size_t element_start = 0;

  const auto read_element = [&](std::size_t end, std::string_view context) -> Status {
    const std::string_view element = unicode::trim(inner.substr(element_start, end - element_start));
    if (element.empty()) return {};
    auto value = parse_value(element, level + 1);
    if (!attach_on_failure(value, context)) return pass_on(value);
    items.push_back(std::move(*value));
    return {};
  };

  // Inside brackets a quote character is an ordinary character here.
  Status scanned = scan_top_level(inner, {true, false}, [&](std::size_t at, char c) -> Status {
    if (c != ',') return {};
    if (auto status = read_element(at, kCtxListAtComma); !status) return status;
    element_start = at + 1;
    return {};
  });
  if (!scanned) return pass_on(scanned);
  if (auto status = read_element(inner.size(), kCtxListAtEnd); !status) {
    return pass_on(status);
  }
  return PropertyValue::make_array(std::move(items));
}

// `level` counts the container literals around `text`.
Result<PropertyValue> parse_value(std::string_view text, std::size_t level) {
  const std::string_view value = trim_piece(text);
  if (value.empty()) return invalid(value, kEmptyValue);
  // Most values are integers: read at once, the value made in the result (no
  // rule below would read an integer literal as anything else).
  if (std::int64_t integer = 0; read_integer(value, integer)) return PropertyValue::integer(integer);

  const char first = value.front();
  if (is_quote(first)) {
    if (value.size() > 1 && value.back() == first) {
      auto unescaped = with_context(unescape_string(value.substr(1, value.size() - 2)), kCtxQuotedValue);
      if (!unescaped) return pass_on(unescaped);
      return PropertyValue::string(std::move(*unescaped));
    }
    return invalid(value, cat("Unclosed string literal (expected closing ", first, ")"));
  }
  if (value == "false") return PropertyValue::boolean(false);
  if (value == "true") return PropertyValue::boolean(true);
  if (value == "null" || value == "None") return PropertyValue::unit();

  const bool dict = first == '{' && value.back() == '}';
  const bool list = first == '[' && value.back() == ']';
  if (dict || list) {
    // Nesting comes from the user's text: bound it before recursing.
    if (level >= kMaxNestingDepth) {
      return invalid(value, cat("Property value nesting exceeds the limit of ", kMaxNestingDepth, " levels"));
    }
    return dict ? parse_dict_literal(value, level) : parse_list_literal(value, level);
  }
  if (auto number = parse_number(value)) return std::move(*number);
  return invalid(value, kInvalidValue);
}

// The map of pairs in text order. A few pairs are put in key order here, by
// a stable insertion sort, so that the map takes them as they come instead of
// sorting them with a buffer of its own; equal keys keep their text order
// either way, and the map keeps the last of them.
PropertyMap sorted_map(std::vector<std::pair<std::string, PropertyValue>> entries) {
  if (entries.size() <= 16) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      for (std::size_t j = i; j > 0 && entries[j].first < entries[j - 1].first; --j) {
        std::swap(entries[j], entries[j - 1]);
      }
    }
  }
  return PropertyMap::from_unsorted_entries(std::move(entries));
}

// The pairs of a group read one after the other in text order, each value
// as its pair ends, so that the first failure in the text is the one
// reported.
Result<PropertyMap> read_group(std::string_view group, std::string_view inner) {
  // Pairs in text order; the map keeps the last of equal keys, as a later
  // pair replaces an earlier one. A vector costs one allocation for a few
  // pairs where a tree costs one per pair.
  std::vector<std::pair<std::string, PropertyValue>> entries;
  entries.reserve(4);

  std::size_t pair_start = 0;
  std::string key;
  std::size_t value_start = std::string_view::npos;  // npos until the pair's colon

  const auto read_pair = [&](std::size_t end, std::string_view context) -> Status {
    auto value = parse_value(inner.substr(value_start, end - value_start), 0);
    if (!attach_on_failure(value, context)) return pass_on(value);
    entries.emplace_back(std::move(key), std::move(*value));
    return {};
  };

  // Parentheses are ordinary characters at this level.
  Status scanned = scan_top_level(inner, {false, true}, [&](std::size_t at, char c) -> Status {
    if (c == ':') {
      if (value_start != std::string_view::npos) return invalid(group, kUnexpectedColon);
      key = std::string(trim_piece(inner.substr(pair_start, at - pair_start)));
      if (key.empty()) return invalid(group, kEmptyKey);
      value_start = at + 1;
      return {};
    }
    if (value_start == std::string_view::npos) return invalid(group, kMissingColon);
    if (auto status = read_pair(at, kCtxPropertiesAtComma); !status) return status;
    pair_start = at + 1;
    value_start = std::string_view::npos;
    return {};
  });
  if (!scanned) return pass_on(scanned);
  // Nothing after the last comma: the group ended with a trailing comma.
  if (pair_start == inner.size()) return sorted_map(std::move(entries));
  if (value_start == std::string_view::npos) return invalid(group, kMissingColon);
  if (auto status = read_pair(inner.size(), kCtxPropertiesAtEnd); !status) {
    return pass_on(status);
  }
  return sorted_map(std::move(entries));
}

// Groups of up to this many pairs may be read by read_small_group.
constexpr std::size_t kSmallGroupPairs = 8;

// A group of a few well-formed pairs with distinct keys, as a node's
// properties mostly are: the pairs' texts are put in key order first, and
// each value is then read straight into the map, made at once with room for
// just them. Nullopt for any other group and for one with a value that
// fails to read: read_group reads those (again), and so reports the first
// failure in text order.
std::optional<PropertyMap> read_small_group(std::string_view inner) {
  struct PairText {
    std::string_view key;  // trimmed
    std::string_view value;
  };
  std::array<PairText, kSmallGroupPairs> pairs;
  std::size_t count = 0;
  std::size_t pair_start = 0;
  std::size_t colon = std::string_view::npos;  // npos until the pair's colon
  bool usable = true;
  const auto end_pair = [&](std::size_t end) {
    const std::string_view key =
        colon == std::string_view::npos ? std::string_view() : trim_piece(inner.substr(pair_start, colon - pair_start));
    if (key.empty() || count == pairs.size()) {
      usable = false;
      return;
    }
    pairs[count++] = PairText{key, inner.substr(colon + 1, end - colon - 1)};
  };
  // The same cuts as read_group's; a malformed pair only marks the group.
  (void)scan_top_level(inner, {false, true}, [&](std::size_t at, char c) -> Status {
    if (c == ':') {
      if (colon != std::string_view::npos) usable = false;
      colon = at;
      return {};
    }
    end_pair(at);
    pair_start = at + 1;
    colon = std::string_view::npos;
    return {};
  });
  // Nothing after the last comma: the group ended with a trailing comma.
  if (pair_start != inner.size()) end_pair(inner.size());
  if (!usable) return std::nullopt;

  for (std::size_t i = 1; i < count; ++i) {
    for (std::size_t j = i; j > 0 && pairs[j].key < pairs[j - 1].key; --j) std::swap(pairs[j], pairs[j - 1]);
  }
  for (std::size_t i = 1; i < count; ++i) {
    if (pairs[i].key == pairs[i - 1].key) return std::nullopt;
  }
  PropertyMap::Builder map(count);
  for (std::size_t i = 0; i < count; ++i) {
    // An integer, as most values are, goes in without a result around it.
    const std::string_view text = trim_piece(pairs[i].value);
    if (std::int64_t integer = 0; read_integer(text, integer)) {
      map.push(pairs[i].key, PropertyValue::integer(integer));
      continue;
    }
    auto value = parse_value(text, 0);
    if (!value) return std::nullopt;
    map.push(pairs[i].key, std::move(*value));
  }
  return std::move(map).finish();
}

}  // namespace

Result<PropertyMap> parse_properties(std::string_view text) {
  const std::string_view group = unicode::trim(text);
  if (group.empty() || group.front() != '{' || group.back() != '}') return invalid(group, kNotInBraces);
  const std::string_view inner = unicode::trim(group.substr(1, group.size() - 2));
  if (inner.empty()) return PropertyMap::from_unsorted_entries({});
  if (std::optional<PropertyMap> map = read_small_group(inner)) return std::move(*map);
  return read_group(group, inner);
}

Result<PropertyValue> parse_property_value(std::string_view text) { return parse_value(text, 0); }

Result<std::string> extract_dict_key(std::string_view text) {
  const std::string_view key = unicode::trim(text);
  if (key.empty()) return invalid(key, kEmptyDictKey);
  if (key.size() >= 2 && is_quote(key.front()) && key.back() == key.front()) {
    return with_context(unescape_string(key.substr(1, key.size() - 2)), kCtxDictKey);
  }
  return std::string(key);
}

Result<std::string> unescape_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (at + 1 == text.size()) return invalid(text, kIncompleteEscape);
    const char escaped = text[++at];
    switch (escaped) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      case '0': out += '\0'; break;
      // Any other character keeps its backslash; the rest of a multi-byte
      // character follows as ordinary bytes.
      default: append(out, '\\', escaped); break;
    }
  }
  return out;
}

}  // namespace quorvex
