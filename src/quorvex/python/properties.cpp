#include "quorvex/python/properties.hpp"

#include <algorithm>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quorvex/platform/text.hpp"
#include "quorvex/python/binding/convert.hpp"
#include "quorvex/python/binding/errors.hpp"
#include "quorvex/utils/limits.hpp"

namespace quorvex::py {
namespace {

// Context texts of the conversion from Python.
constexpr const char* kFromPyInt = "from py - int [src\\properties:170]";
constexpr const char* kFromPyString = "from py - string [src\\properties:184]";
constexpr const char* kFromPyList = "from py - list [src\\properties:191]";
constexpr const char* kFromPyDict = "from py - dict [src\\properties:202]";
// Context texts of the conversion into Python.
constexpr const char* kIntoPyDictValue = "into py - dict [src\\properties:252]";
constexpr const char* kIntoPyDictInsert = "into py - dict [src\\properties:255]";
constexpr const char* kIntoPyListItem = "into py - list [src\\properties:263]";
constexpr const char* kIntoPyListAppend = "into py - list [src\\properties:265]";
// Context texts of the property map.
constexpr const char* kMapNew = "property map - new [src\\properties:77]";
constexpr const char* kMapNewRoot = "property map new [src\\properties:82]";
constexpr const char* kMapIntoPy = "property map - into py object [src\\properties:59]";

std::unexpected<ErrorReport> python_error(std::string message) {
  return fail(errors::PythonError{std::move(message), std::nullopt});
}

// The containers being converted, outermost first: a container met again on
// this path contains itself.
class ContainerPath {
 public:
  // Fails when `container` is already on the path or the path is full.
  Status enter(PyObject* container) {
    if (std::find(path_.begin(), path_.end(), container) != path_.end()) {
      return python_error("a list or dict that contains itself cannot be converted");
    }
    if (path_.size() >= kMaxNestingDepth) {
      return python_error(cat("lists and dicts nested deeper than ", kMaxNestingDepth, " levels cannot be converted"));
    }
    path_.push_back(container);
    return {};
  }
  void leave() noexcept { path_.pop_back(); }

 private:
  // Inline for the usual few levels: a path is made per converted value.
  absl::InlinedVector<PyObject*, 8> path_;
};

class EnteredContainer {
 public:
  explicit EnteredContainer(ContainerPath& path) noexcept : path_(path) {}
  ~EnteredContainer() { path_.leave(); }
  EnteredContainer(const EnteredContainer&) = delete;
  EnteredContainer& operator=(const EnteredContainer&) = delete;

 private:
  ContainerPath& path_;
};

Result<PropertyValue> from_py(PyObject* object, ContainerPath& path);

Result<PropertyValue> list_from_py(PyObject* list, ContainerPath& path) {
  if (auto entered = path.enter(list); !entered) return pass_on(entered);
  EnteredContainer scope(path);
  PropertyValue::Array items;
  // The list's own storage, in index order; its size is read again each time
  // because nothing stops a finalizer from changing it meanwhile.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) return attach<PropertyValue>(fail_from_py_err(), kFromPyList);
    auto value = from_py(item.get(), path);
    if (!value) return attach(std::move(value), kFromPyList);
    items.push_back(std::move(*value));
  }
  return PropertyValue::make_array(std::move(items));
}

// Converts each entry of `dict` and hands it to put(key, value), in the
// dict's order, inside the dict's place on `path`.
template <typename Put>
Status each_dict_entry(PyObject* dict, ContainerPath& path, Put&& put) {
  if (auto entered = path.enter(dict); !entered) return pass_on(entered);
  EnteredContainer scope(path);
  Py_ssize_t position = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(dict, &position, &borrowed_key, &borrowed_value)) {
    PyRef key = PyRef::borrow(borrowed_key);
    PyRef item = PyRef::borrow(borrowed_value);
    auto text = extract_str(key.get());
    // A key that is not text: the cast TypeError, with no context text here.
    if (!text) return fail_from_py_err();
    auto value = from_py(item.get(), path);
    if (!value) return pass_on(value, kFromPyDict);
    put(std::move(*text), std::move(*value));
  }
  return {};
}

Result<PropertyValue> dict_from_py(PyObject* dict, ContainerPath& path) {
  PropertyValue::Map entries;
  Status walked = each_dict_entry(dict, path, [&](std::string key, PropertyValue value) {
    entries.insert_or_assign(std::move(key), std::move(value));
  });
  if (!walked) return pass_on(walked);
  return PropertyValue::make_map(std::move(entries));
}

