#include "quorvex/python/query.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quorvex/platform/parallel.hpp"
#include "quorvex/python/binding/arguments.hpp"
#include "quorvex/python/binding/convert.hpp"
#include "quorvex/python/properties.hpp"
#include "quorvex/python/references.hpp"
#include "quorvex/query/query.hpp"

namespace quorvex::py {
namespace {

using QueryInstance = Instance<Query>;

const ClassSpec& spec();

// The Query class, looked up once: every builder call and graph.query()
// makes a Query, and classes live for the process.
PyTypeObject* query_type() {
  static PyTypeObject* type = nullptr;  // only touched under the interpreter lock
  if (type == nullptr) type = type_object(spec());
  return type;
}

// Builds the new query first and extends the receiver only once that object
// exists, so a failure leaves the receiver as it was. The receiver and the
// new query then share one list; later calls change only the one they are
// made on (each gets a list of its own that shares this one as its prefix).
// `operations` is the receiver's list with the builder's operation added, or
// the builder's failure, raised.
PyObject* extend(Query& query, Result<OperationList> operations) {
  if (!operations) return raise_report(operations.error());
  PyTypeObject* type = query_type();
  if (type == nullptr) return nullptr;
  PyRef object = new_instance<Query>(type, *operations, query.graph, query.filter);
  if (!object) return nullptr;
  query.operations = std::move(*operations);
  return object.release();
}

PyObject* extend(Query& query, QueryOperation operation) {
  return extend(query, query.operations.with(std::move(operation)));
}

// A builder's operation, or its failure raised.
PyObject* extend(Query& query, Result<QueryOperation> operation) {
  if (!operation) return raise_report(operation.error());
  return extend(query, std::move(*operation));
}

// The str arguments collected by a varargs signature; any other object is
// refused under the parameter name `variables`.
std::optional<std::vector<std::string>> variable_names(PyObject* rest) {
  const Py_ssize_t count = PyTuple_Size(rest);
  if (count < 0) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    std::optional<std::string> name = extract_str(PyTuple_GetItem(rest, i));
    if (!name) {
      argument_error("variables");
      return std::nullopt;
    }
    names.push_back(std::move(*name));
  }
  return names;
}

constexpr std::array<const char*, 1> kPatternParameters = {"pattern"};
constexpr Signature kCreateSignature{"Query.create()", kPatternParameters, 1};
constexpr Signature kMatchSignature{"Query.match()", kPatternParameters, 1};
constexpr Signature kRemoveSignature{"Query.remove()", {}, 0, true};
constexpr std::array<const char*, 3> kSetParameters = {"variable", "properties", "overwrite"};
constexpr Signature kSetSignature{"Query.set()", kSetParameters, 2};
constexpr std::array<const char*, 1> kLimitParameters = {"limit"};
constexpr Signature kLimitSignature{"Query.limit()", kLimitParameters, 1};
constexpr Signature kReturnSignature{"Query.return_()", {}, 0, true};

// The pattern argument as text; the builder parses it.
std::optional<std::string> pattern_argument(PyObject* argument) {
  std::optional<std::string> text = extract_str(argument);
  if (!text) argument_error("pattern");
  return text;
}

// The builders below are matched methods: their arguments are matched before
// the query is borrowed and converted under the borrow.

PyObject* query_create(Query& query, const CallArguments& arguments) {
  auto pattern = pattern_argument(arguments.values[0]);
  if (!pattern) return nullptr;
  return extend(query, query.operations.with_create(std::move(*pattern)));
}

PyObject* query_match(Query& query, const CallArguments& arguments) {
  auto pattern = pattern_argument(arguments.values[0]);
  if (!pattern) return nullptr;
  return extend(query, query.operations.with_match(std::move(*pattern)));
}

PyObject* query_remove(Query& query, const CallArguments& arguments) {
  auto names = variable_names(arguments.varargs);
  if (!names) return nullptr;
  return extend(query, QueryOperation::remove(std::move(*names)));
}

// `variable`, then `overwrite`, then the map: the order in which their
// failures are raised.
PyObject* query_set(Query& query, const CallArguments& arguments) {
  std::optional<std::string> variable = extract_str(arguments.values[0]);
  if (!variable) return argument_error("variable");
  bool overwrite = true;
  if (arguments.values[2] != nullptr) {
    std::optional<bool> flag = extract_bool(arguments.values[2]);
    if (!flag) return argument_error("overwrite");
    overwrite = *flag;
  }
  return extend(query, QueryOperation::set(std::move(*variable), property_map_new(arguments.values[1]), overwrite));
}

PyObject* query_limit(Query& query, const CallArguments& arguments) {
  // Out of range raises OverflowError, which argument_error leaves alone.
  std::optional<std::uint32_t> count = extract_u32(arguments.values[0]);
  if (!count) return argument_error("limit");
  return extend(query, QueryOperation::limit(*count));
}

PyObject* query_execute(Query& query) {
  if (!into_py_result(query.execute())) return nullptr;
  Py_RETURN_NONE;
}

// Bindings read ahead on the pool per batch of rows: enough rows that the
// pool is worth it, few enough that the copies stay a few megabytes.
constexpr std::size_t kReadBatchRows = 16384;
constexpr std::size_t kRowsPerReadPart = 512;

// Makes the result list from rows' bindings on the calling thread: one dict
// per row, its keys each returned name once (one str shared by every dict).
class ResultBuilder {
 public:
  ResultBuilder(Query& query, std::vector<std::pair<std::string_view, PyRef>> keys, PyRef list)
      : query_(query), keys_(std::move(keys)), previous_(keys_.size()), list_(std::move(list)) {}

