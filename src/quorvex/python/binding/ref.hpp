#pragma once
// PyRef: one owned (strong) reference to a Python object. Only ever created,
// copied and dropped by a thread that holds the interpreter lock. Dropping
// one never runs Python code inside an entry point: a last reference is
// released when the entry point ends (see gil.hpp), so no destructor can be
// where the interpreter ends a thread at exit.

#include <utility>

#include "quorvex/python/binding/python.hpp"

namespace quorvex::py {

// Gives up one reference: at once when that cannot run Python code (or
// outside an entry point), through the pending-release queue otherwise, and
// never on a thread that may no longer touch Python objects (gil.hpp).
void drop_reference(PyObject* object) noexcept;

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (null allowed: an empty handle).
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference to a borrowed object (null allowed).
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() {
    if (object_ != nullptr) drop_reference(object_);
  }

  PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller (e.g. as a function's return value).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  void reset() noexcept { PyRef().swap(*this); }
  void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace quorvex::py
