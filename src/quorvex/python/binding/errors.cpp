/*
 * Maps the core's error kinds to built-in Python exception classes and raises them, and turns
 * Python exceptions back into PythonError values. raise_error is the one path that sets an
 * exception from text; the typed helpers and raise_report all return null through it.
 * fetch_exception and restore_exception move the pending exception out and back as a single
 * normalized instance carrying its traceback, and graph_error_from_py_err formats such an
 * instance. The fault exception class is created lazily and raised for internal faults and stray
 * C++ exceptions. str_lossy and make_str convert between UTF-8 and str without failing on
 * malformed text.
 */
#include "quorvex/python/binding/errors.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <variant>

#include "quorvex/platform/text.hpp"

namespace quorvex::py {

namespace {

// One overload per kind and no catch-all, so std::visit rejects a kind that
// has no class here.
struct ExceptionClassOf {
  PyObject* operator()(const errors::TypeMismatch&) const noexcept { return PyExc_TypeError; }
  PyObject* operator()(const errors::InvalidPattern&) const noexcept { return PyExc_ValueError; }
  PyObject* operator()(const errors::SchemaValidation&) const noexcept { return PyExc_ValueError; }
  PyObject* operator()(const errors::InvalidIdentifier&) const noexcept { return PyExc_ValueError; }
  PyObject* operator()(const errors::PythonError&) const noexcept { return PyExc_RuntimeError; }
  PyObject* operator()(const errors::InvalidType&) const noexcept { return PyExc_TypeError; }
  PyObject* operator()(const errors::InvalidTerm&) const noexcept { return PyExc_ValueError; }
  PyObject* operator()(const errors::LockError&) const noexcept { return PyExc_RuntimeError; }
  PyObject* operator()(const errors::RuntimeError&) const noexcept { return PyExc_RuntimeError; }
  // Lookups that miss and inserts that collide all raise KeyError.
  PyObject* operator()(const errors::TypeNotFound&) const noexcept { return PyExc_KeyError; }
  PyObject* operator()(const errors::TermNotFound&) const noexcept { return PyExc_KeyError; }
  PyObject* operator()(const errors::NodeNotFound&) const noexcept { return PyExc_KeyError; }
  PyObject* operator()(const errors::EdgeNotFound&) const noexcept { return PyExc_KeyError; }
  PyObject* operator()(const errors::VariableNotFound&) const noexcept { return PyExc_KeyError; }
  PyObject* operator()(const errors::VariableAlreadyExists&) const noexcept { return PyExc_KeyError; }
  PyObject* operator()(const errors::NodeAlreadyExists&) const noexcept { return PyExc_KeyError; }
  PyObject* operator()(const errors::ContextConflict&) const noexcept { return PyExc_ValueError; }
  PyObject* operator()(const errors::IndexCorruption&) const noexcept { return PyExc_IndexError; }
  PyObject* operator()(const errors::IndexOutOfRange&) const noexcept { return PyExc_KeyError; }
  // The same class exception_class returns for a valueless variant.
  PyObject* operator()(const errors::Infallible&) const noexcept { return PyExc_SystemError; }
  PyObject* operator()(const errors::InvalidQuery&) const noexcept { return PyExc_ValueError; }
  PyObject* operator()(const errors::InvalidNumberOfArguments&) const noexcept { return PyExc_ValueError; }
  PyObject* operator()(const errors::ConstantNotFound&) const noexcept { return PyExc_KeyError; }
  PyObject* operator()(const errors::HexConversionError&) const noexcept { return PyExc_ValueError; }
  PyObject* operator()(const errors::CreationCounterNotFound&) const noexcept { return PyExc_RuntimeError; }
};

}  // namespace

PyObject* exception_class(const GraphError& error) noexcept {
  // A variant left without a value by a throwing assignment has no kind.
  if (error.variant().valueless_by_exception()) return PyExc_SystemError;
  // std::visit would throw on a valueless variant, and a throw here in a noexcept function would
  // terminate; the check above prevents that.
  return std::visit(ExceptionClassOf{}, error.variant());
}

PyObject* raise_error(PyObject* exception_class, std::string_view message) {
  // Malformed bytes in `message` are replaced, so its content never makes raising fail.
  PyRef text = make_str(message);
  // Only a failed allocation leaves `text` empty; MemoryError is then pending.
  if (text) PyErr_SetObject(exception_class, text.get());
  // Always null, so a caller can write `return raise_error(...)` in a function returning
  // PyObject*.
  return nullptr;
}

PyObject* raise_type_error(std::string_view message) { return raise_error(PyExc_TypeError, message); }
PyObject* raise_value_error(std::string_view message) { return raise_error(PyExc_ValueError, message); }
PyObject* raise_runtime_error(std::string_view message) { return raise_error(PyExc_RuntimeError, message); }

PyObject* raise_report(const ErrorReport& report) {
  // The class comes from the current error alone; the text covers the whole report.
  PyObject* cls = exception_class(report.current_error());
  try {
    return raise_error(cls, report.to_string());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

bool into_py_result(Status&& result) {
  if (result) return true;
  raise_report(result.error());
  return false;
}

PyRef fetch_exception() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Fetching clears the thread's indicator and hands this function one reference to each of the
  // three objects.
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return {};
  // A lazily set exception may hold a plain value instead of an instance; normalizing makes
  // `value` an instance of `type`.
  PyErr_NormalizeException(&type, &value, &traceback);
  // Dropped through PyRef: the last reference to a traceback can run
  // finalizers of the frames it holds.
  PyRef type_ref = PyRef::steal(type);
  PyRef traceback_ref = PyRef::steal(traceback);
  // Only the instance is returned, so the traceback is attached to it or it would be lost.
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  return PyRef::steal(value);
}

void restore_exception(PyRef exception) noexcept {
  if (!exception) return;
  // PyErr_Restore steals all three references: the handle gives up its reference to the value.
  PyObject* value = exception.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  // The type is derived from the instance, so a reference is taken for Restore to steal.
  Py_INCREF(type);
  // PyException_GetTraceback returns a new reference or null, which Restore takes over.
  PyErr_Restore(type, value, PyException_GetTraceback(value));
}

namespace {

// The qualified name of an exception's type; any orderly text when it cannot
// be read.
std::string type_qualname(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "<unknown>";
  }
  return str_lossy(name.get());
}

}  // namespace

GraphError graph_error_from_py_err(PyRef exception) {
  try {
    // An empty handle means a null return with nothing pending; the text matches the interpreter's
    // own SystemError.
    if (!exception) {
      return errors::PythonError{"SystemError: error return without exception set", std::nullopt};
    }
    // A ValueError("bad") yields "ValueError: bad"; a class nested in Outer yields "Outer.Error:
    // ...".
    std::string message = type_qualname(exception.get());
    message += ": ";
    PyRef text = PyRef::steal(PyObject_Str(exception.get()));
    if (text) {
      message += str_lossy(text.get());
    } else {
      // The failure of str() is cleared so the function returns with no exception pending.
      PyErr_Clear();
      message += "<exception str() failed>";
    }
    return errors::PythonError{std::move(message), std::nullopt};
  } catch (const std::bad_alloc&) {
    return errors::PythonError{"MemoryError", std::nullopt};
  }
}

// The pending exception is cleared by the fetch, so none is set afterwards.
GraphError graph_error_from_py_err() { return graph_error_from_py_err(fetch_exception()); }

std::unexpected<ErrorReport> fail_from_py_err() { return fail(graph_error_from_py_err()); }

PyObject* fault_exception_class() {
  // Created under the interpreter lock and kept for the process.
  static PyObject* cls = nullptr;
  // Unsynchronized check-then-create relies on the caller holding the interpreter lock; a failed
  // creation leaves it null and the next call retries.
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc(
        "quorvex.InternalFault",
        "An internal fault of the quorvex module: a state it treats as a bug, not as an error of the caller.",
        PyExc_BaseException, nullptr);
  }
  return cls;
}

