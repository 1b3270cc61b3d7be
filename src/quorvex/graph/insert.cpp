// Node and edge insertion with the conclusions of the type theory: a term of
// an arrow type is an edge, an edge carries its start node's term to its end
// node, and a new term spreads along out-edges.

#include <deque>

#include <absl/container/inlined_vector.h>

#include "quorvex/graph/graph.hpp"
#include "quorvex/platform/parallel.hpp"

namespace quorvex {
namespace {

constexpr const char* kPropagateStartTerm = "graph - add node [src\\graph\\base:193]";
constexpr const char* kPropagateEdgeTerm = "graph - add node [src\\graph\\base:200]";
constexpr const char* kPropagateApply = "graph - add node [src\\graph\\base:203]";
constexpr const char* kPropagateAddNode = "graph - add node [src\\graph\\base:205]";

// Items of a level of the spread whose lookups are prefetched together.
constexpr std::size_t kPrefetched = 8;
// Uids a store holds (about two per node of a chain) from which a chain's
// spread reads ahead (see ChainScout): a store this large (some megabytes)
// no longer fits in a core's own caches. Measured on chains: reading ahead
// costs more than it saves at a thousand nodes, and saves some from ten
// thousand on.
constexpr std::size_t kScoutedStore = std::size_t{1} << 13;

// A failure `depth` propagation steps below an add_node carries one
// add-node context text per step it passed on its way up.
ErrorReport through_steps(ErrorReport report, std::size_t depth) {
  for (std::size_t i = 0; i < depth; ++i) report.attach(kPropagateAddNode);
  return report;
}

}  // namespace

// ---- the worklist -------------------------------------------------------
//
// Node insertion, side nodes, edges and the terms that edges carry call each
// other once per level of an arrow type: a node of type L -> R needs the
// nodes of L and R, each of which, when it takes a term of an arrow type,
// needs the nodes of its own sides, and so on. Types grow without bound over
// many queries, so these calls are not nested on the C stack: each is a task
// on an explicit stack, run in exactly the order of the nested calls, and a
// failure passes down the stack gathering the context texts the nested form
// would have attached on its way up. The spread of a term to the out-edges of
// a side node, a loop in the nested form, runs here one edge after the other
// (one valid order of that loop); the spread that add_node starts at the top
// stays a parallel loop.
class Graph::Inserter {
 public:
  Inserter(Graph& graph, const CreatedFlag& created) : graph_(graph), created_(created) {}

  Result<NodeInsertion> insert_node(TypePtr type, std::optional<Term> term, PropertyMap properties, bool absent) {
    push_insert_node(std::move(type), std::move(term), std::move(properties)).absent = absent;
    if (Status status = run(); !status) return pass_on(status);
    return *insertion_;
  }

  Result<EdgeUid> add_edge(Term term, PropertyMap properties) {
    // Made in place: a task is large, and most insertions run one or two.
    Task& task = tasks_.emplace_back(Task::kAddEdge);
    task.term = std::move(term);
    task.properties = std::move(properties);
    if (Status status = run(); !status) return pass_on(status);
    return *edge_;
  }

 private:
  struct Item {
    Uid start;
    EdgeUid edge;
  };
  struct Task {
    enum Kind { kInsertNode, kAddNode, kArrowEdge, kAddEdge, kSpread };
    explicit Task(Kind k) : kind(k) {}

    Kind kind;
    int stage = 0;
    TypePtr type;
    std::optional<Term> term;
    PropertyMap properties = PropertyMap::bare_handle();  // stored compacted: bare unless given
    Uid uid{};
    bool new_term = false;
    bool absent = false;  // kInsertNode: the node was just found missing
    EdgeUid edge{};       // kAddEdge: the edge written
    // kArrowEdge: the sides of the term's arrow type.
    Uid left{};
    Uid right{};
    // kSpread: the nodes that took a term at the level before, this level's
    // edges, the next one to visit and whether its insertion is running.
    std::vector<Uid> reached;
    std::vector<Item> items;
    std::vector<Uid> took;
    std::size_t next = 0;
    std::size_t depth = 0;
    bool waiting = false;
  };

