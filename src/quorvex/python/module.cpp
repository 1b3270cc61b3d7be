#include "quorvex/python/module.hpp"

#include <span>

#include "quorvex/platform/fault.hpp"
#include "quorvex/python/binding/class_spec.hpp"
#include "quorvex/python/binding/errors.hpp"
#include "quorvex/python/binding/gil.hpp"
#include "quorvex/python/constant.hpp"
#include "quorvex/python/graph.hpp"
#include "quorvex/python/query.hpp"
#include "quorvex/python/references.hpp"
#include "quorvex/utils/deadlock_watchdog.hpp"

namespace quorvex::py {
namespace {

// One row per class, in registration order; `__all__` follows this order.
// A class joins the module by adding its row here.
struct ClassRegistration {
  const ClassSpec& (*spec)();
};

constexpr ClassRegistration kClasses[] = {
    {&graph_class}, {&query_class}, {&edge_class}, {&node_class}, {&term_class}, {&type_class}, {&constant_class},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "quorvex",
    "",  // an empty documentation text
    0,   // no per-module state
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Set once the module object exists; read and written under the interpreter
// lock. The body runs at most once per process, and the class registry and
// its type objects are process-wide on purpose: the worker pool, the
// deadlock watchdog and the pending-release queue they feed exist once per
// process, so a second module instance (a subinterpreter, a reload) would
// share them with objects of another interpreter. Per-module state would
// not make that safe.
bool g_module_created = false;

bool register_class(PyObject* module, const ClassSpec& spec) {
  PyTypeObject* type = type_object(spec);
  if (type == nullptr) return false;

  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  }
  PyRef name = make_str(spec.name());
  if (!name) return false;
  if (!PyList_Check(all.get()) || PyList_Append(all.get(), name.get()) != 0) {
    PyErr_Clear();
    internal_fault("could not append __name__ to __all__");
  }
  return PyModule_AddObjectRef(module, spec.name(), reinterpret_cast<PyObject*>(type)) == 0;
}

// The atexit callback: it runs on the thread that shuts the interpreter down,
// before CPython starts ending the other threads.
PyObject* interpreter_exiting(PyObject*, PyObject*) {
  note_interpreter_exit();
  Py_RETURN_NONE;
}

PyMethodDef exit_callback = {"_quorvex_interpreter_exit", &interpreter_exiting, METH_NOARGS, nullptr};

bool register_exit_callback() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef callback = PyRef::steal(PyCFunction_NewEx(&exit_callback, nullptr, nullptr));
  if (!callback) return false;
  PyRef result = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
  return static_cast<bool>(result);
}

}  // namespace

bool module_init(PyObject* module) {
  install_opaque_release_action();
  start_deadlock_watchdog();
  for (const ClassRegistration& registration : kClasses) {
    if (!register_class(module, registration.spec())) return false;
  }
  // Threads that are inside a module call when the interpreter exits must
  // know that they may be ended without the interpreter lock.
  return register_exit_callback();
}

}  // namespace quorvex::py

PyMODINIT_FUNC PyInit_quorvex(void) {
  using namespace quorvex::py;
  return entry_point<PyObject*>(nullptr, []() -> PyObject* {
    if (g_module_created) {
      PyErr_SetString(PyExc_ImportError, "the quorvex module may be initialized only once per interpreter process");
      return nullptr;
    }
    PyRef module = PyRef::steal(PyModule_Create(&module_definition));
    if (!module) return nullptr;
    g_module_created = true;
    if (!module_init(module.get())) return nullptr;
    return module.release();
  });
}
