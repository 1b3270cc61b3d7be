#pragma once
// Errors at the boundary to Python: ErrorReports become built-in exceptions,
// Python exceptions become PythonError values, and C++ exceptions never cross
// an entry point (except the forced unwind that ends a thread at interpreter
// exit, which passes untouched).
//
// Functions that can run Python code (allocating a Python object can run a
// finalizer in 3.11) are not noexcept: the forced unwind may pass through them.

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvex/errors.hpp"
#include "quorvex/platform/fault.hpp"
#include "quorvex/platform/forced_unwind.hpp"
#include "quorvex/python/binding/gil.hpp"
#include "quorvex/python/binding/python.hpp"
#include "quorvex/python/binding/ref.hpp"

namespace quorvex::py {

// The built-in exception class `error` is raised as, decided by its kind
// alone. Every kind has its entry in errors.cpp: a new kind of GraphError
// without one does not compile.
PyObject* exception_class(const GraphError& error) noexcept;

// Raises `report` as the Python exception of its current error, with the
// report text as the single argument. Always returns null.
PyObject* raise_report(const ErrorReport& report);

// The value of a successful result; otherwise raises the report and returns
// nothing. The report is consumed either way.
template <typename T>
std::optional<T> into_py_result(Result<T>&& result) {
  if (result) return std::optional<T>(std::move(*result));
  raise_report(result.error());
  return std::nullopt;
}
// For Status: true on success; otherwise raises the report.
bool into_py_result(Status&& result);

// A PythonError made from `exception` (an exception instance): its type's
// qualified name, ": " and its str(), or "<exception str() failed>" when str()
// fails. The exception is dropped, not chained.
GraphError graph_error_from_py_err(PyRef exception);
// The same for the pending Python exception, which is cleared.
GraphError graph_error_from_py_err();
// A failed result holding a new report of the pending Python exception.
std::unexpected<ErrorReport> fail_from_py_err();

// The pending exception as one normalized instance (cleared from the thread),
// or an empty handle when none is pending.
PyRef fetch_exception();
// Makes `exception` (an instance) the pending exception.
void restore_exception(PyRef exception) noexcept;

// The binding layer's fault exception class ("quorvex.InternalFault"), a
// direct subclass of BaseException so that `except Exception` does not catch
// it. Created on first use and kept for the process. Null (with a Python
// exception set) only when it cannot be created.
PyObject* fault_exception_class();
// Raises the fault exception with `message` as its single argument.
void raise_fault(std::string_view message);

// Writes the fault report for a C++ exception that no code was meant to
// throw, then raises the fault exception.
void raise_unexpected_exception(std::string_view what);

// Text helpers shared by the binding layer.
// A new str from UTF-8 text; malformed bytes become U+FFFD, so this only
// fails when memory runs out.
PyRef make_str(std::string_view text);
// The UTF-8 text of a str, with lone surrogates replaced by U+FFFD. Never
// fails for a str; an empty text for anything else.
std::string str_lossy(PyObject* str) noexcept;
// TypeError / ValueError / RuntimeError with a message; always return null.
PyObject* raise_type_error(std::string_view message);
PyObject* raise_value_error(std::string_view message);
PyObject* raise_runtime_error(std::string_view message);
PyObject* raise_error(PyObject* exception_class, std::string_view message);

// Runs `body` as an entry point: inside an EntryScope, with every C++
// exception turned into a Python exception. An InternalFault (its report
// already written) and any other stray exception raise the fault exception;
// std::bad_alloc raises MemoryError. Returns what `body` returns, or
// `on_error` after raising. The pending-release queue is drained when the
// outermost entry point starts and before it returns. A forced unwind (the
// interpreter ending this thread at exit) passes through untouched.
template <typename R, typename Body>
QUORVEX_PASSES_FORCED_UNWIND R entry_point(R on_error, Body&& body) {
  EntryScope scope;
  try {
    scope.release_pending();
    R result = std::forward<Body>(body)();
    scope.release_pending();
    return result;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const InternalFault& fault) {
    raise_fault(fault.message());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    raise_unexpected_exception(error.what());
  } catch (...) {
    raise_unexpected_exception("unknown exception");
  }
  scope.release_pending();
  return on_error;
}

}  // namespace quorvex::py
