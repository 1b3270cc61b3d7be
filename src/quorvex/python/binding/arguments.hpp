#pragma once
// Matching a call's positional tuple and keyword dictionary to a method's
// parameters, with the binding layer's TypeErrors for surplus, repeated,
// unexpected and missing arguments.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

#include "quorvex/python/binding/python.hpp"
#include "quorvex/python/binding/ref.hpp"

namespace quorvex::py {

// The parameter list of one constructor or method. Every parameter is
// positional-or-keyword; the first `required` ones are required.
struct Signature {
  const char* full_name;                    // "<Class>.<method>()", "<Class>.__new__()" for a constructor
  std::span<const char* const> parameters;  // in declaration order
  std::size_t required;
  bool varargs = false;  // surplus positional arguments go to a tuple
};

// Matches `args` (a tuple) and `kwargs` (a dict, or null) to `signature`.
// On success `out[i]` holds the argument of parameter i as a borrowed
// reference, or null when an optional parameter was not given (the caller
// applies its default), and `varargs`, when the signature has them, holds a
// new tuple of the surplus positional arguments. On failure returns false
// with the TypeError set.
bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, std::span<PyObject*> out,
                     PyRef* varargs = nullptr);
// The same for a call in the vectorcall form (METH_FASTCALL | METH_KEYWORDS),
// which spares the interpreter building a tuple and a dict: `args` holds
// `count` positional values, then one value per name in `kwnames` (a tuple
// of str, or null). The same results and TypeErrors as the form above.
bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t count, PyObject* kwnames,
                     std::span<PyObject*> out, PyRef* varargs = nullptr);

// Rewrites a pending exception raised while converting argument `name`: a
// TypeError (exactly that class) becomes TypeError "argument '{}': {}" with
// the first error's message, keeping its cause; any other exception stays as
// it is. Always returns null.
PyObject* argument_error(std::string_view name);

}  // namespace quorvex::py
