#pragma once

#include <cstddef>

namespace quorvex {

// The one depth limit for recursion over user-controlled nesting (schema
// parentheses and arrows, term applications, property literals, Python
// containers). Small enough that every walk over a compiled pattern stays far
// inside a pool thread's stack.
inline constexpr std::size_t kMaxNestingDepth = 256;

}  // namespace quorvex
