/*
 * Matches a Python call's arguments to a Signature, for calls given as a tuple and dict or in the
 * vectorcall form. TupleCall and VectorCall give each form the same four operations: count,
 * positional item, surplus tuple and keyword walk. One template, match_call, then fills the
 * positions, gathers any surplus into the varargs tuple, places keywords by name and reports
 * missing required parameters. The vectorcall entry has a shortcut for plain positional calls.
 * argument_error puts an argument's name in front of a pending TypeError and keeps its cause.
 */
#include "quorvex/python/binding/arguments.hpp"

#include <string>
#include <vector>

#include "quorvex/platform/fault.hpp"
#include "quorvex/platform/text.hpp"
#include "quorvex/python/binding/errors.hpp"

namespace quorvex::py {
namespace {

// With optional parameters the message gives a range. For example, 1 required of 3 parameters with
// 4 given reads "takes from 1 to 3 positional arguments but 4 were given".
PyObject* too_many_positional(const Signature& signature, std::size_t given) {
  const std::size_t count = signature.parameters.size();
  const char* was = given == 1 ? "was" : "were";
  if (signature.required != count) {
    return raise_type_error(cat(signature.full_name, " takes from ", signature.required, " to ", count,
                                " positional arguments but ", given, " ", was, " given"));
  }
  return raise_type_error(
      cat(signature.full_name, " takes ", count, " positional arguments but ", given, " ", was, " given"));
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string name_list(const std::vector<const char*>& names) {
  std::string out;
  const std::size_t count = names.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) {
      // The comma is added only for three or more names, so two names read "'a' and 'b'".
      if (count > 2) out += ',';
      out += i == count - 1 ? " and " : " ";
    }
    append(out, '\'', names[i], '\'');
  }
  return out;
}

}  // namespace

namespace {

// The arguments of a call with a tuple and a keyword dict.
struct TupleCall {
  PyObject* args;    // a tuple, or null
  PyObject* kwargs;  // a dict, or null

  // A null tuple counts as zero positional arguments.
  Py_ssize_t given() const { return args != nullptr ? PyTuple_Size(args) : 0; }
  PyObject* positional(std::size_t i) const { return PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)); }
  PyObject* surplus(std::size_t from, Py_ssize_t given) const {
    return PyTuple_GetSlice(args, static_cast<Py_ssize_t>(from), given);
  }
  // Calls visit(key, value) -> bool for every keyword, in the dict's order,
  // until it returns false.
  template <typename Visit>
  bool each_keyword(Visit&& visit) const {
    if (kwargs == nullptr) return true;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next hands out borrowed key and value; `position` is the dict's own cursor.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (!visit(key, value)) return false;
    }
    return true;
  }
};

// The arguments of a vectorcall: the positional values, then the values of
// the keywords that `kwnames` names, in call order.
struct VectorCall {
  PyObject* const* args;
  Py_ssize_t count;
  PyObject* kwnames;  // a tuple of str, or null

  Py_ssize_t given() const { return count; }
  PyObject* positional(std::size_t i) const { return args[i]; }
  // Builds a new tuple of args[from, given), which is empty when they are equal. PyTuple_SetItem
  // takes the reference that Py_NewRef makes, so each element owns its value.
  PyObject* surplus(std::size_t from, Py_ssize_t given) const {
    const Py_ssize_t first = static_cast<Py_ssize_t>(from);
    PyObject* tuple = PyTuple_New(given - first);
    if (tuple == nullptr) return nullptr;
    for (Py_ssize_t i = first; i < given; ++i) {
      if (PyTuple_SetItem(tuple, i - first, Py_NewRef(args[i])) != 0) {
        Py_DECREF(tuple);
        return nullptr;
      }
    }
    return tuple;
  }
  template <typename Visit>
  bool each_keyword(Visit&& visit) const {
    if (kwnames == nullptr) return true;
    const Py_ssize_t names = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < names; ++i) {
      // Keyword values follow the `count` positional values, so name i pairs with args[count + i].
      if (!visit(PyTuple_GetItem(kwnames, i), args[count + i])) return false;
    }
    return true;
  }
};

// Whether the str `key` equals the ASCII text `name`, without copying it.
bool key_is(PyObject* key, const char* name) { return PyUnicode_CompareWithASCIIString(key, name) == 0; }