Result<PropertyValue> from_py(PyObject* object, ContainerPath& path) {
  if (Py_TYPE(object) == &PyBool_Type) return PropertyValue::boolean(object == Py_True);
  if (PyLong_Check(object)) {
    const long long value = PyLong_AsLongLong(object);
    if (value == -1 && PyErr_Occurred() != nullptr) return attach<PropertyValue>(fail_from_py_err(), kFromPyInt);
    return PropertyValue::integer(value);
  }
  if (PyFloat_CheckExact(object)) return PropertyValue::floating(PyFloat_AsDouble(object));
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return attach<PropertyValue>(fail_from_py_err(), kFromPyString);
    return PropertyValue::string(std::string(data, static_cast<std::size_t>(size)));
  }
  if (PyList_Check(object)) return list_from_py(object, path);
  if (PyDict_Check(object)) return dict_from_py(object, path);
  // Anything else is kept as the object itself.
  PyRef reference = PyRef::borrow(object);
  OpaqueHandle handle = OpaqueHandle::adopt(reference.get());
  reference.release();  // now owned by the handle
  return PropertyValue::opaque(std::move(handle));
}

Result<PyRef> into_py(const PropertyValue& value, std::size_t depth) {
  if (depth > kMaxNestingDepth) {
    return python_error(cat("property values nested deeper than ", kMaxNestingDepth, " levels cannot be converted"));
  }
  if (const OpaqueHandle* opaque = value.as_opaque()) return PyRef::borrow(static_cast<PyObject*>(opaque->object()));
  PyRef object;
  if (const std::int64_t* number = value.as_int()) {
    object = PyRef::steal(PyLong_FromLongLong(*number));
  } else if (const double* real = value.as_float()) {
    object = PyRef::steal(PyFloat_FromDouble(*real));
  } else if (const bool* flag = value.as_bool()) {
    object = PyRef::borrow(*flag ? Py_True : Py_False);
  } else if (const std::string* text = value.as_string()) {
    object = PyRef::steal(PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
  } else if (const PropertyValue::Map* map = value.as_map()) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return attach<PyRef>(fail_from_py_err(), kIntoPyDictInsert);
    for (const auto& [key, item] : *map) {
      auto converted = into_py(item, depth + 1);
      if (!converted) return attach(std::move(converted), kIntoPyDictValue);
      PyRef key_object = PyRef::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
      if (!key_object || PyDict_SetItem(dict.get(), key_object.get(), converted->get()) != 0) {
        return attach<PyRef>(fail_from_py_err(), kIntoPyDictInsert);
      }
    }
    return dict;
  } else if (const PropertyValue::Array* array = value.as_array()) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return attach<PyRef>(fail_from_py_err(), kIntoPyListAppend);
    for (const PropertyValue& item : *array) {
      auto converted = into_py(item, depth + 1);
      if (!converted) return attach(std::move(converted), kIntoPyListItem);
      if (PyList_Append(list.get(), converted->get()) != 0) return attach<PyRef>(fail_from_py_err(), kIntoPyListAppend);
    }
    return list;
  } else {
    object = PyRef::borrow(Py_None);
  }
  if (!object) return fail_from_py_err();
  return object;
}

}  // namespace

Result<PropertyValue> py_to_value(PyObject* object) {
  ContainerPath path;
  return from_py(object, path);
}

Result<PyRef> value_to_py(const PropertyValue& value) { return into_py(value, 0); }