  std::size_t width() const noexcept { return keys_.size(); }
  bool failed() const noexcept { return failed_; }
  PyRef take_list() noexcept { return std::move(list_); }

  // The bindings of the returned names on `row`, none where it lacks one.
  void read_row(const MatchRow& row, std::optional<MatchElement>* out) const {
    for (std::size_t k = 0; k < keys_.size(); ++k) out[k] = row.match->get(keys_[k].first);
  }

  // Appends the row's dict; false with a Python exception set on failure,
  // after which nothing more is built.
  bool build_row(const std::optional<MatchElement>* values) {
    if (failed_) return false;
    failed_ = !make_row(values);
    return !failed_;
  }

 private:
  bool make_row(const std::optional<MatchElement>* values) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return false;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      if (!values[k]) {
        // As the parallel collection would raise it (which row's failure
        // is raised is not fixed there either).
        (void)into_py_result(Status(fail(errors::VariableNotFound{
            std::string(keys_[k].first), "query return - data collection [src\\query\\base:377]"})));
        return false;
      }
      PyObject* object = object_at(values, k);
      if (object == nullptr) return false;
      if (PyDict_SetItem(dict.get(), keys_[k].second.get(), object) != 0) return false;
    }
    return PyList_Append(list_.get(), dict.get()) == 0;
  }

  // The object of the row's binding `k` (borrowed from previous_), or null
  // with a Python exception set. A row that binds a name as the row before
  // it did shares its object: the objects are plain values, and the rows of
  // one start node (or one edge, further on) come one after the other.
  PyObject* object_at(const std::optional<MatchElement>* values, std::size_t k) {
    Previous& previous = previous_[k];
    if (previous.element != values[k]) {
      previous.element.reset();
      previous.object = element_object(values, *values[k]);
      if (!previous.object) return nullptr;
      previous.element = values[k];
    }
    return previous.object.get();
  }

  // A new Node or Edge object (the kinds of nearly every result) made
  // without looking up its class again; other kinds as references are.
  PyRef element_object(const std::optional<MatchElement>* values, const MatchElement& element) {
    switch (element.kind()) {
      case MatchElement::Kind::Node: return new_node(*element.as_node(""));
      case MatchElement::Kind::Edge: {
        const EdgeUid uid = *element.as_edge("");
        PyRef start = end_object(values, uid.start, last_start_);
        if (!start) return {};
        PyRef end = end_object(values, uid.end, last_end_);
        if (!end) return {};
        if (edge_type_ == nullptr && (edge_type_ = type_object(edge_class())) == nullptr) return {};
        return new_instance<EdgeReference>(edge_type_, EdgeReference{std::move(start), std::move(end)});
      }
      case MatchElement::Kind::Term:
      case MatchElement::Kind::Type: break;
    }
    return reference_to_py(query_.graph, reference_from_element(element));
  }

  // The Node object an edge holds for its end `uid`: the row's own where the
  // row binds that node (as a path does), else the one the last edge held
  // there if it is the same node, else a new one.
  PyRef end_object(const std::optional<MatchElement>* values, const Uid& uid, PyRef& last) {
    const MatchElement node = MatchElement::node(uid);
    for (std::size_t j = 0; j < keys_.size(); ++j) {
      if (values[j] == node) return PyRef::borrow(object_at(values, j));
    }
    if (!last || node_record(last.get()).uid != uid) last = new_node(uid);
    return last;
  }

  PyRef new_node(const Uid& uid) {
    if (node_type_ == nullptr && (node_type_ = type_object(node_class())) == nullptr) return {};
    return new_instance<NodeReference>(node_type_, NodeReference{query_.graph, uid});
  }

  Query& query_;
  PyTypeObject* node_type_ = nullptr;  // borrowed: classes live for the process
  PyTypeObject* edge_type_ = nullptr;
  std::vector<std::pair<std::string_view, PyRef>> keys_;
  // Per name, the last row's binding and its object.
  struct Previous {
    std::optional<MatchElement> element;
    PyRef object;
  };
  std::vector<Previous> previous_;
  // The ends' objects of the last edge made apart from its row's nodes.
  PyRef last_start_;
  PyRef last_end_;
  PyRef list_;
  bool failed_ = false;
};

