#pragma once

#include <string_view>

#include "quorvex/errors.hpp"
#include "quorvex/utils/uid.hpp"

namespace quorvex {

// Reads the hexadecimal form of a Uid (either case). Fails with
// HexConversionError (context "hex str to uid"); attaches no context text.
[[nodiscard]] Result<Uid> hex_to_uid(std::string_view text);

// Decodes a well-formed text of a Uid (its length, digits of either case)
// into `uid`; false for any other text, whose failure hex_to_uid words.
// `lowercase` tells whether the text has no uppercase digit: two such texts
// denote one Uid only when they are equal.
[[nodiscard]] bool decode_uid_hex(std::string_view text, Uid& uid, bool& lowercase) noexcept;

}  // namespace quorvex
