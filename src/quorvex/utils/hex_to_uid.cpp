#include "quorvex/utils/hex_to_uid.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quorvex/platform/hex.hpp"
#include "quorvex/platform/text.hpp"

namespace quorvex {

#if !defined(__SSE2__)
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

}  // namespace
#endif

bool decode_uid_hex(std::string_view text, Uid& uid, bool& lowercase) noexcept {
  if (text.size() != 2 * uid.bytes.size()) return false;
#if defined(__SSE2__)
  // Sixteen digits at a time: a batch update reads ten thousand keys, and a
  // digit-by-digit loop spends more on them than on the update itself.
  unsigned valid = 0xFFFFFFFFu;
  unsigned upper = 0;
  for (std::size_t half = 0; half < 2; ++half) {
    __m128i words[2];
    for (std::size_t part = 0; part < 2; ++part) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + 32 * half + 16 * part));
      const __m128i folded = _mm_or_si128(c, _mm_set1_epi8(0x20));
      // Signed compares: bytes from 0x80 up are negative and neither.
      const __m128i digit =
          _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
      const __m128i letter =
          _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
      valid &= static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, letter))) | 0xFFFF0000u;
      upper |= static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(letter, _mm_cmplt_epi8(c, _mm_set1_epi8('a')))));
      // '0'-'9' are 0x30-0x39, letters 0x?1-0x?6 in either case.
      const __m128i value =
          _mm_add_epi8(_mm_and_si128(c, _mm_set1_epi8(0x0F)), _mm_and_si128(letter, _mm_set1_epi8(9)));
      // Each 16-bit lane: the first digit (high nibble) in its low byte.
      words[part] =
          _mm_or_si128(_mm_slli_epi16(_mm_and_si128(value, _mm_set1_epi16(0x00FF)), 4), _mm_srli_epi16(value, 8));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uid.bytes.data() + 16 * half), _mm_packus_epi16(words[0], words[1]));
  }
  lowercase = upper == 0;
  return valid == 0xFFFFFFFFu;
#else
  unsigned bad = 0;
  bool upper = false;
  for (std::size_t i = 0; i < uid.bytes.size(); ++i) {
    const unsigned char first = static_cast<unsigned char>(text[2 * i]);
    const unsigned char second = static_cast<unsigned char>(text[2 * i + 1]);
    const std::uint8_t hi = kDigits[first];
    const std::uint8_t lo = kDigits[second];
    bad |= static_cast<unsigned>(hi | lo) & 16u;
    upper |= (first >= 'A' && first <= 'F') || (second >= 'A' && second <= 'F');
    uid.bytes[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 15u));
  }
  lowercase = !upper;
  return bad == 0;
#endif
}

Result<Uid> hex_to_uid(std::string_view text) {
  constexpr const char* kContext = "hex str to uid";
  // Keys of batch updates and views are read by the ten thousand: no
  // intermediate byte vector for the common, well-formed case.
  Uid uid;
  if (bool lowercase = false; decode_uid_hex(text, uid, lowercase)) return uid;
  auto bytes = hex_decode(text);
  if (!bytes) {
    return fail(errors::HexConversionError{cat("Invalid hex string: ", text, " - '", bytes.error(), "'"), kContext});
  }
  if (bytes->size() != uid.bytes.size()) {
    return fail(errors::HexConversionError{cat("Uid must be 32 bytes, got ", bytes->size()), kContext});
  }
  std::ranges::copy(*bytes, uid.bytes.begin());
  return uid;
}

}  // namespace quorvex
