/*
 * Forwards resize and release of a raw block to TBB's scalable_realloc and scalable_free, without
 * throwing.
 */
#include "quorvex/platform/small_set.hpp"

#include <tbb/scalable_allocator.h>

namespace quorvex::small_set_detail {

void* resize(void* block, std::size_t bytes) noexcept { return scalable_realloc(block, bytes); }

void release(void* block) noexcept { scalable_free(block); }

}  // namespace quorvex::small_set_detail
