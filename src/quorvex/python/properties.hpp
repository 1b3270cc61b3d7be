#pragma once
// Property values and maps to and from Python objects. Every function here
// runs on the thread that holds the interpreter lock.

#include "quorvex/properties.hpp"
#include "quorvex/python/binding/python.hpp"
#include "quorvex/python/binding/ref.hpp"

namespace quorvex::py {

// A new value from a borrowed object: exact bool, int (or subclass), exact
// float, str, list, dict with str keys, else an opaque reference to the object
// itself. Interpreter errors become PythonError with a context text per level
// they pass. A list or dict that contains itself, or nesting deeper than
// kMaxNestingDepth, fails with PythonError.
[[nodiscard]] Result<PropertyValue> py_to_value(PyObject* object);

// A new Python object for `value` (an opaque value gives back its own object).
[[nodiscard]] Result<PyRef> value_to_py(const PropertyValue& value);

// A new property map from a Python dict; any other root fails with
// PythonError "Root of PropertyMap should be a Dict".
[[nodiscard]] Result<PropertyMap> property_map_new(PyObject* object);
// The entries property_map_new would give the map, appended to `out` in key
// order; on failure (the same as property_map_new's) nothing is appended.
[[nodiscard]] Status property_entries_append(PyObject* object, PropertyMap::Entries& out);

// Whether `dict` converts as `earlier` did, seen without converting it: both
// are exact dicts of the same size whose items are the same objects in the
// same order, each key an exact str and each value an exact bool, int,
// float or str (which convert alike whenever they are the same object).
// Runs no Python code and sets no Python error.
[[nodiscard]] bool same_plain_items(PyObject* earlier, PyObject* dict) noexcept;

// A new dict of a map's entries (in key order, as PropertyMap::entries
// copies them out: converting can run finalizers, which must not find a
// lock of the map held). Null with a Python exception set on failure.
PyRef property_entries_into_py_object(const PropertyMap::Entries& entries);

}  // namespace quorvex::py
