#pragma once
// A counted reference to a foreign object (a Python object kept in a property
// value). The core never looks inside the object: it only shares it, compares
// its identity and gives it back. Every copy shares one foreign reference;
// copying bumps a native atomic count and never calls into the foreign
// runtime, so copies may be made on any thread. When the last copy goes away,
// the release action that the binding layer installed is called with the
// object, on whichever thread dropped it; that action decides whether it can
// release at once or must queue the release for a thread that holds the
// interpreter lock.

#include <atomic>
#include <cstddef>
#include <string_view>

namespace quorvex {

class OpaqueHandle {
 public:
  // Called once per adopted object, when its last handle is dropped. Must not
  // throw; it may run on any thread.
  using ReleaseAction = void (*)(void* object) noexcept;

  // The type name the text form of a property value shows for such a value.
  static constexpr std::string_view kTypeName = "quorvex::properties::PyOpaque";

  // Installs the process-wide release action. The first installation wins;
  // returns false (and changes nothing) when another action is already in
  // place. Without an action, dropped objects are never released (leaked),
  // which only happens in processes without the binding layer.
  static bool install_release_action(ReleaseAction action) noexcept;

  // Takes over one reference to `object` that the caller owns. `object` must
  // not be null. Throws std::bad_alloc when the count cannot be allocated (the
  // caller still owns its reference then).
  static OpaqueHandle adopt(void* object);

  OpaqueHandle(const OpaqueHandle& other) noexcept;
  OpaqueHandle(OpaqueHandle&& other) noexcept;
  OpaqueHandle& operator=(const OpaqueHandle& other) noexcept;
  OpaqueHandle& operator=(OpaqueHandle&& other) noexcept;
  ~OpaqueHandle();

  // The object's identity: two handles refer to the same foreign object
  // exactly when their identities are equal. Null only for a moved-from handle.
  const void* identity() const noexcept;
  // The object itself, for the binding layer to hand back out (it adds its own
  // reference for that). Null only for a moved-from handle.
  void* object() const noexcept;

  // How many handles share the object now (for tests and diagnostics).
  std::size_t use_count() const noexcept;

 private:
  struct Block {
    std::atomic<std::size_t> count;
    void* object;
  };

  explicit OpaqueHandle(Block* block) noexcept : block_(block) {}
  void drop() noexcept;

  Block* block_;
};

}  // namespace quorvex
