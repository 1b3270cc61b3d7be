#pragma once
// Building texts from pieces. (Debian's Abseil has its own string_view type,
// so its StrCat does not take std::string_view.)

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace quorvex {
namespace text_detail {

inline void append(std::string& out, std::string_view piece) { out.append(piece); }
inline void append(std::string& out, char piece) { out.push_back(piece); }

template <std::integral Int>
requires(!std::same_as<Int, char> && !std::same_as<Int, bool>) void append(std::string& out, Int value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

}  // namespace text_detail

// Concatenates texts, characters and integers (in decimal).
template <typename... Pieces>
std::string cat(const Pieces&... pieces) {
  std::string out;
  (text_detail::append(out, pieces), ...);
  return out;
}

// Appends to `out` what cat would return.
template <typename... Pieces>
void append(std::string& out, const Pieces&... pieces) {
  (text_detail::append(out, pieces), ...);
}

}  // namespace quorvex