namespace {

// A dict straight into a map: its entries go into one vector, without the
// tree and the shared value a nested dict becomes. The checks, their order
// and their texts are those of dict_from_py and PropertyValue::make_map.
// Appends the entries of `dict` to `out` in key order, the last of equal
// keys kept; on failure, what it appended may be left behind.
Status append_dict_entries(PyObject* dict, PropertyMap::Entries& out) {
  const std::size_t begin = out.size();
  ContainerPath path;
  std::size_t deepest = 0;
  Status walked = each_dict_entry(dict, path, [&](std::string key, PropertyValue value) {
    deepest = std::max(deepest, value.depth());
    out.emplace_back(std::move(key), std::move(value));
  });
  if (!walked) return walked;
  const auto first = out.begin() + static_cast<std::ptrdiff_t>(begin);
  if (deepest + 1 > kMaxNestingDepth) {
    // Too deep for a map value: make_map words that failure.
    PropertyValue::Map tree;
    for (auto it = first; it != out.end(); ++it) tree.insert_or_assign(std::move(it->first), std::move(it->second));
    out.erase(first, out.end());
    auto made = PropertyValue::make_map(std::move(tree));
    if (!made) return pass_on(made);
    std::optional<PropertyValue::Map> entries = std::move(*made).release_map();
    for (auto& [key, value] : *entries) out.emplace_back(key, std::move(value));
    return {};
  }
  out.erase(PropertyMap::order_entries(first, out.end()), out.end());
  return {};
}

// The usual small dict of exact strs to plain numbers, flags and strs,
// appended to `out` in key order as append_dict_entries does; false (with
// `out` and the Python error state as they were) for any other dict, which
// the general path then converts and words the failures of. Nothing here
// can run Python code, so no item needs a reference of its own.
bool append_plain_entries(PyObject* dict, PropertyMap::Entries& out) {
  const std::size_t begin = out.size();
  const auto give_up = [&] {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(begin), out.end());
    return false;
  };
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(dict, &position, &key, &item)) {
    if (!PyUnicode_CheckExact(key)) return give_up();
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) {
      PyErr_Clear();
      return give_up();
    }
    PropertyValue value;
    if (Py_TYPE(item) == &PyBool_Type) {
      value = PropertyValue::boolean(item == Py_True);
    } else if (PyLong_CheckExact(item)) {
      int overflow = 0;
      const long long number = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow != 0 || (number == -1 && PyErr_Occurred() != nullptr)) {
        PyErr_Clear();
        return give_up();
      }
      value = PropertyValue::integer(number);
    } else if (PyFloat_CheckExact(item)) {
      value = PropertyValue::floating(PyFloat_AsDouble(item));
    } else if (PyUnicode_CheckExact(item)) {
      Py_ssize_t length = 0;
      const char* data = PyUnicode_AsUTF8AndSize(item, &length);
      if (data == nullptr) {
        PyErr_Clear();
        return give_up();
      }
      value = PropertyValue::string(std::string(data, static_cast<std::size_t>(length)));
    } else {
      return give_up();
    }
    out.emplace_back(std::string(text, static_cast<std::size_t>(size)), std::move(value));
  }
  const auto first = out.begin() + static_cast<std::ptrdiff_t>(begin);
  out.erase(PropertyMap::order_entries(first, out.end()), out.end());
  return true;
}

Result<PropertyMap> map_from_dict(PyObject* dict) {
  PropertyMap::Entries entries;
  entries.reserve(static_cast<std::size_t>(PyDict_Size(dict)));
  if (Status appended = append_dict_entries(dict, entries); !appended) return pass_on(appended);
  return PropertyMap::from_unsorted_entries(std::move(entries));
}

}  // namespace

Status property_entries_append(PyObject* object, PropertyMap::Entries& out) {
  if (!PyDict_Check(object)) {
    // Every other root fails; property_map_new words that failure.
    auto map = property_map_new(object);
    if (!map) return pass_on(map);
    const PropertyMap::Entries entries = map->entries();
    out.insert(out.end(), entries.begin(), entries.end());
    return {};
  }
  if (PyDict_CheckExact(object) && append_plain_entries(object, out)) return {};
  // As property_map_new of a dict: its checks, their order and texts.
  if (Status appended = append_dict_entries(object, out); !appended) return pass_on(appended, kMapNew);
  return {};
}

bool same_plain_items(PyObject* earlier, PyObject* dict) noexcept {
  if (!PyDict_CheckExact(earlier) || !PyDict_CheckExact(dict)) return false;
  if (PyDict_Size(earlier) != PyDict_Size(dict)) return false;
  Py_ssize_t earlier_position = 0;
  Py_ssize_t position = 0;
  PyObject* earlier_key = nullptr;
  PyObject* earlier_item = nullptr;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(dict, &position, &key, &item)) {
    if (!PyDict_Next(earlier, &earlier_position, &earlier_key, &earlier_item)) return false;
    if (key != earlier_key || item != earlier_item || !PyUnicode_CheckExact(key)) return false;
    if (Py_TYPE(item) != &PyBool_Type && !PyLong_CheckExact(item) && !PyFloat_CheckExact(item) &&
        !PyUnicode_CheckExact(item)) {
      return false;
    }
  }
  return true;
}

Result<PropertyMap> property_map_new(PyObject* object) {
  if (PyDict_Check(object)) {
    auto map = map_from_dict(object);
    if (!map) return pass_on(map, kMapNew);
    return map;
  }
  auto value = py_to_value(object);
  if (!value) return pass_on(value, kMapNew);
  if (value->as_map() == nullptr) {
    return fail(errors::PythonError{"Root of PropertyMap should be a Dict", std::string(kMapNewRoot)});
  }
  return PropertyMap::from_entries(*std::move(*value).release_map());
}

PyRef property_entries_into_py_object(const PropertyMap::Entries& entries) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  for (const auto& [key, value] : entries) {
    PyRef key_object = make_str(key);
    if (!key_object) return {};
    auto converted = value_to_py(value);
    if (!converted) {
      raise_report(converted.error().attach(kMapIntoPy));
      return {};
    }
    if (PyDict_SetItem(dict.get(), key_object.get(), converted->get()) != 0) return {};
  }
  return dict;
}

}  // namespace quorvex::py
