/*
 * Renders a Uid's 32 bytes as hexadecimal text through hex_encode.
 */
#include "quorvex/utils/uid.hpp"

#include "quorvex/platform/hex.hpp"

namespace quorvex {

std::string Uid::to_hex() const { return hex_encode(bytes); }

}  // namespace quorvex
