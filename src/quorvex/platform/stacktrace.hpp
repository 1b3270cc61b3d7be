#pragma once
// Stack traces of the calling thread: captured as raw return addresses
// (cheap, no allocation, safe to take on a lock's slow path) and turned into
// text with symbol names only when someone wants to read them.

#include <array>
#include <cstddef>
#include <span>
#include <string>

namespace quorvex {

class StackTrace {
 public:
  static constexpr std::size_t kMaxFrames = 64;

  StackTrace() = default;

  // The calling thread's stack, innermost frame first, starting at the caller
  // of capture() after dropping `skip` further frames. Allocates nothing.
  static StackTrace capture(std::size_t skip = 0) noexcept;

  std::span<void* const> frames() const noexcept { return {frames_.data(), size_}; }
  bool empty() const noexcept { return size_ == 0; }

  // The full multi-line form, one frame per line, no final line break:
  //    0: quorvex::RwLock::lock_slow()+0x4f (/path/to/binary)
  // A frame whose function has no exported name shows its module offset.
  // Names come from the dynamic symbol table, so executables need -rdynamic.
  std::string to_string() const;

 private:
  std::array<void*, kMaxFrames> frames_{};
  std::size_t size_ = 0;
};

}  // namespace quorvex
