#pragma once
// The one place that includes Python.h. Everything under python/ builds on the
// stable ABI of 3.11; the build defines Py_LIMITED_API, and this guard keeps
// a stray translation unit from silently using the full API.

#ifndef Py_LIMITED_API
#error "the binding layer is built against the limited C API (define Py_LIMITED_API=0x030B0000)"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>
