#pragma once
// SHA-256 (FIPS 180-4) over a sequence of byte strings, as if concatenated.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace quorvex {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::initializer_list<std::string_view> parts);
inline Sha256Digest sha256(std::string_view data) { return sha256({data}); }

}  // namespace quorvex