void raise_fault(std::string_view message) {
  PyObject* cls = fault_exception_class();
  if (cls == nullptr) return;  // its own creation failure is pending
  // raise_error sets the exception; its null return has no use here.
  raise_error(cls, message);
}

void raise_unexpected_exception(std::string_view what) {
  std::string message;
  try {
    // Built first so the same text goes into the fault report and the Python exception.
    message = cat("unexpected C++ exception: ", what);
    try {
      // internal_fault may throw InternalFault after writing its report; it is swallowed so
      // control reaches raise_fault.
      internal_fault(message);  // writes the fault report
    } catch (const InternalFault&) {
    }
  } catch (const std::bad_alloc&) {
    // Without memory for the message, MemoryError is raised instead of the fault exception.
    PyErr_NoMemory();
    return;
  }
  raise_fault(message);
}

PyRef make_str(std::string_view text) {
  // The "replace" handler turns each malformed byte sequence into U+FFFD instead of failing.
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

namespace {

// `code` is a scalar value (no surrogate), at most U+10FFFF.
void append_utf8(std::string& out, Py_UCS4 code) {
  std::uint8_t bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  // The unsafe macro checks neither bounds nor validity; the buffer holds the longest encoding,
  // and U+00E9 takes two bytes, U+1F600 four.
  U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(code));
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

}  // namespace

std::string str_lossy(PyObject* str) noexcept {
  std::string out;
  try {
    // A null or non-str yields empty text.
    if (str == nullptr || !PyUnicode_Check(str)) return out;
    Py_ssize_t size = 0;
    // The common case: the str's cached UTF-8 form is copied whole.
    if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) {
      out.assign(data, static_cast<std::size_t>(size));
      return out;
    }
    // Lone surrogates have no UTF-8 form: replace each one.
    PyErr_Clear();
    const Py_ssize_t length = PyUnicode_GetLength(str);
    for (Py_ssize_t i = 0; i < length; ++i) {
      const Py_UCS4 code = PyUnicode_ReadChar(str, i);
      append_utf8(out, code >= 0xD800 && code <= 0xDFFF ? 0xFFFD : code);
    }
  } catch (const std::bad_alloc&) {
  }
  // On std::bad_alloc the text built so far is returned, possibly cut short.
  return out;
}

}  // namespace quorvex::py
