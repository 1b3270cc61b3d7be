#pragma once
// Identifiers of the store: a type's SHA-256 digest names the type, the node
// of that type and the term stored for it; an edge is named by its end nodes.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

namespace quorvex {

struct Uid {
  std::array<std::uint8_t, 32> bytes{};

  friend auto operator<=>(const Uid&, const Uid&) = default;
  // Four word compares: equality runs in every index lookup, and a call to
  // memcmp costs more than the compare. Each word is read on its own: read
  // as arrays, GCC copies both Uids through the stack first.
  friend bool operator==(const Uid& a, const Uid& b) noexcept {
    return ((a.word(0) ^ b.word(0)) | (a.word(1) ^ b.word(1)) | (a.word(2) ^ b.word(2)) | (a.word(3) ^ b.word(3))) == 0;
  }
  // The bytes [8 * i, 8 * i + 8) as one word.
  std::uint64_t word(std::size_t i) const noexcept {
    std::uint64_t value;
    std::memcpy(&value, bytes.data() + 8 * i, sizeof value);
    return value;
  }

  // 64 lowercase hexadecimal digits.
  std::string to_hex() const;

  // The bytes are a SHA-256 digest, already uniform: eight of them, mixed
  // with the map's per-process seed, hash as well as all 32 and much faster.
  template <typename H>
  friend H AbslHashValue(H h, const Uid& uid) {
    std::uint64_t prefix;
    std::memcpy(&prefix, uid.bytes.data(), sizeof prefix);
    return H::combine(std::move(h), prefix);
  }
};

struct EdgeUid {
  Uid start;
  Uid end;

  friend auto operator<=>(const EdgeUid&, const EdgeUid&) = default;
  friend bool operator==(const EdgeUid& a, const EdgeUid& b) noexcept { return a.start == b.start && a.end == b.end; }

  template <typename H>
  friend H AbslHashValue(H h, const EdgeUid& uid) {
    return H::combine(std::move(h), uid.start, uid.end);
  }
};

}  // namespace quorvex