// Items handed from threads to one that drains them: the PieceSink's pieces
// to the builder, the ScopeDropper's scopes to its thread. Each item is
// taken out under the lock and handed on outside it.
template <typename T>
class HandOver {
 public:
  // A push that may wait waits while `room` items are pending, and only
  // while drain() runs: otherwise nothing would empty the queue.
  explicit HandOver(std::size_t room = 0) : room_(room) {}

  void push(T item, bool may_wait = false) {
    std::unique_lock lock(mutex_);
    if (may_wait) has_room_.wait(lock, [&] { return !draining_ || items_.size() < room_; });
    items_.push_back(std::move(item));
    arrived_.notify_one();
  }

  // Hands every item to take(item), in order, until close() was called and
  // none is left. However it is left, no pusher waits for room any longer.
  template <typename Take>
  void drain(Take&& take) {
    struct StopDraining {
      HandOver& queue;
      ~StopDraining() {
        const std::lock_guard lock(queue.mutex_);
        queue.draining_ = false;
        queue.has_room_.notify_all();
      }
    } stop_draining{*this};
    {
      const std::lock_guard lock(mutex_);
      draining_ = true;
    }
    for (;;) {
      T item;
      {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return !items_.empty() || closed_; });
        if (items_.empty()) return;
        item = std::move(items_.front());
        items_.pop_front();
        has_room_.notify_one();
      }
      take(item);
    }
  }

  // No item comes any more: drain() returns once it has handed on the rest.
  void close() noexcept {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    arrived_.notify_all();
  }

 private:
  const std::size_t room_;
  std::mutex mutex_;
  std::condition_variable arrived_;   // an item came, or the last one
  std::condition_variable has_room_;  // an item was taken, or draining ended
  std::deque<T> items_;
  bool draining_ = false;
  bool closed_ = false;
};

// Takes the pieces of a last MATCH while pool threads make them: each
// piece's bindings are read where it was made (its scopes are dropped right
// after), and the calling thread builds the dicts from the copies meanwhile,
// so the matching runs beside the building instead of before it.
class PieceSink final : public RowSink {
 public:
  explicit PieceSink(ResultBuilder& builder) : builder_(builder), builder_thread_(std::this_thread::get_id()) {}

  void take(MatchRows& piece) override { put(piece, true); }
  // The walk holds store locks that code run by the builder (a finalizer
  // that writes to the store) may wait for: it never waits for room.
  void take_holding_locks(MatchRows& piece) override { put(piece, false); }

  void serve() override {
    const std::size_t width = builder_.width();
    pieces_.drain([&](const Piece& values) {
      // After a failure the pieces are only let go.
      for (std::size_t row = 0; row < values.rows && builder_.build_row(values.bound.data() + row * width); ++row) {
      }
    });
  }

  void end() noexcept override { pieces_.close(); }

