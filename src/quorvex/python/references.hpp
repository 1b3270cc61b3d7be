#pragma once
// The Python classes Edge, Node, Term and Type: a handle to the store and the
// identifier of one element, nothing else (an Edge has both through the Node
// objects of its ends). Every method looks the element up
// when it is called, so an object always shows the store's current state and
// fails once its element is gone (its identifier still reads).

#include "quorvex/graph/handles.hpp"
#include "quorvex/python/binding/class_spec.hpp"
#include "quorvex/python/binding/ref.hpp"
#include "quorvex/query/reference.hpp"
#include "quorvex/utils/uid.hpp"

namespace quorvex::py {

// The records behind the objects; never changed after construction, and the
// identifier is not checked against the store.
struct NodeReference {
  GraphPtr graph;
  Uid uid;  // the node's Uid, which is its type's
};
// An edge is named by its ends, so it holds their Node objects, which hold
// the store: no Uid and no handle of its own (an edge of a result row is
// most of its size, and the row has its ends' objects anyway).
struct EdgeReference {
  PyRef start;  // Node objects of one store
  PyRef end;

  EdgeUid uid() const noexcept;
  const GraphPtr& graph() const noexcept;
};
struct TermReference {
  GraphPtr graph;
  Uid uid;  // the term's type Uid, its key in term_index
};
struct TypeReference {
  GraphPtr graph;
  Uid uid;
};

// Their objects hold the record alone (see kPlainRecord).
template <>
inline constexpr bool kPlainRecord<NodeReference> = true;
template <>
inline constexpr bool kPlainRecord<EdgeReference> = true;
template <>
inline constexpr bool kPlainRecord<TermReference> = true;
template <>
inline constexpr bool kPlainRecord<TypeReference> = true;

// The class specifications, registered in the order Edge, Node, Term, Type.
const ClassSpec& edge_class();
const ClassSpec& node_class();
const ClassSpec& term_class();
const ClassSpec& type_class();

// New objects holding another handle to `graph`; null with a Python exception
// set when the object cannot be made.
PyRef new_node_object(GraphPtr graph, const Uid& uid);
PyRef new_edge_object(GraphPtr graph, const EdgeUid& uid);
// The same from the Node objects of its ends, which must be of one store.
PyRef edge_object_between(PyRef start, PyRef end);
// The record of a Node object.
const NodeReference& node_record(PyObject* node) noexcept;
PyRef new_term_object(GraphPtr graph, const Uid& uid);
PyRef new_type_object(GraphPtr graph, const Uid& uid);

// A new Edge, Node, Term or Type object (by the reference's kind) on `graph`.
// Null with a Python exception set on failure. Requires the interpreter lock.
PyRef reference_to_py(const GraphPtr& graph, const Reference& reference);

}  // namespace quorvex::py
