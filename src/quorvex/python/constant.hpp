#pragma once
// The Python class Constant: a named constant with its type schema, built from
// Python and handed to the Graph constructor, which copies the record.

#include <string>
#include <vector>

#include "quorvex/patterns/type_schema.hpp"
#include "quorvex/python/binding/class_spec.hpp"

namespace quorvex::py {

// The record behind a Constant object; never changes after construction.
struct ConstantRecord {
  std::string name;                          // exactly as given, no name rule
  TypeSchema type_schema;                    // keeps the text as given
  std::vector<std::string> type_parameters;  // the schema's capture names
};

// Builds the record as the constructor does: the schema's parse errors come
// back unchanged.
Result<ConstantRecord> make_constant_record(std::string name, std::string type_schema);

// The class specification of Constant.
const ClassSpec& constant_class();

// The record of `object` when it is a Constant; otherwise null with TypeError
// "'{}' object cannot be cast as 'Constant'" set.
const ConstantRecord* constant_record(PyObject* object);

}  // namespace quorvex::py
