#pragma once
// The Python class Query: an operation list on a graph view, extended by the
// builder methods and run by execute and return_.

#include "quorvex/graph/handles.hpp"
#include "quorvex/python/binding/class_spec.hpp"
#include "quorvex/python/binding/ref.hpp"

namespace quorvex::py {

// The class specification of Query.
const ClassSpec& query_class();

// A new Query object with an empty operation list on `graph`, seen through
// `filter` (null for the whole graph; the view's own set, shared, not a
// copy). Null with a Python exception set on failure.
PyRef new_query(GraphPtr graph, NodeFilter filter);

}  // namespace quorvex::py
