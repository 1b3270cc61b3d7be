#pragma once
// The module `quorvex`: its entry point and body.

#include "quorvex/python/binding/python.hpp"

PyMODINIT_FUNC PyInit_quorvex(void);

namespace quorvex::py {

// The module body: starts the deadlock watchdog, then registers every class
// in order. Returns false with a Python exception set on the first failure.
bool module_init(PyObject* module);

}  // namespace quorvex::py
