/*
 * Implements the Python classes Edge, Node, Term and Type: each method borrows the object's record
 * under a shared borrow, asks the store for the element's current data by identifier, and turns
 * the result into a new Python object, or raises the store's error with a context text attached.
 * Class tables tie the methods, the text slots and an identifier-only equality to each record
 * type. The exported constructors build instances from a graph handle and an identifier. An Edge
 * is built from two Node objects and reads its identifier and its store back through them on every
 * call.
 */
#include "quorvex/python/references.hpp"

#include <optional>
#include <string>
#include <utility>

#include "quorvex/graph/graph.hpp"
#include "quorvex/platform/fault.hpp"
#include "quorvex/python/properties.hpp"

namespace quorvex::py {
namespace {

// Context texts attached where a store lookup of a reference fails.
constexpr const char* kNodeProperties = "node reference - get properties [src\\query\\references\\node:43]";
constexpr const char* kEdgeProperties = "edge reference - get properties [src\\query\\references\\edge:42]";
constexpr const char* kEdgeType = "edge - type [src\\query\\references\\edge:51]";
constexpr const char* kEdgeTerm = "edge - type [src\\query\\references\\edge:61]";
constexpr const char* kEdgeToString = "edge reference - to string [src\\query\\references\\edge:70]";
constexpr const char* kTermToString = "term reference - to string [src\\query\\references\\term:41]";
constexpr const char* kTypeAsVar = "type reference - type as var [src\\query\\references\\type:43]";
constexpr const char* kTypeAsArrow = "type reference - type as arrow [src\\query\\references\\type:60]";
constexpr const char* kTypeToString = "type reference - to string [src\\query\\references\\type:67]";

// Gives back a new strong reference to None, so callers can return it like any other newly made
// result object.
PyObject* new_none() noexcept { return Py_NewRef(Py_None); }

// A new str of a text that the store computed, or its error raised.
PyObject* text_result(Result<std::string>&& text) {
  // An empty value means the store's error was already raised; returning null hands that failure
  // to the interpreter.
  std::optional<std::string> value = into_py_result(std::move(text));
  if (!value) return nullptr;
  return make_str(*value).release();
}

// Every uid() except an Edge's returns the identifier as its hex text in a str.
PyObject* uid_text(const Uid& uid) { return make_str(uid.to_hex()).release(); }

// An edge's identifier is its two end Uids, given to Python as a (start, end) tuple of hex
// strings. Each make_str failure returns null at once, and the PyRefs release whatever was already
// made.
PyObject* edge_uid_tuple(const EdgeUid& uid) {
  PyRef start = make_str(uid.start.to_hex());
  if (!start) return nullptr;
  PyRef end = make_str(uid.end.to_hex());
  if (!end) return nullptr;
  // PyTuple_Pack takes its own references to both strings, so the PyRefs can drop theirs on
  // return.
  return PyTuple_Pack(2, start.get(), end.get());
}

// An empty optional means the lookup error was raised; otherwise the entries are converted to one
// Python object.
PyObject* properties_result(Result<PropertyMap::Entries>&& properties) {
  std::optional<PropertyMap::Entries> entries = into_py_result(std::move(properties));
  if (!entries) return nullptr;
  return property_entries_into_py_object(*entries).release();
}

// ---- Node ------------------------------------------------------------------

PyObject* node_uid(NodeReference& self) { return uid_text(self.uid); }

PyObject* node_properties(NodeReference& self) {
  // The store is asked on each call, so the result follows later changes; a node that is gone
  // fails with kNodeProperties attached.
  return properties_result(attach(self.graph->node_property_entries(self.uid), kNodeProperties));
}

// No store lookup is made: a node's Uid is its type's, so the Type object is built straight from
// it.
PyObject* node_type(NodeReference& self) { return new_type_object(self.graph, self.uid).release(); }

PyObject* node_term(NodeReference& self) {
  // Whatever the store holds for the node's type now; a missing term is no
  // failure.
  if (!self.graph->has_term(self.uid)) return new_none();
  // The same Uid keys the term, because terms are indexed by their type Uid.
  return new_term_object(self.graph, self.uid).release();
}

// Without a context text of its own: the store's texts alone.
PyObject* node_str(NodeReference& self) { return text_result(self.graph->node_to_string(self.uid)); }

// ---- Edge ------------------------------------------------------------------

PyObject* edge_uid(EdgeReference& self) { return edge_uid_tuple(self.uid()); }

PyObject* edge_properties(EdgeReference& self) {
  return properties_result(attach(self.graph()->edge_property_entries(self.uid()), kEdgeProperties));
}

PyObject* edge_type(EdgeReference& self) {
  // Unlike a node's, an edge's type is not its own identifier, so it is read from the store; a
  // failed lookup raises with kEdgeType attached.
  std::optional<Uid> type = into_py_result(attach(self.graph()->get_edge_type(self.uid()), kEdgeType));
  if (!type) return nullptr;
  return new_type_object(self.graph(), *type).release();
}

// The term is keyed by the edge's arrow type; has_term is not asked, so
// this never gives None.
PyObject* edge_term(EdgeReference& self) {
  // The same lookup as edge_type; the Term object is then keyed by the arrow type found.
  std::optional<Uid> type = into_py_result(attach(self.graph()->get_edge_type(self.uid()), kEdgeTerm));
  if (!type) return nullptr;
  return new_term_object(self.graph(), *type).release();
}

PyObject* edge_str(EdgeReference& self) {
  return text_result(attach(self.graph()->edge_to_string(self.uid()), kEdgeToString));
}

// ---- Term ------------------------------------------------------------------

PyObject* term_uid(TermReference& self) { return uid_text(self.uid); }

PyObject* term_str(TermReference& self) {
  return text_result(attach(self.graph->term_to_string(self.uid), kTermToString));
}

// ---- Type ------------------------------------------------------------------

PyObject* type_uid(TypeReference& self) { return uid_text(self.uid); }

PyObject* type_as_var(TypeReference& self) {
  // A two-level result: an empty outer value means an error was raised; an empty inner value means
  // the store gave no name, which becomes None.
  auto name = into_py_result(attach(self.graph->type_as_var(self.uid), kTypeAsVar));
  if (!name) return nullptr;
  if (!*name) return new_none();
  return make_str(**name).release();
}

PyObject* type_as_arrow(TypeReference& self) {
  // The same two levels as type_as_var; on success the pair's two Uids become Type objects in a
  // (left, right) tuple.
  auto sides = into_py_result(attach(self.graph->type_as_arrow(self.uid), kTypeAsArrow));
  if (!sides) return nullptr;
  if (!*sides) return new_none();
  PyRef left = new_type_object(self.graph, (*sides)->first);
  // Returning null here leaks nothing, since each PyRef releases its object on scope exit.
  if (!left) return nullptr;
  PyRef right = new_type_object(self.graph, (*sides)->second);
  if (!right) return nullptr;
  return PyTuple_Pack(2, left.get(), right.get());
}

PyObject* type_str(TypeReference& self) {
  return text_result(attach(self.graph->type_to_string(self.uid), kTypeToString));
}

// ---- equality ----------------------------------------------------------------

bool same_identifier(const NodeReference& a, const NodeReference& b) { return a.uid == b.uid; }
// Both ends are compared in order, so an edge from A to B and one from B to A are not equal.
bool same_identifier(const EdgeReference& a, const EdgeReference& b) { return a.uid() == b.uid(); }
bool same_identifier(const TermReference& a, const TermReference& b) { return a.uid == b.uid; }
bool same_identifier(const TypeReference& a, const TypeReference& b) { return a.uid == b.uid; }

// Equality by identifier only: the store handles are not compared, so
// references from two stores with the same identifier are equal. `!=` goes
// through the interpreter's own `==`, so that NotImplemented falls back to
// the reflected comparison and then to identity. No ordering.
template <typename Record, const ClassSpec& (*spec)()>
PyObject* compare(PyObject* self, PyObject* other, int op) {
  // The record stays borrowed for the whole comparison.
  return with_borrowed<Record, BorrowMode::Shared>(self, [&](Record& record) -> PyObject* {
    switch (op) {
      case Py_EQ: {
        PyTypeObject* type = type_object(spec());
        if (type == nullptr) return nullptr;
        // Any object whose type is not exactly this class gets NotImplemented, so Python tries the
        // reflected operation and then identity.
        if (Py_TYPE(other) != type) return Py_NewRef(Py_NotImplemented);
        // No borrow: the records never change.
        static_assert(kPlainRecord<Record>);
        return PyBool_FromLong(same_identifier(record, as_instance<Record>(other)->record()) ? 1 : 0);
      }
      case Py_NE: {
        // For example, Node == Term gives False through the identity fallback, so Node != Term
        // yields True here.
        PyRef equal = PyRef::steal(PyObject_RichCompare(self, other, Py_EQ));
        if (!equal) return nullptr;
        const int truth = PyObject_IsTrue(equal.get());
        // PyObject_IsTrue returns -1 with an exception set; that failure is passed on as null.
        if (truth < 0) return nullptr;
        return PyBool_FromLong(truth == 0 ? 1 : 0);
      }
      case Py_LT:
      case Py_LE:
      case Py_GT:
      // With NotImplemented from both operands, Python raises TypeError for ordering operators.
      case Py_GE: return Py_NewRef(Py_NotImplemented);
      // The interpreter passes only the six rich-comparison codes, so this branch is not reached.
      default: internal_fault("invalid compareop");
    }
  });
}

// ---- class tables ------------------------------------------------------------

template <typename Record, auto body>
PyMethodDef method(const char* name, const char* doc) noexcept {
  // Every method takes no arguments; body gets the shared-borrowed record and returns a new object
  // or null.
  return noargs_method_def(name, &noargs_method<Record, BorrowMode::Shared, body>, doc);
}

// Serves as both str and repr, so print and the interactive echo show the same store text.
template <typename Record, auto body>
constexpr reprfunc text_slot = &unary_slot<Record, BorrowMode::Shared, body>;

// Each docstring holds only a signature line ended by the interpreter's marker, which it reads as
// the method's text signature.
PyMethodDef edge_methods[] = {
    method<EdgeReference, &edge_uid>("uid", "uid($self)\n--\n\n"),
    method<EdgeReference, &edge_properties>("properties", "properties($self)\n--\n\n"),
    method<EdgeReference, &edge_type>("type", "type($self)\n--\n\n"),
    method<EdgeReference, &edge_term>("term", "term($self)\n--\n\n"),
    kMethodTableEnd,
};

PyMethodDef node_methods[] = {
    method<NodeReference, &node_uid>("uid", "uid($self)\n--\n\n"),
    method<NodeReference, &node_properties>("properties", "properties($self)\n--\n\n"),
    method<NodeReference, &node_type>("type", "type($self)\n--\n\n"),
    method<NodeReference, &node_term>("term", "term($self)\n--\n\n"),
    kMethodTableEnd,
};

// A Term exposes only uid(); its text comes through str and repr.
PyMethodDef term_methods[] = {
    method<TermReference, &term_uid>("uid", "uid($self)\n--\n\n"),
    kMethodTableEnd,
};

PyMethodDef type_methods[] = {
    method<TypeReference, &type_uid>("uid", "uid($self)\n--\n\n"),
    method<TypeReference, &type_as_var>("as_var", "as_var($self)\n--\n\n"),
    method<TypeReference, &type_as_arrow>("as_arrow", "as_arrow($self)\n--\n\n"),
    kMethodTableEnd,
};

// No documentation slot and no constructor: objects are made only here.
const ClassSpec kEdgeClass{
    .full_name = "builtins.Edge",
    .doc = nullptr,
    .basic_size = static_cast<int>(sizeof(Instance<EdgeReference>)),
    .dealloc = &dealloc_instance<EdgeReference>,
    .constructor = nullptr,
    .str = text_slot<EdgeReference, &edge_str>,
    .repr = text_slot<EdgeReference, &edge_str>,
    .richcompare = &compare<EdgeReference, &edge_class>,
    .methods = edge_methods,
};

const ClassSpec kNodeClass{
    .full_name = "builtins.Node",
    .doc = nullptr,
    .basic_size = static_cast<int>(sizeof(Instance<NodeReference>)),
    .dealloc = &dealloc_instance<NodeReference>,
    .constructor = nullptr,
    .str = text_slot<NodeReference, &node_str>,
    .repr = text_slot<NodeReference, &node_str>,
    .richcompare = &compare<NodeReference, &node_class>,
    .methods = node_methods,
};

const ClassSpec kTermClass{
    .full_name = "builtins.Term",
    .doc = nullptr,
    .basic_size = static_cast<int>(sizeof(Instance<TermReference>)),
    .dealloc = &dealloc_instance<TermReference>,
    .constructor = nullptr,
    .str = text_slot<TermReference, &term_str>,
    .repr = text_slot<TermReference, &term_str>,
    .richcompare = &compare<TermReference, &term_class>,
    .methods = term_methods,
};

const ClassSpec kTypeClass{
    .full_name = "builtins.Type",
    .doc = nullptr,
    .basic_size = static_cast<int>(sizeof(Instance<TypeReference>)),
    .dealloc = &dealloc_instance<TypeReference>,
    .constructor = nullptr,
    .str = text_slot<TypeReference, &type_str>,
    .repr = text_slot<TypeReference, &type_str>,
    .richcompare = &compare<TypeReference, &type_class>,
    .methods = type_methods,
};

}  // namespace

// Each accessor returns one static spec, used to register the class and, in compare, to fetch its
// type object.
const ClassSpec& edge_class() { return kEdgeClass; }
const ClassSpec& node_class() { return kNodeClass; }
const ClassSpec& term_class() { return kTermClass; }
const ClassSpec& type_class() { return kTypeClass; }

PyRef new_node_object(GraphPtr graph, const Uid& uid) {
  // The record, including its graph handle, is moved into the new instance.
  return new_instance<NodeReference>(kNodeClass, NodeReference{std::move(graph), uid});
}
PyRef new_edge_object(GraphPtr graph, const EdgeUid& uid) {
  PyRef start = new_node_object(graph, uid.start);
  if (!start) return {};
  // For a self-loop both ends share the start Node object, so only one Node is made. The graph
  // handle is moved only on the last use, since the first call still needed it.
  PyRef end = uid.end == uid.start ? start : new_node_object(std::move(graph), uid.end);
  if (!end) return {};
  // The Edge holds both Node objects; its identifier and store are read through them later.
  return edge_object_between(std::move(start), std::move(end));
}
PyRef edge_object_between(PyRef start, PyRef end) {
  return new_instance<EdgeReference>(kEdgeClass, EdgeReference{std::move(start), std::move(end)});
}

// Node records never change once made, and no borrow of one is exclusive.
const NodeReference& node_record(PyObject* node) noexcept { return as_instance<NodeReference>(node)->record(); }

EdgeUid EdgeReference::uid() const noexcept {
  // Rebuilt from the end records on each call; the edge stores no Uid of its own.
  return EdgeUid{node_record(start.get()).uid, node_record(end.get()).uid};
}
// The store is taken from the start node; both ends must be of one store.
const GraphPtr& EdgeReference::graph() const noexcept { return node_record(start.get()).graph; }
PyRef new_term_object(GraphPtr graph, const Uid& uid) {
  return new_instance<TermReference>(kTermClass, TermReference{std::move(graph), uid});
}
PyRef new_type_object(GraphPtr graph, const Uid& uid) {
  return new_instance<TypeReference>(kTypeClass, TypeReference{std::move(graph), uid});
}

PyRef reference_to_py(const GraphPtr& graph, const Reference& reference) {
  // The branch is chosen at compile time from the variant's alternative; any alternative not
  // listed first is built as a Type.
  return std::visit(
      [&graph](const auto& element) -> PyRef {
        using Kind = std::remove_cvref_t<decltype(element)>;
        if constexpr (std::is_same_v<Kind, Reference::Edge>) {
          return new_edge_object(graph, element.uid);
        } else if constexpr (std::is_same_v<Kind, Reference::Node>) {
          return new_node_object(graph, element.uid);
        } else if constexpr (std::is_same_v<Kind, Reference::Term>) {
          return new_term_object(graph, element.uid);
        } else {
          return new_type_object(graph, element.uid);
        }
      },
      reference.value);
}

}  // namespace quorvex::py