template <typename Call>
bool match_call(const Signature& signature, const Call& call, std::span<PyObject*> out, PyRef* varargs) {
  const std::size_t count = signature.parameters.size();
  // A buffer shorter than the parameter list is a programming fault, not a Python error.
  if (out.size() < count) internal_fault(cat(signature.full_name, ": argument buffer shorter than its parameter list"));
  // Null marks a parameter as not yet given; the keyword pass and the missing check depend on it.
  for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;

  const Py_ssize_t given_signed = call.given();
  // A negative count means the size query failed with its exception set.
  if (given_signed < 0) return false;
  const auto given = static_cast<std::size_t>(given_signed);
  if (given > count && !signature.varargs) {
    too_many_positional(signature, given);
    return false;
  }
  // Fills min(given, count) positions. For example, 5 given to 3 parameters with varargs puts args
  // 0 to 2 in `out` and args 3 and 4 in the surplus tuple.
  const std::size_t positional = given < count ? given : count;
  for (std::size_t i = 0; i < positional; ++i) out[i] = call.positional(i);
  if (signature.varargs && varargs != nullptr) {
    *varargs = PyRef::steal(call.surplus(positional, given_signed));
    if (!*varargs) return false;
  }

  // Each name is found by a linear search. A non-str key, or a name that matches no parameter,
  // leaves index at `count`, which means unexpected.
  const bool keywords_matched = call.each_keyword([&](PyObject* key, PyObject* value) {
    std::size_t index = count;
    if (PyUnicode_Check(key)) {
      for (std::size_t i = 0; i < count; ++i) {
        if (key_is(key, signature.parameters[i])) {
          index = i;
          break;
        }
      }
    }
    if (index == count) {
      // The key's str() is shown, so a non-str key still appears in the message; if str() fails,
      // its own exception stays set.
      PyRef shown = PyRef::steal(PyObject_Str(key));
      if (!shown) return false;
      raise_type_error(cat(signature.full_name, " got an unexpected keyword argument '", str_lossy(shown.get()), "'"));
      return false;
    }
    // A slot already filled, by position or by an earlier keyword, makes this a repeated argument.
    if (out[index] != nullptr) {
      raise_type_error(
          cat(signature.full_name, " got multiple values for argument '", signature.parameters[index], "'"));
      return false;
    }
    out[index] = value;
    return true;
  });
  if (!keywords_matched) return false;

  std::vector<const char*> missing;
  // Only the first `required` slots are checked; optional ones stay null for the caller's default.
  // For example, both of 2 required missing reads "missing 2 required positional arguments: 'a'
  // and 'b'".
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (out[i] == nullptr) missing.push_back(signature.parameters[i]);
  }
  if (!missing.empty()) {
    raise_type_error(cat(signature.full_name, " missing ", missing.size(), " required positional ",
                         missing.size() == 1 ? "argument" : "arguments", ": ", name_list(missing)));
    // Drops the surplus tuple built earlier, so this failure returns no tuple.
    if (varargs != nullptr) varargs->reset();
    return false;
  }
  return true;
}

}  // namespace

bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> out,
                     PyRef* varargs) {
  return match_call(signature, TupleCall{args, kwargs}, out, varargs);
}

bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t count, PyObject* kwnames,
                     std::span<PyObject*> out, PyRef* varargs) {
  // Most calls pass every argument they give by position, as many as the
  // signature takes: nothing to match but the positions.
  const std::size_t parameters = signature.parameters.size();
  // The shortcut needs no keywords, no varargs, a count between required and the parameter count,
  // and a buffer that is big enough. Every other case goes through match_call, which raises the
  // matching TypeError.
  if (kwnames == nullptr && !signature.varargs && count >= 0 && static_cast<std::size_t>(count) >= signature.required &&
      static_cast<std::size_t>(count) <= parameters && out.size() >= parameters) {
    const auto given = static_cast<std::size_t>(count);
    for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
    // Optional parameters that were not given are nulled so the caller applies their defaults.
    for (std::size_t i = given; i < parameters; ++i) out[i] = nullptr;
    return true;
  }
  return match_call(signature, VectorCall{args, count, kwnames}, out, varargs);
}

PyObject* argument_error(std::string_view name) {
  // With no pending exception this returns null and sets nothing.
  PyRef error = fetch_exception();
  if (!error) return nullptr;
  // The exact type is compared, so a TypeError subclass is put back unchanged.
  if (Py_TYPE(error.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    restore_exception(std::move(error));
    return nullptr;
  }
  PyRef message = PyRef::steal(PyObject_Str(error.get()));
  if (!message) return nullptr;
  // The cause is taken as a new reference so it can be attached to the replacement error.
  PyRef cause = PyRef::steal(PyException_GetCause(error.get()));
  try {
    raise_type_error(cat("argument '", name, "': ", str_lossy(message.get())));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  if (cause) {
    // The new TypeError is fetched so the old cause can be attached. PyException_SetCause takes
    // the reference, hence release().
    PyRef wrapped = fetch_exception();
    if (wrapped) PyException_SetCause(wrapped.get(), cause.release());
    restore_exception(std::move(wrapped));
  }
  return nullptr;
}

}  // namespace quorvex::py
