#pragma once
// Python classes built from a specification: one heap type per class, created
// on first use and kept for the process.
//
// Every class has the same shape: base `object`, full name "builtins.<Class>"
// (so `__module__` is "builtins"), the default flags only (no subclassing, no
// instance `__dict__`, no weak references, no cyclic GC; the type itself stays
// mutable), and instances that hold one native record next to a borrow flag
// (the record alone where it is plain, see kPlainRecord).
// Type objects are only created and read under the interpreter lock.

#include <array>
#include <cstddef>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "quorvex/python/binding/arguments.hpp"
#include "quorvex/python/binding/borrow.hpp"
#include "quorvex/python/binding/errors.hpp"
#include "quorvex/python/binding/python.hpp"
#include "quorvex/python/binding/ref.hpp"

namespace quorvex::py {

// Set for a record that never changes once made, is only ever borrowed
// shared and cannot fail to construct: its instances hold the record alone,
// with no borrow flag and no construction mark (a large result holds
// millions of them). Specialised next to the record's definition.
template <typename Record>
inline constexpr bool kPlainRecord = false;

// The layout of an instance whose record is `Record`.
template <typename Record, bool plain = kPlainRecord<Record>>
struct Instance {
  PyObject_HEAD BorrowFlag borrow;
  bool live;  // the record is constructed
  alignas(Record) unsigned char storage[sizeof(Record)];

  Record& record() noexcept { return *std::launder(reinterpret_cast<Record*>(storage)); }
};

template <typename Record>
struct Instance<Record, true> {
  PyObject_HEAD alignas(Record) unsigned char storage[sizeof(Record)];

  Record& record() noexcept { return *std::launder(reinterpret_cast<Record*>(storage)); }
};

template <typename Record>
Instance<Record>* as_instance(PyObject* object) noexcept {
  return reinterpret_cast<Instance<Record>*>(object);
}

// What a class looks like to Python. Every pointer must have static storage
// duration: the interpreter keeps the name, the method table and the
// attribute table by pointer.
struct ClassSpec {
  const char* full_name;  // "builtins.<Class>"
  const char* doc;        // the documentation text with its text signature; null for none
  int basic_size;         // sizeof(Instance<Record>)
  destructor dealloc;     // dealloc_instance<Record>
  newfunc constructor;    // null: the refusing constructor
  reprfunc str = nullptr;
  reprfunc repr = nullptr;
  richcmpfunc richcompare = nullptr;
  PyMethodDef* methods = nullptr;  // null-terminated table, or null
  PyGetSetDef* getset = nullptr;   // null-terminated table, or null

  // The bare class name (the part after "builtins.").
  const char* name() const noexcept;
};

// The type object of `spec`, created on first use (borrowed; it lives for the
// process). On failure: null with RuntimeError "An error occurred while
// initializing class {}" set, caused by the interpreter's own error.
PyTypeObject* type_object(const ClassSpec& spec);

// The tp_new of classes that Python may not construct: TypeError
// "cannot create '{}.{}' instances" with the type's __module__ and __qualname__.
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// The tp_dealloc of every class: drops the record, frees the object and the
// instance's reference to its heap type.
template <typename Record>
void dealloc_instance(PyObject* self) {
  entry_point(0, [&] {
    PyTypeObject* type = Py_TYPE(self);
    Instance<Record>* instance = as_instance<Record>(self);
    if constexpr (kPlainRecord<Record>) {
      instance->record().~Record();
    } else if (instance->live) {
      instance->live = false;
      instance->record().~Record();
    }
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(type);
    return 0;
  });
}

// A new instance of `type` holding a record built from `args`. Null with a
// Python exception set on failure (C++ exceptions of the record's constructor
// propagate after the half-made object is dropped).
template <typename Record, typename... Args>
PyRef new_instance(PyTypeObject* type, Args&&... args) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyRef object = PyRef::steal(alloc(type, 0));
  if (!object) return object;
  Instance<Record>* instance = as_instance<Record>(object.get());
  if constexpr (kPlainRecord<Record>) {
    static_assert(std::is_nothrow_constructible_v<Record, Args&&...>);
    new (instance->storage) Record(std::forward<Args>(args)...);
  } else {
    new (&instance->borrow) BorrowFlag();
    instance->live = false;
    new (instance->storage) Record(std::forward<Args>(args)...);
    instance->live = true;
  }
  return object;
}

// The same for the class of `spec`.
template <typename Record, typename... Args>
PyRef new_instance(const ClassSpec& spec, Args&&... args) {
  PyTypeObject* type = type_object(spec);
  if (type == nullptr) return {};
  return new_instance<Record>(type, std::forward<Args>(args)...);
}