  Task& push_insert_node(TypePtr type, std::optional<Term> term, PropertyMap properties) {
    Task& task = tasks_.emplace_back(Task::kInsertNode);
    task.type = std::move(type);
    task.term = std::move(term);
    task.properties = std::move(properties);
    return task;
  }

  // Runs the tasks until the stack is empty or one fails; the failure then
  // takes the context texts of every task below it.
  Status run() {
    while (!tasks_.empty()) {
      Status step = this->step();
      if (step) continue;
      ErrorReport report = std::move(step.error());
      tasks_.pop_back();
      while (!tasks_.empty()) {
        const Task& below = tasks_.back();
        if (below.kind == Task::kSpread && below.waiting) {
          report.attach(kPropagateAddNode);
          report = through_steps(std::move(report), below.depth);
        }
        tasks_.pop_back();
      }
      return pass_on(std::move(report));
    }
    return {};
  }

  // Advances the top task by one stage; a task may push another and return,
  // to be resumed when that one is done.
  Status step() {
    Task& task = tasks_.back();
    switch (task.kind) {
      case Task::kInsertNode: return insert_node_step(task);
      case Task::kAddNode: return add_node_step(task);
      case Task::kArrowEdge: return arrow_edge_step(task);
      case Task::kAddEdge: return add_edge_step(task);
      case Task::kSpread: return spread_step(task);
    }
    return {};
  }

  Status insert_node_step(Task& task) {
    if (task.stage == 0) {
      task.stage = 1;
      task.uid = graph_.register_type(*task.type);
      if (task.term && !graph_.term_index.contains(task.uid)) {
        const Uid term_type = graph_.register_type(*task.term->type());
        if (term_type != task.uid) {
          graph_.register_term(*task.term);
          return fail(errors::InvalidTerm{"term provided is of a different type than the type provided"});
        }
        // Testing for a term and storing one is a single step per type, so
        // that of two terms reaching a node at once exactly one is kept and
        // spread.
        task.new_term = graph_.register_term_impl(*task.term, true).second;
        if (task.new_term) {
          push_arrow_edge(std::move(*task.term));
          return {};
        }
      }
    }
    graph_.put_node(task.uid, std::move(task.properties), created_, task.absent);
    insertion_ = NodeInsertion{task.uid, task.new_term};
    tasks_.pop_back();
    return {};
  }

  // add_node below the top: the insertion, then the spread of a new term.
  Status add_node_step(Task& task) {
    if (task.stage == 0) {
      task.stage = 1;
      push_insert_node(std::move(task.type), std::move(task.term), std::move(task.properties));
      return {};
    }
    const NodeInsertion inserted = *insertion_;
    tasks_.pop_back();
    if (inserted.new_term) {
      Task spread(Task::kSpread);
      spread.reached.push_back(inserted.uid);
      tasks_.push_back(std::move(spread));
    }
    return {};
  }

  void push_arrow_edge(Term term) {
    Task& task = tasks_.emplace_back(Task::kArrowEdge);
    task.term = std::move(term);
  }

  // For a term of an arrow type: the nodes of both sides, then the term as
  // an edge between them. Nothing for a term of a type variable.
  Status arrow_edge_step(Task& task) {
    switch (task.stage) {
      case 0: {
        const Arrow* arrow = task.term->type()->as_arrow();
        if (arrow == nullptr) break;
        // Both sides are registered before either node is made.
        task.left = graph_.register_type(*arrow->left);
        task.right = graph_.register_type(*arrow->right);
        task.stage = 1;
        return ensure_side_node(arrow->left, task.left);
      }
      case 1: task.stage = 2; return ensure_side_node(task.term->type()->as_arrow()->right, task.right);
      case 2: {
        task.stage = 3;
        Task edge(Task::kAddEdge);
        edge.term = std::move(task.term);
        tasks_.push_back(std::move(edge));
        return {};
      }
      default: break;
    }
    tasks_.pop_back();
    return {};
  }

  // The node of a side of an arrow (registered under `uid`), made with an
  // inferred term if absent. Pushes its add_node; `side` is read before.
  Status ensure_side_node(const TypePtr& side, const Uid& uid) {
    if (graph_.node_index.contains(uid)) return {};
    auto inferred = graph_.infer_term(uid, side);
    if (!inferred) return pass_on(inferred);
    Task node(Task::kAddNode);
    node.type = side;
    node.term = std::move(*inferred);
    tasks_.push_back(std::move(node));
    return {};
  }

