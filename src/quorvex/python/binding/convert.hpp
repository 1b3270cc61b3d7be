#pragma once
// Converting Python arguments to native values, with the binding layer's
// messages. Every extractor returns nothing with a Python exception set on
// failure; the caller passes that through argument_error when the value is a
// declared parameter.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/python/binding/errors.hpp"
#include "quorvex/python/binding/python.hpp"
#include "quorvex/python/binding/ref.hpp"

namespace quorvex::py {

// Raises TypeError "'{}' object cannot be cast as '{}'" with the qualified
// name of `object`'s type and `expected`. Returns null.
PyObject* raise_cast_error(PyObject* object, std::string_view expected);
// The message itself.
std::string cast_error_message(PyObject* object, std::string_view expected);

// A str (or subclass) as UTF-8 text; 'str' otherwise. Text without a UTF-8
// form (lone surrogates) raises the interpreter's UnicodeEncodeError.
std::optional<std::string> extract_str(PyObject* object);
// The same without a copy: the object's own UTF-8 form, valid while the
// object lives.
std::optional<std::string_view> extract_str_view(PyObject* object);

// True or False; also a numpy boolean scalar (type named "bool_" or "bool" in
// the module "numpy") through its __bool__. Everything else, ints included,
// is refused as 'bool'.
std::optional<bool> extract_bool(PyObject* object);

// A dict or dict subclass (borrowed back); 'dict' otherwise.
PyObject* extract_dict(PyObject* object);

// The items of a tuple of exactly `length` items (new references); 'tuple'
// for another kind, ValueError "expected tuple of length {}, but got tuple of
// length {}" for another length.
std::optional<std::vector<PyRef>> extract_tuple(PyObject* object, std::size_t length);

// The items of a sequence read by iteration (new references). A str is
// refused with a TypeError of its own although it is a sequence; an object
// that the interpreter does not report as a sequence is refused as
// 'Sequence'; errors raised by the iteration pass through.
std::optional<std::vector<PyRef>> extract_sequence(PyObject* object);

// Reads a sequence (as extract_sequence) and converts each item with
// `convert(item) -> std::optional<T>`; the first failure stops.
template <typename T, typename Convert>
std::optional<std::vector<T>> extract_sequence_of(PyObject* object, Convert&& convert) {
  auto items = extract_sequence(object);
  if (!items) return std::nullopt;
  std::vector<T> out;
  out.reserve(items->size());
  for (const PyRef& item : *items) {
    std::optional<T> value = convert(item.get());
    if (!value) return std::nullopt;
    out.push_back(std::move(*value));
  }
  return out;
}

// An int or an object with __index__, in 0..4294967295. Outside that range:
// OverflowError; another object: the interpreter's TypeError.
std::optional<std::uint32_t> extract_u32(PyObject* object);

// The message of the str refusal where a list is expected.
inline constexpr const char* kStrIsNotAList = "a str cannot be used where a list is expected";

}  // namespace quorvex::py