// Method table entries. `doc` carries the text signature:
// "name($self, ...)\n--\n\n".
inline PyMethodDef noargs_method_def(const char* name, PyCFunction function, const char* doc) noexcept {
  return {name, function, METH_NOARGS, doc};
}
inline PyMethodDef keywords_method_def(const char* name, PyCFunctionWithKeywords function, const char* doc) noexcept {
  // The interpreter calls it with the keyword signature that the flags name.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), METH_VARARGS | METH_KEYWORDS,
          doc};
}
// A method called in the vectorcall form: positional values, their count,
// and the tuple of keyword names whose values follow them (or null).
using FastKeywordsFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyMethodDef fast_keywords_method_def(const char* name, FastKeywordsFunction function, const char* doc) noexcept {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), METH_FASTCALL | METH_KEYWORDS,
          doc};
}
inline constexpr PyMethodDef kMethodTableEnd = {nullptr, nullptr, 0, nullptr};

// How a method borrows its object.
enum class BorrowMode { Shared, Exclusive };

// Runs `body(record)` with the object borrowed as `mode` says; a conflicting
// borrow raises its RuntimeError instead. Not an entry point by itself.
template <typename Record, BorrowMode mode, typename Body>
PyObject* run_borrowed(PyObject* self, Body&& body) {
  Instance<Record>* instance = as_instance<Record>(self);
  if constexpr (kPlainRecord<Record>) {
    static_assert(mode == BorrowMode::Shared);
    return body(instance->record());
  } else if constexpr (mode == BorrowMode::Shared) {
    SharedBorrow borrow(instance->borrow);
    if (!borrow.ok()) return nullptr;
    return body(instance->record());
  } else {
    ExclusiveBorrow borrow(instance->borrow);
    if (!borrow.ok()) return nullptr;
    return body(instance->record());
  }
}

// Runs `body(record)` as an entry point with the object borrowed as `mode`
// says; a conflicting borrow raises its RuntimeError instead.
template <typename Record, BorrowMode mode, typename Body>
PyObject* with_borrowed(PyObject* self, Body&& body) {
  return entry_point<PyObject*>(nullptr, [&]() -> PyObject* { return run_borrowed<Record, mode>(self, body); });
}

// A call's arguments as matched to a signature: one borrowed object (or null
// when an optional one was not given) per parameter, and the surplus
// positional arguments of a varargs signature.
struct CallArguments {
  std::span<PyObject* const> values;
  PyObject* varargs;  // a tuple; null without varargs
};

// Adapters from a body on the record to the interpreter's function types.
// `body` returns a new reference, or null with a Python exception set.
//   noargs:   PyObject* body(Record&)                      (METH_NOARGS; also tp_str / tp_repr)
//   keywords: PyObject* body(Record&, PyObject* args, PyObject* kwargs)
//   matched:  PyObject* body(Record&, const CallArguments&)
// A matched method matches its arguments to `signature` before it borrows
// the object, so a call with wrong arguments is refused for them even while
// the object is borrowed by a call still running; converting the matched
// arguments happens in `body`, under the borrow.
template <typename Record, BorrowMode mode, auto body>
PyObject* noargs_method(PyObject* self, PyObject* /*unused*/) {
  return with_borrowed<Record, mode>(self, [](Record& record) { return body(record); });
}
template <typename Record, BorrowMode mode, auto body>
PyObject* unary_slot(PyObject* self) {
  return with_borrowed<Record, mode>(self, [](Record& record) { return body(record); });
}
template <typename Record, BorrowMode mode, auto body>
PyObject* keywords_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_borrowed<Record, mode>(self, [&](Record& record) { return body(record, args, kwargs); });
}
// A matched method is called in the vectorcall form (fast_keywords_method_def).
template <typename Record, BorrowMode mode, const Signature& signature, auto body>
PyObject* matched_method(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* kwnames) {
  return entry_point<PyObject*>(nullptr, [&]() -> PyObject* {
    std::array<PyObject*, signature.parameters.size()> values{};
    PyRef varargs;
    if (!match_arguments(signature, args, count, kwnames, values, &varargs)) return nullptr;
    const CallArguments arguments{values, varargs.get()};
    return run_borrowed<Record, mode>(self, [&](Record& record) { return body(record, arguments); });
  });
}

// The qualified name of an object's type, as the conversion messages print it.
std::string type_name_of(PyObject* object);

// The record of `object` when it is an instance of the class of `spec`;
// otherwise null with TypeError "'{}' object cannot be cast as '{}'" set.
template <typename Record>
Instance<Record>* downcast(PyObject* object, const ClassSpec& spec) {
  PyTypeObject* type = type_object(spec);
  if (type == nullptr) return nullptr;
  if (Py_TYPE(object) == type) return as_instance<Record>(object);
  raise_type_error(std::string("'") + type_name_of(object) + "' object cannot be cast as '" + spec.name() + "'");
  return nullptr;
}

}  // namespace quorvex::py
