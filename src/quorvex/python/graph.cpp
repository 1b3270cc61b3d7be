#include "quorvex/python/graph.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quorvex/platform/parallel.hpp"
#include "quorvex/python/binding/arguments.hpp"
#include "quorvex/python/binding/convert.hpp"
#include "quorvex/python/constant.hpp"
#include "quorvex/python/properties.hpp"
#include "quorvex/python/query.hpp"
#include "quorvex/python/references.hpp"
#include "quorvex/utils/hex_to_uid.hpp"

namespace quorvex::py {
namespace {

using GraphInstance = Instance<PyGraph>;

constexpr const char* kNodeKeyContext = "graph - set node properties [src\\graph\\base:1080]";
constexpr const char* kNodeValueContext = "graph - set node properties [src\\graph\\base:1083]";
// The edge method's texts read "set node properties" too.
constexpr const char* kEdgeStartContext = "graph - set node properties [src\\graph\\base:1113]";
constexpr const char* kEdgeEndContext = "graph - set node properties [src\\graph\\base:1116]";
constexpr const char* kEdgeValueContext = "graph - set node properties [src\\graph\\base:1119]";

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
  const std::vector<Uid> uids = self.filter ? self.filter->keys() : self.graph->node_index.keys();
  return reference_list(self.graph, uids, &new_node_object);
}

PyObject* graph_edges(PyGraph& self) {
  const std::vector<EdgeUid> edges =
      self.filter ? self.graph->edges_in_filter(self.filter) : self.graph->edge_index.keys();
  return reference_list(self.graph, edges, &new_edge_object);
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

// Entries of an update in the order their keys first appear; a key that
// denotes an earlier one's identifier (other letter case) replaces that
// entry's map.
template <typename Key>
class UpdateEntries {
 public:
  void put(Key key, PropertyMap map) {
    const auto [it, inserted] = positions_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.emplace_back(std::move(key), std::move(map));
    } else {
      entries_[it->second].second = std::move(map);
    }
  }
  const std::vector<std::pair<Key, PropertyMap>>& entries() const noexcept { return entries_; }

 private:
  absl::flat_hash_map<Key, std::size_t> positions_;
  std::vector<std::pair<Key, PropertyMap>> entries_;
};

// Matches (map, overwrite=True) and checks `overwrite` before `map`. The
// dict's items come back as a list of (key, value) tuples that keeps the keys
// and values alive while they are converted.
struct PropertiesArguments {
  PyRef items;
  bool overwrite = true;
};
std::optional<PropertiesArguments> properties_arguments(const Signature& signature, PyObject* args,
                                                        PyObject* kwargs) {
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
  PyObject* dict = extract_dict(arguments[0]);
  if (dict == nullptr) return std::nullopt;
  out.items = PyRef::steal(PyDict_Items(dict));
  if (!out.items) return std::nullopt;
  return out;
}

// Runs `apply(entry)` for every entry on the pool; the failure of the
// earliest entry among those that failed is raised. Entries applied beside a
// failure stay applied.
template <typename Key, typename Apply>
PyObject* apply_updates(const UpdateEntries<Key>& updates, Apply apply) {
  const auto& entries = updates.entries();
  Status status = parallel_for_each(entries.size(), [&](std::size_t i) { return apply(entries[i]); });
  if (!into_py_result(std::move(status))) return nullptr;
  Py_RETURN_NONE;
}

// The key and value of item `index` of a dict's item list (borrowed).
std::pair<PyObject*, PyObject*> dict_item(PyObject* items, Py_ssize_t index) {
  PyObject* item = PyList_GetItem(items, index);
  return {PyTuple_GetItem(item, 0), PyTuple_GetItem(item, 1)};
}

// The whole dict is converted on this thread before any update runs, so a
// malformed entry changes nothing.
PyObject* graph_set_node_properties(PyGraph& self, PyObject* args, PyObject* kwargs) {
  auto arguments = properties_arguments(kSetNodePropertiesSignature, args, kwargs);
  if (!arguments) return nullptr;
  PyObject* items = arguments->items.get();
  UpdateEntries<Uid> updates;
  const Py_ssize_t count = PyList_Size(items);
  for (Py_ssize_t i = 0; i < count; ++i) {
    const auto [key, value] = dict_item(items, i);
    std::optional<std::string> text = extract_str(key);
    if (!text) return nullptr;
    std::optional<Uid> uid = into_py_result(attach(hex_to_uid(*text), kNodeKeyContext));
    if (!uid) return nullptr;
    std::optional<PropertyMap> map = into_py_result(attach(property_map_new(value), kNodeValueContext));
    if (!map) return nullptr;
    updates.put(*uid, std::move(*map));
  }
  Graph& graph = *self.graph;
  const bool overwrite = arguments->overwrite;
  return apply_updates(updates, [&graph, overwrite](const std::pair<Uid, PropertyMap>& entry) {
    return graph.set_node_properties_entry(entry, overwrite);
  });
}

PyObject* graph_set_edge_properties(PyGraph& self, PyObject* args, PyObject* kwargs) {
  auto arguments = properties_arguments(kSetEdgePropertiesSignature, args, kwargs);
  if (!arguments) return nullptr;
  PyObject* items = arguments->items.get();
  UpdateEntries<EdgeUid> updates;
  const Py_ssize_t count = PyList_Size(items);
  for (Py_ssize_t i = 0; i < count; ++i) {
    const auto [key, value] = dict_item(items, i);
    std::optional<std::vector<PyRef>> pair = extract_tuple(key, 2);
    if (!pair) return nullptr;
    std::optional<std::string> start_text = extract_str((*pair)[0].get());
    if (!start_text) return nullptr;
    std::optional<std::string> end_text = extract_str((*pair)[1].get());
    if (!end_text) return nullptr;
    std::optional<Uid> start = into_py_result(attach(hex_to_uid(*start_text), kEdgeStartContext));
    if (!start) return nullptr;
    std::optional<Uid> end = into_py_result(attach(hex_to_uid(*end_text), kEdgeEndContext));
    if (!end) return nullptr;
    std::optional<PropertyMap> map = into_py_result(attach(property_map_new(value), kEdgeValueContext));
    if (!map) return nullptr;
    updates.put(EdgeUid{*start, *end}, std::move(*map));
  }
  Graph& graph = *self.graph;
  const bool overwrite = arguments->overwrite;
  return apply_updates(updates, [&graph, overwrite](const std::pair<EdgeUid, PropertyMap>& entry) {
    return graph.set_edge_properties_entry(entry, overwrite);
  });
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
