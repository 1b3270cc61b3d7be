#include "quorvex/utils/hex_to_uid.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "quorvex/platform/hex.hpp"
#include "quorvex/platform/text.hpp"

namespace quorvex {

namespace {

// The value of a hexadecimal digit of either case, or 16 for any other byte.
constexpr std::array<std::uint8_t, 256> kDigits = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(16);
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
  return table;
}();

// Decodes a well-formed text of a Uid's length straight into `uid`; false
// for anything else, whose error the general path words.
bool decode_in_place(std::string_view text, Uid& uid) noexcept {
  if (text.size() != 2 * uid.bytes.size()) return false;
  unsigned bad = 0;
  for (std::size_t i = 0; i < uid.bytes.size(); ++i) {
    const std::uint8_t hi = kDigits[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t lo = kDigits[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= static_cast<unsigned>(hi | lo) & 16u;
    uid.bytes[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 15u));
  }
  return bad == 0;
}

}  // namespace

Result<Uid> hex_to_uid(std::string_view text) {
  constexpr const char* kContext = "hex str to uid";
  // Keys of batch updates and views are read by the ten thousand: no
  // intermediate byte vector for the common, well-formed case.
  if (Uid uid; decode_in_place(text, uid)) return uid;
  auto bytes = hex_decode(text);
  if (!bytes) {
    return fail(errors::HexConversionError{cat("Invalid hex string: ", text, " - '", bytes.error(), "'"), kContext});
  }
  Uid uid;
  if (bytes->size() != uid.bytes.size()) {
    return fail(errors::HexConversionError{cat("Uid must be 32 bytes, got ", bytes->size()), kContext});
  }
  std::ranges::copy(*bytes, uid.bytes.begin());
  return uid;
}

}  // namespace quorvex
