/*
 * Converts Python argument objects into native values: text, booleans, dicts, fixed-length tuples,
 * sequences and 32-bit unsigned integers. Each extractor returns an empty optional or null with a
 * Python exception set. Refusals of the wrong kind go through raise_cast_error, which names the
 * object's type and the expected type. extract_str copies what extract_str_view finds, and
 * extract_bool asks is_numpy_bool before calling a type's __bool__.
 */
#include "quorvex/python/binding/convert.hpp"

#include "quorvex/platform/text.hpp"
#include "quorvex/python/binding/class_spec.hpp"

namespace quorvex::py {

std::string cast_error_message(PyObject* object, std::string_view expected) {
  return cat("'", type_name_of(object), "' object cannot be cast as '", expected, "'");
}

PyObject* raise_cast_error(PyObject* object, std::string_view expected) {
  // Building the message can throw std::bad_alloc; it is turned into MemoryError here so no C++
  // exception leaves, and both paths return null.
  try {
    return raise_type_error(cast_error_message(object, expected));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

std::optional<std::string_view> extract_str_view(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    raise_cast_error(object, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The buffer is cached on the str and owned by it, which is why the view lives only as long as
  // the object; on null the interpreter's exception is already set.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::optional<std::string> extract_str(PyObject* object) {
  std::optional<std::string_view> text = extract_str_view(object);
  if (!text) return std::nullopt;
  // The copy frees the result from the object's lifetime.
  return std::string(*text);
}

namespace {

// A numpy boolean scalar: its type's module is "numpy" and its name "bool_"
// (numpy 1) or "bool" (numpy 2).
bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  // A missing or non-str __module__ clears the lookup error and answers no, so the caller raises
  // its own cast error instead.
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  // The module is checked first, so a type named "bool" from any other module is never accepted.
  if (PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

}  // namespace

std::optional<bool> extract_bool(PyObject* object) {
  // True and False are singletons and bool cannot be subclassed, so identity suffices; 1 or 0
  // falls through and is refused.
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  if (!is_numpy_bool(object)) {
    raise_cast_error(object, "bool");
    return std::nullopt;
  }
  // Looked up on the type, as the interpreter looks up special methods.
  PyRef method = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__bool__"));
  if (!method) {
    PyErr_Clear();
    raise_type_error(cat("object of type '", type_name_of(object), "' does not define a '__bool__' conversion"));
    return std::nullopt;
  }
  // The method comes from the type unbound, so the object is passed as its only argument.
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), object, nullptr));
  if (!result) return std::nullopt;
  if (result.get() == Py_True) return true;
  if (result.get() == Py_False) return false;
  // A __bool__ returning anything but True or False is refused with the result's own type in the
  // message.
  raise_cast_error(result.get(), "bool");
  return std::nullopt;
}

PyObject* extract_dict(PyObject* object) {
  // Borrowed: no new reference is taken, so the caller must keep `object` alive.
  if (PyDict_Check(object)) return object;
  return raise_cast_error(object, "dict");
}

std::optional<std::vector<PyRef>> extract_tuple(PyObject* object, std::size_t length) {
  if (!PyTuple_Check(object)) {
    raise_cast_error(object, "tuple");
    return std::nullopt;
  }
  const Py_ssize_t size = PyTuple_Size(object);
  if (size < 0) return std::nullopt;
  if (static_cast<std::size_t>(size) != length) {
    // For length 2 and a 3-tuple: "expected tuple of length 2, but got tuple of length 3".
    raise_value_error(cat("expected tuple of length ", length, ", but got tuple of length ", size));
    return std::nullopt;
  }
  std::vector<PyRef> items;
  items.reserve(length);
  for (Py_ssize_t i = 0; i < size; ++i) items.push_back(PyRef::borrow(PyTuple_GetItem(object, i)));
  return items;
}

std::optional<std::vector<PyRef>> extract_sequence(PyObject* object) {
  // This precedes the sequence check because a str passes PySequence_Check; "ab" would otherwise
  // become ["a", "b"].
  if (PyUnicode_Check(object)) {
    raise_type_error(kStrIsNotAList);
    return std::nullopt;
  }
  // A dict or a set is refused here.
  if (PySequence_Check(object) == 0) {
    raise_cast_error(object, "Sequence");
    return std::nullopt;
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) return std::nullopt;
  std::vector<PyRef> items;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) items.push_back(std::move(item));
  // PyIter_Next returns null both at the end and on error; only a pending exception tells them
  // apart, and the items read so far are dropped.
  if (PyErr_Occurred() != nullptr) return std::nullopt;
  return items;
}

std::optional<std::uint32_t> extract_u32(PyObject* object) {
  // A float is refused here with the interpreter's TypeError.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return std::nullopt;
  const long long value = PyLong_AsLongLong(index.get());
  // -1 is also a valid value, so only a pending exception marks failure; ints beyond long long
  // raise the interpreter's own OverflowError.
  if (value == -1 && PyErr_Occurred() != nullptr) return std::nullopt;
  // -1 and 4294967296 both raise this OverflowError; 4294967295 is accepted.
  if (value < 0 || value > 4294967295LL) {
    raise_error(PyExc_OverflowError, "out of range integral type conversion attempted");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace quorvex::py