  Status add_edge_step(Task& task) {
    if (task.stage == 0) {
      task.stage = 1;
      std::optional<Term> end_term;
      auto edge = graph_.write_edge(std::move(*task.term), std::move(task.properties), created_, end_term);
      if (!edge) return pass_on(edge);
      task.edge = *edge;
      if (end_term) {
        push_arrow_edge(std::move(*end_term));
        return {};
      }
    }
    edge_ = tasks_.back().edge;
    tasks_.pop_back();
    return {};
  }

  // propagate_from one edge after the other.
  Status spread_step(Task& task) {
    if (task.waiting) {
      task.waiting = false;
      if (insertion_->new_term) task.took.push_back(insertion_->uid);
      ++task.next;
    }
    while (true) {
      if (task.next == task.items.size()) {
        if (!task.items.empty()) {
          task.reached = std::move(task.took);
          task.took.clear();
          ++task.depth;
        }
        task.items.clear();
        task.next = 0;
        for (const Uid& node : task.reached) {
          const std::optional<EdgeRow> row = graph_.row_of(node, &NodeRows::start);
          if (!row) {
            return std::unexpected(
                through_steps(ErrorReport(errors::IndexCorruption{"node exists without row in the StartToEdgeIndex",
                                                                  "graph - add node"}),
                              task.depth));
          }
          for (const EdgeUid& edge : (*row)->keys()) task.items.push_back(Item{node, edge});
        }
        if (task.items.empty()) {
          tasks_.pop_back();
          return {};
        }
      }
      const Item item = task.items[task.next];
      auto new_term = graph_.propagation_term(item.start, item.edge);
      if (!new_term) return std::unexpected(through_steps(std::move(new_term.error()), task.depth));
      if (!*new_term) {
        ++task.next;
        continue;
      }
      task.waiting = true;
      TypePtr type = (*new_term)->type();
      push_insert_node(std::move(type), std::move(**new_term), PropertyMap());
      return {};
    }
  }

