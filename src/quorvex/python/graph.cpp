#include "quorvex/python/graph.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quorvex/graph/batch.hpp"
#include "quorvex/graph/graph.hpp"
#include "quorvex/python/binding/arguments.hpp"
#include "quorvex/python/binding/convert.hpp"
#include "quorvex/python/constant.hpp"
#include "quorvex/python/properties.hpp"
#include "quorvex/python/query.hpp"
#include "quorvex/python/references.hpp"

namespace quorvex::py {
namespace {

using GraphInstance = Instance<PyGraph>;

constexpr std::array<const char*, 1> kNewParameters = {"constants"};
constexpr Signature kNewSignature{"Graph.__new__()", kNewParameters, 0};
constexpr std::array<const char*, 1> kSubgraphParameters = {"nodes"};
constexpr Signature kSubgraphSignature{"Graph.subgraph()", kSubgraphParameters, 1};
constexpr std::array<const char*, 2> kPropertiesParameters = {"map", "overwrite"};
constexpr Signature kSetNodePropertiesSignature{"Graph.set_node_properties()", kPropertiesParameters, 1};
constexpr Signature kSetEdgePropertiesSignature{"Graph.set_edge_properties()", kPropertiesParameters, 1};

const ClassSpec& graph_spec();

// ---- constructor -------------------------------------------------------------

PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry_point<PyObject*>(nullptr, [&]() -> PyObject* {
    std::array<PyObject*, 1> arguments{};
    if (!match_arguments(kNewSignature, args, kwargs, arguments)) return nullptr;
    std::vector<Constant> constants;
    if (arguments[0] != nullptr && arguments[0] != Py_None) {
      // The store keeps copies: the Constant objects may go away afterwards.
      auto list = extract_sequence_of<Constant>(arguments[0], [](PyObject* item) -> std::optional<Constant> {
        const Constant* record = constant_record(item);
        if (record == nullptr) return std::nullopt;
        return *record;
      });
      if (!list) return argument_error("constants");
      constants = std::move(*list);
    }
    auto graph = std::make_shared<Graph>(std::move(constants));
    return new_instance<PyGraph>(type, PyGraph{std::move(graph), nullptr}).release();
  });
}

// ---- views and listings --------------------------------------------------------

PyObject* graph_query(PyGraph& self) { return new_query(self.graph, self.filter).release(); }

// A list of new reference objects, one per identifier, in the given order.
template <typename Id, typename Make>
PyObject* reference_list(const GraphPtr& graph, const std::vector<Id>& ids, Make make) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyRef object = make(graph, ids[i]);
    if (!object) return nullptr;
    // Steals the reference.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), object.release()) != 0) return nullptr;
  }
  return list.release();
}

// The identifiers are collected on the pool first; Python objects are made
// afterwards on this thread.
PyObject* graph_nodes(PyGraph& self) {
  // With a filter: every Uid it holds, whether a node has it or not.
  const std::vector<Uid> uids = self.filter ? self.filter->keys() : self.graph->node_uids();
  return reference_list(self.graph, uids, &new_node_object);
}

PyObject* graph_edges(PyGraph& self) {
  const std::vector<EdgeUid> edges = self.filter ? self.graph->edges_in_filter(self.filter) : self.graph->edge_uids();
  // An edge holds its ends' Node objects: the listed edges share one object
  // a node, as the edges of a result row share the row's.
  absl::flat_hash_map<Uid, PyRef> nodes;
  const auto node = [&nodes](const GraphPtr& graph, const Uid& uid) -> PyRef {
    PyRef& object = nodes[uid];
    if (!object) object = new_node_object(graph, uid);
    return object;
  };
  return reference_list(self.graph, edges, [&node](const GraphPtr& graph, const EdgeUid& uid) -> PyRef {
    PyRef start = node(graph, uid.start);
    if (!start) return {};
    PyRef end = node(graph, uid.end);
    if (!end) return {};
    return edge_object_between(std::move(start), std::move(end));
  });
}

// A new view of the same store holding exactly the given Uids; the filter of
// this view plays no part.
PyObject* graph_subgraph(PyGraph& self, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 1> arguments{};
  if (!match_arguments(kSubgraphSignature, args, kwargs, arguments)) return nullptr;
  auto texts = extract_sequence_of<std::string>(arguments[0], [](PyObject* item) { return extract_str(item); });
  if (!texts) return argument_error("nodes");
  std::optional<NodeFilter> filter = into_py_result(Graph::parse_node_filter(*texts));
  if (!filter) return nullptr;
  return new_instance<PyGraph>(graph_spec(), PyGraph{self.graph, std::move(*filter)}).release();
}

// ---- property updates ----------------------------------------------------------

// Matches (map, overwrite=True) and checks `overwrite` before `map`.
struct PropertiesArguments {
  PyObject* dict = nullptr;  // borrowed from the call's arguments
  bool overwrite = true;
};
std::optional<PropertiesArguments> properties_arguments(const Signature& signature, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 2> arguments{};
  if (!match_arguments(signature, args, kwargs, arguments)) return std::nullopt;
  PropertiesArguments out;
  if (arguments[1] != nullptr) {
    std::optional<bool> overwrite = extract_bool(arguments[1]);
    if (!overwrite) {
      argument_error("overwrite");
      return std::nullopt;
    }
    out.overwrite = *overwrite;
  }
  // A check of the method's own: no "argument" prefix.
  out.dict = extract_dict(arguments[0]);
  if (out.dict == nullptr) return std::nullopt;
  return out;
}

