/*
 * Builds one heap type per ClassSpec the first time it is asked for and caches it, keyed by the
 * spec's address, in a list that is never freed. type_object looks the spec up, else assembles the
 * slot list and calls PyType_FromSpec. A failure is wrapped in a RuntimeError caused by the
 * interpreter's own error, and the cache is checked again before the new type is recorded. Also
 * provides the constructor that refuses instances and the type-name text used in conversion
 * messages.
 */
#include "quorvex/python/binding/class_spec.hpp"

#include <cstring>
#include <vector>

#include "quorvex/platform/text.hpp"

namespace quorvex::py {

const char* ClassSpec::name() const noexcept {
  // The part after the last dot, so "builtins.Foo" gives "Foo"; with no dot the whole name is
  // returned.
  const char* dot = std::strrchr(full_name, '.');
  return dot != nullptr ? dot + 1 : full_name;
}

namespace {

struct CreatedType {
  const ClassSpec* spec;
  PyTypeObject* type;
};

// Only read and written under the interpreter lock. Type objects are never
// released: they live as long as the process.
std::vector<CreatedType>& created_types() {
  // The list is allocated and never deleted, so it outlives static destruction.
  static auto* types = new std::vector<CreatedType>;
  return *types;
}

template <typename Pointer>
void* as_slot(Pointer pointer) noexcept {
  return reinterpret_cast<void*>(pointer);
}

PyTypeObject* create_type(const ClassSpec& spec) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, as_slot(spec.dealloc)});
  // Without a constructor the type gets refuse_construction, so Python cannot create instances.
  slots.push_back({Py_tp_new, spec.constructor != nullptr ? as_slot(spec.constructor) : as_slot(&refuse_construction)});
  if (spec.doc != nullptr && spec.doc[0] != '\0') slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.str != nullptr) slots.push_back({Py_tp_str, as_slot(spec.str)});
  if (spec.repr != nullptr) slots.push_back({Py_tp_repr, as_slot(spec.repr)});
  if (spec.richcompare != nullptr) slots.push_back({Py_tp_richcompare, as_slot(spec.richcompare)});
  if (spec.methods != nullptr) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset != nullptr) slots.push_back({Py_tp_getset, spec.getset});
  // PyType_FromSpec needs this zero slot to end the list.
  slots.push_back({0, nullptr});

  // itemsize 0: every instance has the fixed size basic_size.
  PyType_Spec type_spec{spec.full_name, spec.basic_size, 0, Py_TPFLAGS_DEFAULT, slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

PyTypeObject* find_created(const ClassSpec& spec) noexcept {
  for (const CreatedType& created : created_types()) {
    if (created.spec == &spec) return created.type;
  }
  return nullptr;
}

}  // namespace

PyTypeObject* type_object(const ClassSpec& spec) {
  if (PyTypeObject* existing = find_created(spec)) return existing;
  PyTypeObject* type = nullptr;
  try {
    type = create_type(spec);
  } catch (const std::bad_alloc&) {
    // MemoryError is set so the failure path below has an error to chain as the cause.
    PyErr_NoMemory();
  }
  if (type == nullptr) {
    PyRef cause = fetch_exception();
    raise_runtime_error(cat("An error occurred while initializing class ", spec.name()));
    PyRef error = fetch_exception();
    if (error && cause) PyException_SetCause(error.get(), cause.release());
    restore_exception(std::move(error));
    return nullptr;
  }
  // Creating a type can run a finalizer, and with it another thread that
  // creates the same type; the first one recorded is the class.
  PyRef made = PyRef::steal(reinterpret_cast<PyObject*>(type));
  // When another type was recorded meanwhile, `made` drops the one just created and the recorded
  // one is returned.
  if (PyTypeObject* existing = find_created(spec)) return existing;
  try {
    created_types().push_back({&spec, type});
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  // Ownership passes to the cache.
  made.release();  // kept for the process
  return type;
}

namespace {

// str() of an attribute of `type`, or "<unknown>" when it cannot be read.
std::string attribute_text(PyObject* value) {
  // A null value means the attribute lookup failed; its error is cleared.
  if (value == nullptr) {
    PyErr_Clear();
    return "<unknown>";
  }
  // The value arrives as a new reference, as both callers pass one.
  PyRef owned = PyRef::steal(value);
  PyRef text = PyRef::steal(PyObject_Str(owned.get()));
  if (!text) {
    PyErr_Clear();
    return "<unknown>";
  }
  return str_lossy(text.get());
}

}  // namespace

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  return entry_point<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* type_object = reinterpret_cast<PyObject*>(type);
    const std::string module = attribute_text(PyObject_GetAttrString(type_object, "__module__"));
    const std::string qualname = attribute_text(PyType_GetQualName(type));
    return raise_type_error(cat("cannot create '", module, ".", qualname, "' instances"));
  });
}

std::string type_name_of(PyObject* object) {
  // A failed lookup or a non-str name clears any error and gives "<unknown>".
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "<unknown>";
  }
  return str_lossy(name.get());
}

}  // namespace quorvex::py