  Graph& graph_;
  const CreatedFlag& created_;
  // Most insertions nest a level or two: their tasks stay inline.
  absl::InlinedVector<Task, 2> tasks_;
  std::optional<NodeInsertion> insertion_;  // of the insert_node task done last
  std::optional<EdgeUid> edge_;             // of the add_edge task finished last
};

Result<Uid> Graph::add_node(TypePtr type, std::optional<Term> term, PropertyMap properties, const CreatedFlag& created,
                            bool absent) {
  auto inserted = insert_node(std::move(type), std::move(term), std::move(properties), created, absent);
  if (!inserted) return pass_on(inserted);
  if (inserted->new_term) {
    if (Status status = propagate_from(inserted->uid, created, 0); !status) return pass_on(status);
  }
  return inserted->uid;
}

void Graph::put_node(const Uid& uid, PropertyMap properties, const CreatedFlag& created, bool absent) {
  // An existing node keeps everything it has (each insertion below keeps
  // what it finds). A new one gets its rows first, so that whoever finds
  // the node finds its rows.
  if (!absent && node_index.contains(uid)) return;
  // The node is missing, so its rows mostly are too: they are made before
  // their shard is locked and put in with one probe (rows found there after
  // all are kept, these dropped again).
  row_index.try_insert(uid, NodeRows{make_edge_row(), make_edge_row()});
  node_digests_.reserve(uids_.intern(uid));
  const bool inserted = node_index.try_insert(
      uid, std::move(properties).compacted(),
      [this](std::uint32_t id, const PropertyMap& stored) { node_digests_.set(id, stored.digest()); });
  if (inserted) created->store(true);
}

Result<Graph::NodeInsertion> Graph::insert_node(TypePtr type, std::optional<Term> term, PropertyMap properties,
                                                const CreatedFlag& created, bool absent) {
  // Without a term there is nothing to nest: the insertion is one step.
  if (!term) {
    const Uid uid = register_type(*type);
    put_node(uid, std::move(properties), created, absent);
    return NodeInsertion{uid, false};
  }
  return Inserter(*this, created).insert_node(std::move(type), std::move(term), std::move(properties), absent);
}

Result<EdgeUid> Graph::add_edge(Term term, PropertyMap properties, const CreatedFlag& created) {
  return Inserter(*this, created).add_edge(std::move(term), std::move(properties));
}

void Graph::prefetch_edge(const Type& type, bool read_ahead) const {
  const Uid* uid = type.known_uid();
  const Arrow* sides = type.as_arrow();
  if (uid == nullptr || sides == nullptr) return;
  const Uid* start = sides->left->known_uid();
  const Uid* end = sides->right->known_uid();
  if (start == nullptr || end == nullptr) return;
  const EdgeUid edge{*start, *end};
  if (!read_ahead) {
    term_index.prefetch(*uid);
    type_to_edge_index.prefetch(*uid);
    edge_to_type_index.prefetch(edge);
    edge_index.prefetch(edge);
  }
  // The rows the edge joins, whose counts the write takes first: their
  // entries were asked for when the ends were registered, the rows
  // themselves lie anywhere in the heap.
  prefetch_row(*start, &NodeRows::start);
  prefetch_row(*end, &NodeRows::end);
}

Result<EdgeUid> Graph::write_edge(Term term, PropertyMap properties, const CreatedFlag& created,
                                  std::optional<Term>& end_edge_term) {
  // The ends are the Uids of the type's sides. Registration stored the sides
  // before the arrow and left each box knowing its Uid, so the type index
  // need not be read back for them, and the edge's own entries are read
  // before its term is registered: the rows' blocks of edges load meanwhile.
  const Arrow* sides = term.type()->as_arrow();
  const Uid* left = sides != nullptr ? sides->left->known_uid() : nullptr;
  const Uid* right = sides != nullptr ? sides->right->known_uid() : nullptr;
  std::optional<Uid> uid;
  EdgeUid edge;
  if (left != nullptr && right != nullptr) {
    edge = EdgeUid{*left, *right};
  } else {
    uid = register_term(term);
    const std::optional<TypeRepr> repr = type_index.get(*uid);
    if (!repr) return fail(errors::RuntimeError{"unable to get term rep of a just initialized term", "new edge"});
    const TypeRepr::Arrow* arrow = repr->as_arrow();
    if (arrow == nullptr) {
      return fail(errors::InvalidTerm{"to create an edge you must provide a term of an arrow type"});
    }
    edge = EdgeUid{arrow->left, arrow->right};
  }
  // The same edge again without properties, onto one without any, writes
  // nothing: its entries are all there (the properties are written last),
  // and none would change. Only reads, under read locks let go at once.
  properties = std::move(properties).compacted();
  bool unchanged = false;
  if (properties.bare()) {
    const auto stored = edge_index.find(edge);
    unchanged = stored && stored->bare();
  }
  // Both rows are found before anything of the edge is written: a missing
  // row fails the call without leaving a half-recorded edge behind. Each
  // row keeps its edges in a block of its own: asked for here, loaded while
  // the term is registered and the edge's type entries are written.
  std::optional<EdgeRow> out_row;
  std::optional<EdgeRow> in_row;
  if (!unchanged) {
    out_row = row_of(edge.start, &NodeRows::start);
    if (out_row) {
      (*out_row)->prefetch_edges();
      in_row = row_of(edge.end, &NodeRows::end);
      if (in_row) (*in_row)->prefetch_edges();
    }
  }
  // The term is registered whatever follows.
  const Uid type = uid ? *uid : register_term(term);
  if (unchanged) return end_term_of(term, edge, end_edge_term);
  if (!out_row) {
    return fail(
        errors::IndexCorruption{"start_to_edge_index not initialized for some node already in the graph", "add edge"});
  }
  if (!in_row) {
    return fail(
        errors::IndexCorruption{"end_to_edge_index not initialized for some node already in the graph", "add edge"});
  }
  // The five writes key and keep the same three Uids: each is interned once.
  const std::uint32_t type_id = uids_.intern(type);
  const EdgeIds ids{uids_.intern(edge.start), uids_.intern(edge.end)};
  type_to_edge_index.insert_encoded(type, type_id, ids);
  edge_to_type_index.insert_encoded(edge, ids, type_id);
  (*out_row)->insert(ids);
  (*in_row)->insert(ids);
  if (!edge_index.insert_encoded(edge, ids, std::move(properties))) created->store(true);
  return end_term_of(term, edge, end_edge_term);
}

Result<EdgeUid> Graph::end_term_of(const Term& term, const EdgeUid& edge, std::optional<Term>& end_edge_term) {
  // The end node takes the edge's term applied to the start node's term, if
  // the start has one and the end has none; unlike add_node, no spread
  // follows.
  if (!term_index.contains(edge.start) || term_index.contains(edge.end)) return edge;
  auto start_term = term_box_from_uid(edge.start);
  if (!start_term) return pass_on(start_term);
  auto end_term = Term::apply(std::make_shared<Term>(term), std::move(*start_term));
  if (!end_term) return pass_on(end_term);
  const auto [end_uid, took_term] = register_term_impl(*end_term, true);
  if (!took_term || type_to_edge_index.contains(end_uid)) return edge;
  // The end node's new term is an edge itself when its type is an arrow; the
  // caller makes it.
  auto stored = term_from_uid(end_uid);
  if (!stored) return pass_on(stored);
  end_edge_term = std::move(*stored);
  return edge;
}

// A propagation down a chain reads, at each step, entries spread over large
// maps, each found through the one before: the row of the node reached, its
// edges, their ends' Uids, the edge's type and what is kept under it. In a
// large store each is a cache miss, paid one after the other. The scout walks
// the chain a few nodes ahead of the propagation, one read per call, and
// asks for each line a call before reading it, so that by the time the
// propagation reaches a node, what its step reads is loaded. It only reads,
// one lookup under one shard's read lock at a time, and what it finds
// decides nothing: it stops where the chain forks or ends, and starts again
// wherever the propagation turns out to be.
class Graph::ChainScout {
 public:
  explicit ChainScout(const Graph& graph) : graph_(graph) {}

