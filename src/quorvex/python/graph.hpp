#pragma once
// The Python class Graph: a view of a store, the whole store or the part a
// node filter lets through. Views, their queries and the reference objects
// made from them share one store, which lives as long as any of them.

#include "quorvex/graph/handles.hpp"
#include "quorvex/python/binding/class_spec.hpp"

namespace quorvex::py {

// The record behind a Graph object; never changed after construction.
struct PyGraph {
  GraphPtr graph;
  NodeFilter filter;  // null for the view the constructor returns
};

// The class specification of Graph.
const ClassSpec& graph_class();

}  // namespace quorvex::py
