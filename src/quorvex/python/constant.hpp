#pragma once
// The Python class Constant: a named constant with its type schema, built from
// Python and handed to the Graph constructor, which copies the record.

#include <string>

#include "quorvex/errors.hpp"
#include "quorvex/python/binding/class_spec.hpp"

namespace quorvex {
struct Constant;  // graph/constant.hpp
}  // namespace quorvex

namespace quorvex::py {

// The record behind a Constant object is the store's own Constant record
// (name as given, the schema with its text as given, its capture names); it
// never changes after construction, and the Graph constructor copies it.
//
// Builds the record as the constructor does: the schema's parse errors come
// back unchanged.
[[nodiscard]] Result<Constant> make_constant_record(std::string name, std::string type_schema);

// The class specification of Constant.
const ClassSpec& constant_class();

// The record of `object` when it is a Constant; otherwise null with TypeError
// "'{}' object cannot be cast as 'Constant'" set.
const Constant* constant_record(PyObject* object);

}  // namespace quorvex::py