  // The propagation is about to take `edge`: forgets what lies behind it and
  // reads on, waiting for the misses, until it is a few nodes ahead again.
  // True when it had read ahead for `edge` itself.
  bool reached(const EdgeUid& edge) {
    while (!ahead_.empty() && !(ahead_.front().edge == edge)) ahead_.pop_front();
    const bool known = !ahead_.empty();
    if (known) {
      ahead_.pop_front();
    } else {
      row_.reset();
      frontier_node_ = edge.end;
      frontier_ = Frontier::kRow;
    }
    while (ahead_.size() < kMinLead && frontier_ != Frontier::kDone) step_frontier();
    return known;
  }

  // One read further along the chain, and one for each node ahead.
  void advance() {
    if (ahead_.size() < kMaxLead) step_frontier();
    for (Ahead& node : ahead_) step_node(node);
  }

  // The two steps of asking a map for a key's entry: the probe's first
  // lines, then (once those are in) the slots it would compare.
  static constexpr auto kPrefetch = [](const auto& map, const auto& key) { map.prefetch(key); };
  static constexpr auto kPrefetchSlots = [](const auto& map, const auto& key) { map.prefetch_slots(key); };

  // Asks, with `ask(map, key)`, for what a propagation step along `edge`
  // reads first of the node `node` it reaches and of the edge.
  template <typename Ask>
  static void ask_step_entries(const Graph& graph, const Uid& node, const EdgeUid& edge, Ask ask) {
    ask(graph.term_index, node);
    ask(graph.type_index, node);
    ask(graph.node_index, node);
    ask(graph.row_index, node);
    ask(graph.edge_to_type_index, edge);
  }

 private:
  static constexpr std::size_t kMinLead = 3;
  static constexpr std::size_t kMaxLead = 6;

  // A node ahead: the end of `edge`, with the reads done for it so far.
  struct Ahead {
    Uid node;
    EdgeUid edge;
    int stage = 0;
    std::optional<std::uint32_t> type_id;  // of the edge's type
    std::optional<std::uint32_t> name_id;  // of the node's type's name
  };
  // What the frontier node's next read is: its row, the row's edges, their
  // ends' Uids, then the next node.
  enum class Frontier { kRow, kEdges, kEnds, kNext, kDone };

