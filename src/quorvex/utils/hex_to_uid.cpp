#include "quorvex/utils/hex_to_uid.hpp"

#include <algorithm>

#include "quorvex/platform/text.hpp"
#include "quorvex/platform/hex.hpp"

namespace quorvex {

Result<Uid> hex_to_uid(std::string_view text) {
  constexpr const char* kContext = "hex str to uid";
  auto bytes = hex_decode(text);
  if (!bytes) {
    return fail(errors::HexConversionError{cat("Invalid hex string: ", text, " - '", bytes.error(), "'"),
                                           kContext});
  }
  Uid uid;
  if (bytes->size() != uid.bytes.size()) {
    return fail(errors::HexConversionError{cat("Uid must be 32 bytes, got ", bytes->size()), kContext});
  }
  std::ranges::copy(*bytes, uid.bytes.begin());
  return uid;
}

}  // namespace quorvex
