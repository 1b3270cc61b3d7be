/*
 * Keeps a foreign object alive through a heap block that holds the object pointer and an atomic
 * count of handles. Copying a handle raises the count. The handle that drops the last count calls
 * the process-wide release action, if one is installed, and then frees the block. That action
 * lives in one global slot that can be set only once.
 */
#include "quorvex/platform/opaque.hpp"

#include <utility>

namespace quorvex {
namespace {

std::atomic<OpaqueHandle::ReleaseAction> g_release_action{nullptr};

}  // namespace

bool OpaqueHandle::install_release_action(ReleaseAction action) noexcept {
  ReleaseAction expected = nullptr;
  // Succeeds only while the slot is still null, so a second install leaves the first action in
  // place and returns false.
  return g_release_action.compare_exchange_strong(expected, action, std::memory_order_acq_rel);
}

// The count starts at 1, for the handle returned here.
OpaqueHandle OpaqueHandle::adopt(void* object) { return OpaqueHandle(new Block{{1}, object}); }

OpaqueHandle::OpaqueHandle(const OpaqueHandle& other) noexcept : block_(other.block_) {
  // Relaxed is enough for an increment: the new copy was reachable only
  // through an existing one.
  if (block_ != nullptr) block_->count.fetch_add(1, std::memory_order_relaxed);
}

OpaqueHandle::OpaqueHandle(OpaqueHandle&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}

// The count is raised before the swap; the old block is dropped when `copy` goes out of scope.
OpaqueHandle& OpaqueHandle::operator=(const OpaqueHandle& other) noexcept {
  if (this != &other) {
    OpaqueHandle copy(other);
    std::swap(block_, copy.block_);
  }
  return *this;
}

OpaqueHandle& OpaqueHandle::operator=(OpaqueHandle&& other) noexcept {
  if (this != &other) {
    drop();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

OpaqueHandle::~OpaqueHandle() { drop(); }

void OpaqueHandle::drop() noexcept {
  Block* block = std::exchange(block_, nullptr);
  if (block == nullptr) return;
  // acq_rel: the last dropper must see every write made through other copies
  // before it releases the object.
  if (block->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // With no action installed, only the block is freed and the object is left unreleased.
  if (const ReleaseAction action = g_release_action.load(std::memory_order_acquire)) action(block->object);
  delete block;
}

const void* OpaqueHandle::identity() const noexcept { return block_ != nullptr ? block_->object : nullptr; }

void* OpaqueHandle::object() const noexcept { return block_ != nullptr ? block_->object : nullptr; }

// A snapshot only; other threads may change the count right after it is read.
std::size_t OpaqueHandle::use_count() const noexcept {
  return block_ != nullptr ? block_->count.load(std::memory_order_relaxed) : 0;
}

}  // namespace quorvex