  void step_frontier() {
    switch (frontier_) {
      case Frontier::kDone: return;
      case Frontier::kRow: {
        // Only the row's address is read: a copy of the row, counting
        // itself in the set, would wait for the set's line.
        if (!graph_.prefetch_row(frontier_node_, &NodeRows::start)) return stop();
        frontier_ = Frontier::kEdges;
        return;
      }
      case Frontier::kEdges:
        row_ = graph_.row_of(frontier_node_, &NodeRows::start);
        if (!row_) return stop();
        (*row_)->prefetch_edges();
        frontier_ = Frontier::kEnds;
        return;
      case Frontier::kEnds:
        // Where the chain forks, the scout stops.
        if ((*row_)->size() != 1) return stop();
        (*row_)->prefetch_ends();
        frontier_ = Frontier::kNext;
        return;
      case Frontier::kNext: {
        const std::vector<EdgeUid> edges = (*row_)->keys();
        row_.reset();
        if (edges.size() != 1) return stop();
        ahead_.push_back(Ahead{edges.front().end, edges.front(), 0, std::nullopt, std::nullopt});
        step_node(ahead_.back());
        frontier_node_ = edges.front().end;
        frontier_ = Frontier::kRow;
        return;
      }
    }
  }
  void stop() {
    row_.reset();
    frontier_ = Frontier::kDone;
  }

  // The same for the entries kept under the edge's type `type`.
  template <typename Ask>
  void ask_type_entries(const Uid& type, Ask ask) const {
    ask(graph_.term_index, type);
    ask(graph_.type_index, type);
  }

  // The entries a step reads of the node and its edge, one dependent read
  // per call: where the node's entries and the edge's type id lie, then
  // those entries; the type's id and the name's place, then the type's Uid
  // and the name; then where the type's entries lie, then those.
  void step_node(Ahead& ahead) const {
    const UidTable& uids = graph_.uids_;
    switch (ahead.stage) {
      case 0: ask_step_entries(graph_, ahead.node, ahead.edge, kPrefetch); break;
      case 1: ask_step_entries(graph_, ahead.node, ahead.edge, kPrefetchSlots); break;
      case 2:
        if (const auto type = graph_.edge_to_type_index.find(ahead.edge)) {
          ahead.type_id = *type;
          uids.prefetch(*type);
        }
        if (const auto type = graph_.type_index.find(ahead.node); type && type->value.is_name()) {
          ahead.name_id = type->value.first;
          uids.names().prefetch(type->value.first);
        }
        break;
      case 3:
        if (ahead.type_id) ask_type_entries(uids.uid(*ahead.type_id), kPrefetch);
        if (ahead.name_id) __builtin_prefetch(&uids.names().name(*ahead.name_id));
        break;
      case 4:
        if (ahead.type_id) ask_type_entries(uids.uid(*ahead.type_id), kPrefetchSlots);
        break;
      default: return;
    }
    ++ahead.stage;
  }

