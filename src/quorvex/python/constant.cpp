/*
 * Defines the Python class Constant. constant_new matches name and type_schema, extracts both as
 * strings and builds the record through make_constant_record before wrapping it in a new instance.
 * The name getter reads that record under a shared borrow. constant_record lets other code, such
 * as the Graph constructor, read the record of any object after its class is checked.
 */
#include "quorvex/python/constant.hpp"

#include <array>

#include "quorvex/graph/constant.hpp"
#include "quorvex/python/binding/arguments.hpp"
#include "quorvex/python/binding/convert.hpp"

namespace quorvex::py {

// A schema that fails to parse returns its error before Constant::make runs, so no record is built
// from a bad schema.
Result<Constant> make_constant_record(std::string name, std::string type_schema) {
  auto schema = TypeSchema::make(std::move(type_schema));
  if (!schema) return pass_on(schema);
  return Constant::make(std::move(name), std::move(*schema));
}

namespace {

using ConstantInstance = Instance<Constant>;

constexpr std::array<const char*, 2> kConstantParameters = {"name", "type_schema"};
constexpr Signature kConstantSignature{"Constant.__new__()", kConstantParameters, 2};

PyObject* constant_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry_point<PyObject*>(nullptr, [&]() -> PyObject* {
    std::array<PyObject*, 2> arguments{};
    // match_arguments fills the slots in signature order: arguments[0] is name, arguments[1] is
    // type_schema.
    if (!match_arguments(kConstantSignature, args, kwargs, arguments)) return nullptr;
    std::optional<std::string> name = extract_str(arguments[0]);
    if (!name) return argument_error("name");
    std::optional<std::string> schema = extract_str(arguments[1]);
    if (!schema) return argument_error("type_schema");
    // An empty result means the failure is already set as a Python exception, so returning null is
    // enough.
    auto record = into_py_result(make_constant_record(std::move(*name), std::move(*schema)));
    if (!record) return nullptr;
    return new_instance<Constant>(type, std::move(*record)).release();
  });
}

PyObject* constant_get_name(PyObject* self, void*) {
  return entry_point<PyObject*>(nullptr, [&]() -> PyObject* {
    ConstantInstance* instance = as_instance<Constant>(self);
    // The record is read only while the shared borrow holds; a borrow that fails returns null.
    SharedBorrow borrow(instance->borrow);
    if (!borrow.ok()) return nullptr;
    return make_str(instance->record().name).release();
  });
}

// The null setter makes name read-only, and the all-null entry ends the table.
PyGetSetDef constant_getset[] = {
    {"name", &constant_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec kConstantClass{
    .full_name = "builtins.Constant",
    .doc = "Constant(name, type_schema)\n--\n\n",
    .basic_size = static_cast<int>(sizeof(ConstantInstance)),
    .dealloc = &dealloc_instance<Constant>,
    .constructor = &constant_new,
    .getset = constant_getset,
};

}  // namespace

const ClassSpec& constant_class() { return kConstantClass; }

// The returned pointer points into the instance, so it stays valid only as long as `object` does.
const Constant* constant_record(PyObject* object) {
  ConstantInstance* instance = downcast<Constant>(object, kConstantClass);
  return instance != nullptr ? &instance->record() : nullptr;
}

}  // namespace quorvex::py
