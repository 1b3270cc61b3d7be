#pragma once
// Hexadecimal codec. Decoding reports the codec's own reason texts, which the
// identifier layer embeds in its messages.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

// Two lowercase digits per byte, most significant digit first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Accepts upper- and lowercase digits. Fails with "Odd number of digits" or
// "Invalid character {c} at position {i}" (the byte shown as a quoted,
// escaped character, its index counted in bytes from 0).
std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text);

}  // namespace quorvex