  const Graph& graph_;
  std::deque<Ahead> ahead_;  // nearest first; the last is the frontier's node
  Uid frontier_node_{};
  Frontier frontier_ = Frontier::kDone;
  std::optional<EdgeRow> row_;  // the frontier node's, from kEdges to kNext
};

Result<std::optional<Term>> Graph::propagation_term(const Uid& start, const EdgeUid& edge, ChainScout* scout) const {
  // The edge's type is read first, so that its entries load while the
  // ends' entries are read (a scout has asked for them); a missing one fails
  // where it did before.
  const std::optional<Uid> edge_type = edge_to_type_index.get(edge);
  if (edge_type && scout == nullptr) {
    term_index.prefetch(*edge_type);
    type_index.prefetch(*edge_type);
  }
  if (term_index.contains(edge.end)) return std::nullopt;
  // The stored boxes themselves: the new term shares both, so a chain's
  // terms hold one new box per step.
  auto start_term = term_box_from_uid(start);
  if (!start_term) return pass_on(start_term, kPropagateStartTerm);
  if (!edge_type) {
    return fail(
        errors::IndexCorruption{"edge exists in EdgeIndex without appearing in EdgeToTypeIndex", "graph - add node"});
  }
  // The edge's type is start -> end: its left side is the start term's type.
  auto edge_term = term_box_from_uid(*edge_type, (*start_term)->type());
  if (scout != nullptr) scout->advance();
  if (!edge_term) return pass_on(edge_term, kPropagateEdgeTerm);
  auto new_term = Term::apply(std::move(*edge_term), std::move(*start_term));
  if (!new_term) return pass_on(new_term, kPropagateApply);
  return std::move(*new_term);
}

Result<std::optional<Uid>> Graph::propagate_step(const Uid& start, const EdgeUid& edge, const CreatedFlag& created,
                                                 ChainScout* scout) {
  auto new_term = propagation_term(start, edge, scout);
  if (scout != nullptr) scout->advance();
  if (!new_term) return pass_on(new_term);
  if (!*new_term) return std::nullopt;
  TypePtr type = (*new_term)->type();
  auto inserted = insert_node(std::move(type), std::move(**new_term), PropertyMap(), created);
  if (scout != nullptr) scout->advance();
  if (!inserted) return pass_on(inserted, kPropagateAddNode);
  if (!inserted->new_term) return std::nullopt;
  return inserted->uid;
}

Status Graph::propagate_term(const Uid& start, const EdgeUid& edge, const CreatedFlag& created) {
  auto reached = propagate_step(start, edge, created);
  if (!reached) return pass_on(reached);
  if (!*reached) return {};
  return propagate_from(**reached, created, 1);
}

Status Graph::propagate_from(const Uid& origin, const CreatedFlag& created, std::size_t origin_depth) {
  // One level of the spread at a time: the out-edges of every node that took
  // a term at the level before, each edge a parallel item. A node keeps the
  // first term it gets, so the spread ends, cycles included.
  struct Item {
    Uid start;
    EdgeUid edge;
  };
  std::vector<Uid> reached{origin};
  // Reading ahead pays only once the maps have outgrown the caches; below
  // that it costs more than the misses it saves.
  std::optional<ChainScout> scout;
  if (uids_.size() >= kScoutedStore) scout.emplace(*this);
  for (std::size_t depth = origin_depth;; ++depth) {
    std::vector<Item> items;
    for (const Uid& node : reached) {
      const std::optional<EdgeRow> row = row_of(node, &NodeRows::start);
      if (!row) {
        return std::unexpected(through_steps(
            ErrorReport(errors::IndexCorruption{"node exists without row in the StartToEdgeIndex", "graph - add node"}),
            depth));
      }
      for (const EdgeUid& edge : (*row)->keys()) items.push_back(Item{node, edge});
    }
    if (items.empty()) return {};
    // What each step looks up first, and the next level's rows: the misses
    // of large tables overlap instead of adding up.
    auto prefetch = [this](const Item& item) {
      ChainScout::ask_step_entries(*this, item.edge.end, item.edge, ChainScout::kPrefetch);
    };
    if (items.size() == 1 && scout) {
      // A chain: the one edge on this thread, with the scout reading ahead
      // (it has asked for the edge's entries already, unless it starts here).
      const Item& item = items.front();
      if (!scout->reached(item.edge)) prefetch(item);
      scout->advance();
      auto step = propagate_step(item.start, item.edge, created, &*scout);
      if (!step) return std::unexpected(through_steps(std::move(step.error()), depth));
      reached.clear();
      if (*step) reached.push_back(**step);
      continue;
    }
    for (std::size_t i = 0; i < std::min(items.size(), kPrefetched); ++i) prefetch(items[i]);

    std::vector<std::optional<Uid>> took_term(items.size());
    Status level = parallel_for_each(items.size(), [&](std::size_t index) -> Status {
      auto step = propagate_step(items[index].start, items[index].edge, created);
      if (!step) return std::unexpected(through_steps(std::move(step.error()), depth));
      took_term[index] = *step;
      return {};
    });
    if (!level) return level;
    reached.clear();
    for (const auto& node : took_term) {
      if (node) reached.push_back(*node);
    }
  }
}

}  // namespace quorvex
