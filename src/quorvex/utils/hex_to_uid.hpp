#pragma once

#include <string_view>

#include "quorvex/errors.hpp"
#include "quorvex/utils/uid.hpp"

namespace quorvex {

// Reads the hexadecimal form of a Uid (either case). Fails with
// HexConversionError (context "hex str to uid"); attaches no context text.
[[nodiscard]] Result<Uid> hex_to_uid(std::string_view text);

}  // namespace quorvex
