#pragma once
// Identifiers of the store: a type's SHA-256 digest names the type, the node
// of that type and the term stored for it; an edge is named by its end nodes.

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace quorvex {

struct Uid {
  std::array<std::uint8_t, 32> bytes{};

  friend auto operator<=>(const Uid&, const Uid&) = default;

  // 64 lowercase hexadecimal digits.
  std::string to_hex() const;

  template <typename H>
  friend H AbslHashValue(H h, const Uid& uid) {
    return H::combine_contiguous(std::move(h), uid.bytes.data(), uid.bytes.size());
  }
};

struct EdgeUid {
  Uid start;
  Uid end;

  friend auto operator<=>(const EdgeUid&, const EdgeUid&) = default;

  template <typename H>
  friend H AbslHashValue(H h, const EdgeUid& uid) {
    return H::combine(std::move(h), uid.start, uid.end);
  }
};

}  // namespace quorvex
