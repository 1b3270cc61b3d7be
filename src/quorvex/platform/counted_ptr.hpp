#pragma once
// A shared pointer of one word for objects a store keeps by the million
// (property maps, edge rows): the object keeps the count of its pointers in
// a member `std::atomic<std::uint32_t> handles`, 1 when it is made for the
// pointer that adopts it. Copies share the object; the last one dropped
// deletes it. Any thread may copy or drop pointers to one object at once.
// Only functions that touch the count need T complete.

#include <atomic>
#include <cstdint>
#include <utility>

namespace quorvex {

template <typename T>
class CountedPtr {
 public:
  CountedPtr() noexcept = default;  // holds nothing
  // Takes over the one count of a new object; null holds nothing.
  explicit CountedPtr(T* adopted) noexcept : object_(adopted) {}
  CountedPtr(const CountedPtr& other) noexcept : object_(other.object_) {
    // Relaxed is enough: the new copy was reachable only through an existing one.
    if (object_ != nullptr) object_->handles.fetch_add(1, std::memory_order_relaxed);
  }
  CountedPtr(CountedPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  CountedPtr& operator=(CountedPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~CountedPtr() { reset(); }

  // Gives up this pointer's count and holds nothing.
  void reset() noexcept {
    T* const object = std::exchange(object_, nullptr);
    // acq_rel: the last one out sees every write made through the others.
    if (object != nullptr && object->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
  }

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  friend bool operator==(const CountedPtr&, const CountedPtr&) = default;

 private:
  T* object_ = nullptr;
};

}  // namespace quorvex