 private:
  void put(MatchRows& piece, bool may_wait) {
    const std::size_t width = builder_.width();
    if (may_wait && std::this_thread::get_id() == builder_thread_) {
      // Without a pool the pieces are made here, one after the other: each
      // is built at once, and no copy waits. Not under a walk's locks: its
      // copies wait in the queue for serve(), which runs after it.
      std::vector<std::optional<MatchElement>> values(width);
      piece.for_each([&](std::uint64_t, const MatchRow& entry) {
        builder_.read_row(entry, values.data());
        (void)builder_.build_row(values.data());
      });
      return;
    }
    Piece values{piece.size(), std::vector<std::optional<MatchElement>>(piece.size() * width)};
    std::size_t row = 0;
    piece.for_each(
        [&](std::uint64_t, const MatchRow& entry) { builder_.read_row(entry, values.bound.data() + row++ * width); });
    // The pool makes rows faster than this thread builds them: a thread
    // ahead of the builder waits rather than pile up copies (and compete
    // with the building thread for the processors and the kernel's memory
    // locks). Only while the builder serves (see HandOver).
    pieces_.push(std::move(values), may_wait);
  }

  // A piece's bindings, row by row, name by name.
  struct Piece {
    std::size_t rows = 0;
    std::vector<std::optional<MatchElement>> bound;
  };
  // Pieces made and not yet built, at most, while the builder serves.
  static constexpr std::size_t kPendingPieces = 4;

  ResultBuilder& builder_;
  const std::thread::id builder_thread_;  // the one that holds the interpreter lock
  HandOver<Piece> pieces_{kPendingPieces};
};

// Drops the scopes of rows whose dicts are built on a thread of its own,
// while the calling thread builds the next dicts: freeing a large result's
// scope chains costs about as much as building its dicts, and one thread
// freeing beside the builder queues for no allocator arena (the pool
// threads, all freeing at once, would). Small results, or a thread that
// cannot be started, drop their scopes where they are handed over.
class ScopeDropper {
 public:
  // Scopes handed over at once: the dropper starts on them while the
  // builder goes on.
  static constexpr std::size_t kHandOver = 1024;

  explicit ScopeDropper(std::size_t rows) : apart_(rows >= kApartRows) {
    if (apart_) pending_.reserve(kHandOver);
  }
  ScopeDropper(const ScopeDropper&) = delete;
  ScopeDropper& operator=(const ScopeDropper&) = delete;
  // Waits until every scope handed over is dropped.
  ~ScopeDropper() {
    flush();
    if (!thread_.joinable()) return;
    batches_.close();
    thread_.join();
  }

  void drop(std::shared_ptr<Match>& scope) {
    if (!apart_) {
      scope.reset();
      return;
    }
    pending_.push_back(std::move(scope));
    if (pending_.size() == kHandOver) flush();
  }

 private:
  // Results of fewer rows drop their scopes inline.
  static constexpr std::size_t kApartRows = 4 * kHandOver;
  using Batch = std::vector<std::shared_ptr<Match>>;

  void flush() {
    if (pending_.empty()) return;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { batches_.drain([](Batch& batch) { batch.clear(); }); });
      } catch (const std::exception&) {  // no thread to spare (system_error, bad_alloc)
        apart_ = false;
        pending_.clear();
        return;
      }
    }
    Batch batch;
    batch.reserve(kHandOver);
    batch.swap(pending_);
    batches_.push(std::move(batch));
  }

  bool apart_;
  Batch pending_;
  HandOver<Batch> batches_;
  std::thread thread_;
};