// Calls convert(key, value) for every item of the dict in its order, each
// held by a reference of its own while it is converted; stops at the first
// false. Converting keys and values runs no Python code, so the dict cannot
// change meanwhile.
template <typename Convert>
bool for_each_item(PyObject* dict, Convert convert) {
  Py_ssize_t position = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(dict, &position, &borrowed_key, &borrowed_value)) {
    const PyRef key = PyRef::borrow(borrowed_key);
    const PyRef value = PyRef::borrow(borrowed_value);
    if (!convert(key.get(), value.get())) return false;
  }
  return true;
}

// Puts one item of a node update dict into `updates`, each held by a
// reference of its own while it is converted; false with the Python error
// set when it fails. `last` is the value put last (see
// graph_set_node_properties); `same_as_last`: `value` has its plain items.
bool convert_item(NodePropertyUpdates& updates, PyRef& last, const PyRef key, const PyRef value, bool same_as_last) {
  std::optional<std::string_view> text = extract_str_view(key.get());
  if (!text) return false;
  // Keys of exact strs are distinct texts; a subclass may compare otherwise.
  const bool distinct = PyUnicode_CheckExact(key.get());
  if (same_as_last) return into_py_result(updates.put_text_again(*text, distinct));
  if (!into_py_result(updates.put_text(
          *text, distinct, [&](PropertyMap::Entries& out) { return property_entries_append(value.get(), out); }))) {
    return false;
  }
  last = value;
  return true;
}

// The whole dict is converted on this thread before any update runs, so a
// malformed entry changes nothing.
PyObject* graph_set_node_properties(PyGraph& self, PyObject* args, PyObject* kwargs) {
  auto arguments = properties_arguments(kSetNodePropertiesSignature, args, kwargs);
  if (!arguments) return nullptr;
  NodePropertyUpdates updates;
  updates.reserve(static_cast<std::size_t>(PyDict_Size(arguments->dict)));
  // The value put last: a value with the same plain items (as the dicts a
  // comprehension makes of one constant map) shares its converted map. The
  // conversion runs no Python code, so the value put last still holds what
  // was converted from it.
  PyRef last;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  bool converted = true;
  while (converted && PyDict_Next(arguments->dict, &position, &key, &value)) {
    // The usual item, an exact str keying the same plain items as the value
    // put last, runs nothing that could drop the dict's references: it
    // needs none of its own.
    const bool same_as_last = last && same_plain_items(last.get(), value);
    if (same_as_last && PyUnicode_CheckExact(key)) {
      std::optional<std::string_view> text = extract_str_view(key);
      converted = text && into_py_result(updates.put_text_again(*text, true));
      continue;
    }
    converted = convert_item(updates, last, PyRef::borrow(key), PyRef::borrow(value), same_as_last);
  }
  if (!converted) return nullptr;
  if (!into_py_result(self.graph->set_node_properties(updates, arguments->overwrite))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* graph_set_edge_properties(PyGraph& self, PyObject* args, PyObject* kwargs) {
  auto arguments = properties_arguments(kSetEdgePropertiesSignature, args, kwargs);
  if (!arguments) return nullptr;
  EdgePropertyUpdates updates;
  updates.reserve(static_cast<std::size_t>(PyDict_Size(arguments->dict)));
  const bool converted = for_each_item(arguments->dict, [&](PyObject* key, PyObject* value) {
    std::optional<std::vector<PyRef>> pair = extract_tuple(key, 2);
    if (!pair) return false;
    std::optional<std::string_view> start = extract_str_view((*pair)[0].get());
    if (!start) return false;
    std::optional<std::string_view> end = extract_str_view((*pair)[1].get());
    if (!end) return false;
    const bool distinct =
        PyTuple_CheckExact(key) && PyUnicode_CheckExact((*pair)[0].get()) && PyUnicode_CheckExact((*pair)[1].get());
    return into_py_result(updates.put_texts(
        *start, *end, distinct, [&](PropertyMap::Entries& out) { return property_entries_append(value, out); }));
  });
  if (!converted) return nullptr;
  if (!into_py_result(self.graph->set_edge_properties(updates, arguments->overwrite))) return nullptr;
  Py_RETURN_NONE;
}

// ---- class table ---------------------------------------------------------------

PyMethodDef graph_methods[] = {
    keywords_method_def("subgraph", &keywords_method<PyGraph, BorrowMode::Shared, &graph_subgraph>,
                        "subgraph($self, nodes)\n--\n\n"),
    noargs_method_def("query", &noargs_method<PyGraph, BorrowMode::Shared, &graph_query>, "query($self)\n--\n\n"),
    noargs_method_def("nodes", &noargs_method<PyGraph, BorrowMode::Shared, &graph_nodes>, "nodes($self)\n--\n\n"),
    noargs_method_def("edges", &noargs_method<PyGraph, BorrowMode::Shared, &graph_edges>, "edges($self)\n--\n\n"),
    keywords_method_def("set_node_properties",
                        &keywords_method<PyGraph, BorrowMode::Shared, &graph_set_node_properties>,
                        "set_node_properties($self, map, overwrite=True)\n--\n\n"),
    keywords_method_def("set_edge_properties",
                        &keywords_method<PyGraph, BorrowMode::Shared, &graph_set_edge_properties>,
                        "set_edge_properties($self, map, overwrite=True)\n--\n\n"),
    kMethodTableEnd,
};

// No str, repr or comparison of its own: views print, compare and hash as
// plain objects.
const ClassSpec kGraphClass{
    .full_name = "builtins.Graph",
    .doc = "Graph(constants=None)\n--\n\n",
    .basic_size = static_cast<int>(sizeof(GraphInstance)),
    .dealloc = &dealloc_instance<PyGraph>,
    .constructor = &graph_new,
    .methods = graph_methods,
};

const ClassSpec& graph_spec() { return kGraphClass; }

}  // namespace

const ClassSpec& graph_class() { return kGraphClass; }

}  // namespace quorvex::py
