#pragma once
// An embedded interpreter for the binding layer's tests. The interpreter is
// started once per process, with the module `quorvex` on its import table,
// and the test thread keeps the interpreter lock throughout.

#include <gtest/gtest.h>

#include <string>

#include "quorvex/python/binding/errors.hpp"
#include "quorvex/python/binding/gil.hpp"
#include "quorvex/python/binding/python.hpp"
#include "quorvex/python/binding/ref.hpp"
#include "quorvex/python/module.hpp"

namespace quorvex::py::testing {

inline void start_python() {
  static bool started = false;
  if (started) return;
  started = true;
  PyImport_AppendInittab("quorvex", &PyInit_quorvex);
  Py_InitializeEx(0);
  install_opaque_release_action();
}

// The globals of __main__, where the snippets below run.
inline PyObject* main_globals() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

// The pending exception's class name and args[0] (or str()), cleared.
struct RaisedError {
  std::string type;
  std::string message;
  PyRef exception;
};

inline RaisedError take_error() {
  RaisedError raised;
  raised.exception = fetch_exception();
  if (!raised.exception) return {"<none>", "", {}};
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(raised.exception.get())));
  raised.type = str_lossy(name.get());
  PyRef text = PyRef::steal(PyObject_Str(raised.exception.get()));
  raised.message = text ? str_lossy(text.get()) : "<str failed>";
  PyErr_Clear();
  return raised;
}

inline std::string pending_error_text() {
  RaisedError raised = take_error();
  return raised.type + ": " + raised.message;
}

// Runs statements in __main__; fails the test on an exception.
inline void exec(const char* code) {
  PyRef compiled = PyRef::steal(Py_CompileString(code, "<test>", Py_file_input));
  ASSERT_TRUE(compiled) << pending_error_text();
  PyRef result = PyRef::steal(PyEval_EvalCode(compiled.get(), main_globals(), main_globals()));
  ASSERT_TRUE(result) << pending_error_text();
}

// Evaluates an expression in __main__ (a new reference; empty on error, with
// the exception left pending).
inline PyRef eval(const char* expression) {
  PyRef compiled = PyRef::steal(Py_CompileString(expression, "<test>", Py_eval_input));
  if (!compiled) return {};
  return PyRef::steal(PyEval_EvalCode(compiled.get(), main_globals(), main_globals()));
}

inline Py_ssize_t refcount(PyObject* object) { return Py_REFCNT(object); }

inline std::string utf8(PyObject* str) { return str_lossy(str); }

class PythonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_python(); }
  void TearDown() override {
    EXPECT_EQ(PyErr_Occurred(), nullptr) << "a test left an exception pending";
    PyErr_Clear();
  }
  // The test thread holds the interpreter lock.
  GilMarker gil_;
};

}  // namespace quorvex::py::testing