// The query runs on the pool; the result is built here, on the calling
// thread. The rows of a last MATCH come in pieces while it runs (PieceSink).
// Rows that come at the end are read on the pool a batch at a time (the
// scope chains are scattered in memory: read one by one here they cost a
// cache miss each), then each batch's dicts are made from the copies: no
// copy of a million rows' bindings is made at once. A failure of the query
// wins over one of building the result.
PyObject* query_return(Query& query, PyObject* args, PyObject* kwargs) {
  PyRef rest;
  if (!match_arguments(kReturnSignature, args, kwargs, {}, &rest)) return nullptr;
  auto names = variable_names(rest.get());
  if (!names) return nullptr;
  // Each name once, with one str shared by every row's dict.
  std::vector<std::pair<std::string_view, PyRef>> keys;
  for (const std::string& name : *names) {
    bool seen = false;
    for (const auto& key : keys) seen = seen || key.first == name;
    if (seen) continue;
    PyRef key = make_str(name);
    if (!key) return nullptr;
    keys.emplace_back(name, std::move(key));
  }
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  ResultBuilder builder(query, std::move(keys), std::move(list));
  const std::size_t width = builder.width();
  PieceSink sink(builder);
  auto result = query.return_rows(&sink);
  if (!result) {
    if (builder.failed()) PyErr_Clear();
    (void)into_py_result(std::move(result));
    return nullptr;
  }
  if (builder.failed()) return nullptr;
  std::shared_ptr<MatchRows>& rows = *result;
  // The bindings of one batch, row by row, name by name; none where a row
  // lacks the name.
  std::vector<std::optional<MatchElement>> bound;
  // Each row's scope is dropped once its dict is made, so that the result
  // and all scopes are never held at once.
  ScopeDropper dropper(rows->size());
  rows->drain_runs([&](std::span<MatchRows::Entry> run) {
    for (std::size_t begin = 0; begin < run.size() && !builder.failed(); begin += kReadBatchRows) {
      const std::size_t count = std::min(run.size() - begin, kReadBatchRows);
      bound.resize(count * width);
      if (count < 2 * kRowsPerReadPart || width == 0) {
        for (std::size_t i = 0; i < count; ++i) builder.read_row(run[begin + i].second, bound.data() + i * width);
      } else {
        const std::size_t parts = (count + kRowsPerReadPart - 1) / kRowsPerReadPart;
        // Reading a binding copies it and cannot fail.
        (void)parallel_for_each(parts, [&](std::size_t part) -> Status {
          const std::size_t stop = std::min(count, (part + 1) * kRowsPerReadPart);
          for (std::size_t i = part * kRowsPerReadPart; i < stop; ++i) {
            builder.read_row(run[begin + i].second, bound.data() + i * width);
          }
          return {};
        });
      }
      for (std::size_t i = 0; i < count; ++i) {
        if (!builder.build_row(bound.data() + i * width)) break;
        // Not on the pool: the scopes were allocated by many pool threads,
        // and freeing them there makes those threads queue for the
        // allocator's arenas (measured: several times slower).
        dropper.drop(run[begin + i].second.match);
      }
    }
  });
  if (builder.failed()) return nullptr;
  return builder.take_list().release();
}

PyObject* query_str(Query& query) { return make_str(query.to_string()).release(); }

PyMethodDef query_methods[] = {
    fast_keywords_method_def("create", &matched_method<Query, BorrowMode::Exclusive, kCreateSignature, &query_create>,
                             "create($self, pattern)\n--\n\n"),
    fast_keywords_method_def("match", &matched_method<Query, BorrowMode::Exclusive, kMatchSignature, &query_match>,
                             "match($self, pattern)\n--\n\n"),
    fast_keywords_method_def("remove", &matched_method<Query, BorrowMode::Exclusive, kRemoveSignature, &query_remove>,
                             "remove($self, *variables)\n--\n\n"),
    fast_keywords_method_def("set", &matched_method<Query, BorrowMode::Exclusive, kSetSignature, &query_set>,
                             "set($self, variable, properties, overwrite=True)\n--\n\n"),
    noargs_method_def("execute", &noargs_method<Query, BorrowMode::Exclusive, &query_execute>,
                      "execute($self)\n--\n\n"),
    keywords_method_def("return_", &keywords_method<Query, BorrowMode::Exclusive, &query_return>,
                        "return_($self, *variables)\n--\n\n"),
    fast_keywords_method_def("limit", &matched_method<Query, BorrowMode::Exclusive, kLimitSignature, &query_limit>,
                             "limit($self, limit)\n--\n\n"),
    kMethodTableEnd,
};

const ClassSpec kQueryClass{
    .full_name = "builtins.Query",
    .doc = nullptr,
    .basic_size = static_cast<int>(sizeof(QueryInstance)),
    .dealloc = &dealloc_instance<Query>,
    .constructor = nullptr,
    .str = &unary_slot<Query, BorrowMode::Shared, &query_str>,
    .methods = query_methods,
};

const ClassSpec& spec() { return kQueryClass; }

}  // namespace

const ClassSpec& query_class() { return kQueryClass; }

PyRef new_query(GraphPtr graph, NodeFilter filter) {
  PyTypeObject* type = query_type();
  if (type == nullptr) return {};
  return new_instance<Query>(type, OperationList{}, std::move(graph), std::move(filter));
}

}  // namespace quorvex::py
