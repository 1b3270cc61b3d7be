// Path matching: one MATCH operation. Each input row walks the path from left
// to right on its own: the first node through the node matcher, then each
// edge through the edge matcher followed by a check of the node it reached.
// Where the later steps only cross edges and bind variables, a walk on one
// thread takes them itself (walk_path_direct), with the same rows and, by
// leaving anything unusual to the matchers, the same failures.
//
// One counter numbers everything this call makes (the per-row one-row maps,
// the rows after each node check, the result rows), so result ids are unique
// but not consecutive; the node and edge matchers number their own rows,
// which never reach the result.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/graph/graph.hpp"
#include "quorvex/platform/parallel.hpp"

namespace quorvex {
namespace {

constexpr const char* kValidate = R"(graph - match path pattern [src\graph\matches\path:29])";
constexpr const char* kFirstNode = R"(graph - match path pattern [src\graph\matches\path:43])";
constexpr const char* kEdgeStep = R"(graph - match path pattern [src\graph\matches\path:54])";
constexpr const char* kCheckNode = R"(graph - match path pattern [src\graph\matches\path:70])";
constexpr const char* kBoundKind = R"(graph - match path pattern [src\graph\matches\path:78])";
constexpr const char* kBinding = R"(graph - match path pattern [src\graph\matches\path:88])";
constexpr const char* kNodeStep = R"(graph - match path pattern [src\graph\matches\path:101])";

// Rows at a path's first node walked as one piece of match_path_pieces: the
// rows they lead to are a few thousand on a store of a few edges a node.
constexpr std::size_t kStartsPerPiece = 1024;
// First-node rows from which a streamed walk goes on as one piece: few, so
// that a walk where only a few hundred nodes match still spreads its later
// steps over the pool's threads.
constexpr std::size_t kStartsPerStreamedPiece = 8;
// Walked rows from which a piece is handed to the builder by the thread
// that walked it, whatever the others hand over (see walk_path_pieces).
constexpr std::size_t kHandAlone = 128;
// Pieces from which the walk gives the memory freed back to the system.
constexpr std::size_t kTrimPieces = 16;

constexpr const char* kCheckNodeProperties = R"(check node matches [src\graph\matches\node:336])";

constexpr const char* kMissingNode = "previously matched node should exist in NodeIndex";
constexpr const char* kMissingNodeContext = R"(checking node matches pattern [src\graph\matches\path:64])";
constexpr const char* kBoundKindContext = "get previously matched element";
constexpr const char* kDuplicateId =
    "Unique identifier generator next_match_id created a previously existing id (should not happen)";
constexpr const char* kDuplicateIdContext = "match path pattern";

// Tells the sink that no piece comes any more, however the walk ends.
struct EndOnExit {
  RowSink& sink;
  ~EndOnExit() { sink.end(); }
};

// The edge steps a path takes after its first node.
std::size_t later_steps(const PathPattern& pattern) { return std::min(pattern.edges.size(), pattern.nodes.size() - 1); }

// Whether the steps after the first node only cross edges and bind
// variables: no filter, schema or property test to ask, no edge without a
// direction, and no name twice in the path (a name met again is a
// constraint, which the full walk checks).
bool direct_steps(const PathPattern& pattern, const NodeFilter& filter) {
  if (filter) return false;
  const std::size_t steps = later_steps(pattern);
  std::vector<std::string_view> names;
  const auto fresh = [&](const std::optional<std::string>& variable) {
    if (!variable) return true;
    if (std::find(names.begin(), names.end(), *variable) != names.end()) return false;
    names.push_back(*variable);
    return true;
  };
  if (!fresh(pattern.nodes.front().variable)) return false;
  for (std::size_t i = 0; i < steps; ++i) {
    const EdgePattern& edge = pattern.edges[i];
    const NodePattern& node = pattern.nodes[i + 1];
    if (edge.type_schema || edge.term_schema || edge.properties || edge.direction == Direction::Any) return false;
    if (node.type_schema || node.term_schema || node.properties) return false;
    if (!fresh(edge.variable) || !fresh(node.variable)) return false;
  }
  return true;
}

// Runs stage k of item i (k = 0 .. kStages - 1) kAhead items after stage
// k - 1 of it, for i in [0, count): the loads an earlier stage asks for
// arrive while the later stages of the items before it run, instead of each
// item waiting for its own. Stops, false, at the first stage that says so.
template <std::size_t kStages, std::size_t kAhead, typename Stage>
bool pipelined(std::size_t count, Stage&& stage) {
  for (std::size_t i = 0; i < count + (kStages - 1) * kAhead; ++i) {
    for (std::size_t k = 0; k < kStages; ++k) {
      if (i < k * kAhead) break;
      const std::size_t item = i - k * kAhead;
      if (item < count && !stage(k, item)) return false;
    }
  }
  return true;
}

// The maps a walk of edge steps reads (see Graph::PathPins).
struct WalkPins {
  InternedMap<UidKey, PropertyMap>::Pin nodes;
  InternedMap<EdgeKey, Uid, InternedValue<UidKey>>::Pin types;
  InternedMap<UidKey, NodeRows>::Pin rows;
};

// Whether an input row binds a name of the later steps already: the full
// walk follows or tests such a name for every row, even one that has no
// edge to cross (a binding of the wrong kind is an error there).
bool binds_later_name(const PathPattern& pattern, const MatchRows& rows) {
  const std::size_t steps = later_steps(pattern);
  bool bound = false;
  rows.for_each([&](std::uint64_t, const MatchRow& row) {
    for (std::size_t step = 0; step < steps && !bound; ++step) {
      for (const std::optional<std::string>* name :
           {&pattern.edges[step].variable, &pattern.nodes[step + 1].variable}) {
        bound = bound || (*name && row.match->contains(**name));
      }
    }
  });
  return bound;
}

// The steps of Graph::walk_path_steps, level by level as it takes them, so
// the rows come in its order: each row's edges in their row's order, then
// each edge's end checked in that order. Each new row's scope gets the
// edge's and the node's bindings at once (the full walk makes the scope and
// inserts them one after the other). The lookups of a level run a few rows
// ahead of their use. Anything unusual (a missing entry, a name bound
// already) ends the walk without rows, for the full walk to answer.
class DirectWalk {
 public:
  // A walk runs on one thread, beside the walks of a call's other pieces:
  // its rows' ids are drawn from the call's counter a block at a time (see
  // RowIds).
  DirectWalk(const UidTable& uids, const WalkPins& pins, MatchIdCounter& ids) : uids_(uids), pins_(pins), ids_(ids) {}

  // The rows at the path's end; null where the full walk must answer.
  std::shared_ptr<MatchRows> run(const PathPattern& pattern, const MatchRows& current) {
    const std::size_t steps = later_steps(pattern);
    // No step: the rows are the input's, as they stand.
    if (steps == 0 || binds_later_name(pattern, current)) return nullptr;
    level_.reserve(current.size());
    current.for_each([&](std::uint64_t, const MatchRow& row) {
      level_.push_back(Reached{&row.prev_uid, kNoId, row.match});
    });
    // The last step's rows go straight into the result.
    auto result = std::make_shared<MatchRows>(1);
    for (std::size_t step = 0; step < steps && !level_.empty(); ++step) {
      const EdgePattern& edge = pattern.edges[step];
      if (!list_crossings(edge.direction == Direction::Forward ? &NodeRows::start : &NodeRows::end)) return nullptr;
      next_.clear();
      const bool last = step + 1 == steps;
      if (!last) next_.reserve(crossings_.size());
      const bool crossed = cross(edge, pattern.nodes[step + 1].variable,
                                 [&](const Uid& far, std::uint32_t far_id, std::shared_ptr<Match> scope) {
                                   if (last) {
                                     result->insert(ids_.next(), MatchRow{far, std::move(scope)});
                                   } else {
                                     next_.push_back(Reached{&far, far_id, std::move(scope)});
                                   }
                                 });
      if (!crossed) return nullptr;
      level_.swap(next_);
    }
    return result;
  }

 private:
  static constexpr std::uint32_t kNoId = std::numeric_limits<std::uint32_t>::max();
  // A row of a level: the node it stands at, and its scope.
  struct Reached {
    const Uid* uid;    // in the input row, or in the store's table
    std::uint32_t id;  // the node's id in the store's table; kNoId where not known
    std::shared_ptr<Match> scope;
  };
  // One edge of a row of the level, with the row's index.
  struct Crossing {
    std::uint32_t from;
    EdgeIds ids;
  };

  // Lists the edges of each row of the level on `side` (the step's
  // direction). False where a node has no row: the full walk reports it.
  bool list_crossings(EdgeRow NodeRows::*side) {
    const InternedMap<UidKey, NodeRows>::Pin& rows = pins_.rows;
    found_.assign(level_.size(), nullptr);
    crossings_.clear();
    return pipelined<4, 4>(level_.size(), [&](std::size_t stage, std::size_t i) {
      const Reached& at = level_[i];
      switch (stage) {
        case 0: rows.prefetch(*at.uid); return true;
        case 1: rows.prefetch_slots(*at.uid); return true;
        case 2: {
          const NodeRows* both = at.id == kNoId ? rows.find(*at.uid) : rows.find(*at.uid, at.id);
          if (both == nullptr || !(both->*side)) return false;
          found_[i] = &(both->*side);
          __builtin_prefetch(found_[i]->get());
          return true;
        }
        default:
          (*found_[i])->for_each_ids([&](EdgeIds edge) {
            crossings_.push_back(Crossing{static_cast<std::uint32_t>(i), edge});
          });
          return true;
      }
    });
  }

  // Crosses the listed edges that leave their row's node and hands each
  // row it makes to on_row(far node, its id, scope). False where an edge
  // has no type or leads to no stored node: the full walk reports it.
  template <typename OnRow>
  bool cross(const EdgePattern& edge_pattern, const std::optional<std::string>& node_variable, OnRow&& on_row) {
    const bool forward = edge_pattern.direction == Direction::Forward;
    // An absent name is left out of the bindings below.
    const std::string_view edge_name = edge_pattern.variable ? std::string_view(*edge_pattern.variable) : "";
    const std::string_view node_name = node_variable ? std::string_view(*node_variable) : "";
    const std::size_t first_binding = edge_pattern.variable ? 0 : 1;
    const std::size_t bindings = (edge_pattern.variable ? 1 : 0) + (node_variable ? 1 : 0);
    return pipelined<4, 8>(crossings_.size(), [&](std::size_t stage, std::size_t i) {
      const Crossing& crossing = crossings_[i];
      const std::uint32_t far_id = forward ? crossing.ids.end : crossing.ids.start;
      // The Uids of the edge's ends, loaded by stage 0.
      const auto edge = [&] { return EdgeUid{uids_.uid(crossing.ids.start), uids_.uid(crossing.ids.end)}; };
      switch (stage) {
        case 0:
          uids_.prefetch(crossing.ids.start);
          uids_.prefetch(crossing.ids.end);
          return true;
        case 1:
          pins_.types.prefetch(edge());
          pins_.nodes.prefetch(uids_.uid(far_id));
          return true;
        case 2:
          pins_.types.prefetch_slots(edge());
          pins_.nodes.prefetch_slots(uids_.uid(far_id));
          return true;
        default: {
          const Reached& from = level_[crossing.from];
          const Uid& far = uids_.uid(far_id);
          // Only an edge at the row's node is crossed, as check_edge_matches asks.
          if (uids_.uid(forward ? crossing.ids.start : crossing.ids.end) != *from.uid) return true;
          // Every edge of a sound index has a type, and leads to a stored node.
          if (pins_.types.find(edge(), crossing.ids) == nullptr) return false;
          if (pins_.nodes.find(far, far_id) == nullptr) return false;
          const Match::Binding both[] = {{edge_name, MatchElement::edge(edge())}, {node_name, MatchElement::node(far)}};
          // Never null: no scope of the chain binds these names (see run).
          std::shared_ptr<Match> scope =
              Match::make_bound(from.scope, std::span<const Match::Binding>(both).subspan(first_binding, bindings));
          if (!scope) return false;
          on_row(far, far_id, std::move(scope));
          return true;
        }
      }
    });
  }

  const UidTable& uids_;
  const WalkPins& pins_;
  RowIds ids_;
  std::vector<Reached> level_;
  std::vector<Reached> next_;
  std::vector<const EdgeRow*> found_;
  std::vector<Crossing> crossings_;
};

}  // namespace

// Read-locked whole for the walk (see InternedMap::Pin): a lookup per row
// and per edge through them takes no lock of its own, whose lines every
// thread of the walk would share.
class Graph::PathPins : public WalkPins {
 public:
  explicit PathPins(const Graph& graph)
      : WalkPins{decltype(nodes)(graph.node_index), decltype(types)(graph.edge_to_type_index),
                 decltype(rows)(graph.row_index)} {}
};

std::shared_ptr<MatchRows> Graph::walk_path_direct(const PathPattern& pattern, const MatchRows& current,
                                                   const PathPins& pins, MatchIdCounter& ids) const {
  return DirectWalk(uids_, pins, ids).run(pattern, current);
}

Result<std::shared_ptr<MatchRows>> Graph::match_path_pattern(const PathPattern& pattern, const MatchRows& rows,
                                                             const NodeFilter& filter) const {
  auto result = std::make_shared<MatchRows>();
  MatchIdCounter ids;
  // Checked before any row: an invalid path fails even without rows.
  if (Status valid = pattern.validate(); !valid) return pass_on(valid, kValidate);
  if (rows.size() == 1) {
    // One input row: its rows are the result as they stand, with ids unique
    // within it, and need not be copied into a new map.
    std::optional<MatchRow> only;
    rows.for_each([&](std::uint64_t, const MatchRow& row) { only = row; });
    return walk_path(pattern, *only, filter, ids);
  }
  Status status = rows.parallel_walk(
      [&](std::uint64_t, const MatchRow& row) { return match_path_row(pattern, row, filter, *result, ids); });
  if (!status) return pass_on(status);
  return result;
}

// The rows at the end of `pattern` walked from `row`, numbered by `ids`.
Result<std::shared_ptr<MatchRows>> Graph::walk_path(const PathPattern& pattern, const MatchRow& row,
                                                    const NodeFilter& filter, MatchIdCounter& ids) const {
  // Callable on its own, so it does not take the path's shape on trust.
  if (Status valid = pattern.validate(); !valid) return pass_on(valid, kValidate);
  MatchRows one_row(1);
  one_row.insert(ids.next(), MatchRow{row.prev_uid, row.match});

  auto first = match_node_pattern(pattern.nodes.front(), one_row, filter);
  if (!first) return pass_on(first, kFirstNode);
  return walk_path_steps(pattern, std::move(*first), filter, ids);
}

Result<std::shared_ptr<MatchRows>> Graph::walk_path_steps(const PathPattern& pattern,
                                                          std::shared_ptr<MatchRows> current, const NodeFilter& filter,
                                                          MatchIdCounter& ids) const {
  // Without a pool the walk runs on this thread anyway: directly, when it can.
  const bool direct = thread_count() == 1 && direct_steps(pattern, filter);
  const MatchRows& first = *current;
  return walk_path_direct_or_full(
      pattern, first, direct,
      [&](const auto& walk) {
        const PathPins pins(*this);
        return walk(pins);
      },
      [&] { return std::move(current); }, filter, ids);
}

template <typename Lend, typename Own>
Result<std::shared_ptr<MatchRows>> Graph::walk_path_direct_or_full(const PathPattern& pattern, const MatchRows& first,
                                                                   bool direct, Lend&& lend, Own&& own,
                                                                   const NodeFilter& filter,
                                                                   MatchIdCounter& ids) const {
  if (direct) {
    auto walked = lend([&](const PathPins& pins) { return walk_path_direct(pattern, first, pins, ids); });
    if (walked) return walked;
  }
  return walk_path_full(pattern, own(), filter, ids);
}

Result<std::shared_ptr<MatchRows>> Graph::walk_path_full(const PathPattern& pattern, std::shared_ptr<MatchRows> current,
                                                         const NodeFilter& filter, MatchIdCounter& ids) const {
  const std::size_t steps = later_steps(pattern);
  for (std::size_t i = 0; i < steps; ++i) {
    // Nothing left to extend: the later steps could only yield nothing (and
    // an edge without direction is never reached).
    if (current->empty()) return current;
    auto crossed = match_edge_pattern(pattern.edges[i], *current, filter);
    if (!crossed) return pass_on(crossed, kEdgeStep);

    auto next = std::make_shared<MatchRows>();
    const NodePattern& node = pattern.nodes[i + 1];
    Status checked = (*crossed)->parallel_walk(
        [&](std::uint64_t, const MatchRow& reached) { return match_path_check_node(node, reached, *next, ids); });
    if (!checked) return pass_on(checked, kNodeStep);
    current = std::move(next);
  }
  return current;
}

Result<std::shared_ptr<MatchRows>> Graph::match_path_pieces(const PathPattern& pattern, const MatchRows& rows,
                                                            const NodeFilter& filter, RowSink& sink) const {
  if (Status valid = pattern.validate(); !valid) return pass_on(valid, kValidate);
  // More first-node candidates than one piece: worth walking in pieces;
  // streamed only when the pool is worth waking for them.
  const std::size_t first_candidates = rows.size() * (filter ? filter->size() : node_index.size());
  const bool many = first_candidates > kStartsPerPiece;
  const bool streams = thread_count() > 1 && first_candidates > kEntriesWalkedHere;
  if (streams && pattern.edges.empty()) {
    return match_node_pieces(pattern.nodes.front(), rows, filter, sink, kStartsPerPiece);
  }
  // Only behind a property filter, which leaves few of the first node's
  // candidates: the pieces walked under the node walk's locks cannot wait
  // for the builder, and a row for every node would pile up while it
  // catches up (the road below bounds them).
  if (streams && pattern.nodes.size() >= 2 && pattern.nodes.front().properties) {
    return walk_path_pieces(pattern, rows, filter, sink);
  }
  MatchIdCounter ids;
  const bool longer = !pattern.edges.empty() && pattern.nodes.size() >= 2;
  const NodePattern& start = pattern.nodes.front();
  // A first node with nothing to test, whose name no input row binds: its
  // rows are each input row with each candidate, bound in a scope of its
  // own. Each piece makes its own from a slice of the candidates, so they
  // never all exist at once and the first rows reach the sink sooner. No
  // such row can fail (the name is new to its scope): a piece fails only at
  // a later step, as the walk from rows made all at once does.
  if (many && longer && !start.type_schema && !start.term_schema && !start.properties) {
    std::vector<MatchRow> inputs;
    inputs.reserve(rows.size());
    bool bound = false;
    rows.for_each([&](std::uint64_t, const MatchRow& row) {
      bound = bound || (start.variable && row.match->contains(*start.variable));
      inputs.push_back(row);
    });
    if (!bound) {
      const std::vector<Uid> candidates = filter ? filter->keys() : node_index.keys();
      return walk_path_starts(pattern, filter, sink, ids, inputs.size() * candidates.size(),
                              [&](std::size_t begin, std::size_t end, MatchRows& current) -> Status {
                                RowIds piece_ids(ids);
                                for (std::size_t i = begin; i < end; ++i) {
                                  Status made =
                                      match_node_any_candidate(start, candidates[i % candidates.size()],
                                                               inputs[i / candidates.size()].match, current, piece_ids);
                                  if (!made) return pass_on(made, kFirstNode);
                                }
                                return {};
                              });
    }
  }
  // Each input row's walk starts at the first node: doing that step for all
  // rows at once yields the same rows, and the rest of each walk goes on
  // from each of them alone.
  auto first = match_node_pattern(start, rows, filter);
  if (!first) return pass_on(first, kFirstNode);
  const std::size_t starts = (*first)->size();
  if (!longer || starts <= kStartsPerPiece) return walk_path_steps(pattern, std::move(*first), filter, ids);
  std::vector<MatchRow> start_rows;
  start_rows.reserve(starts);
  (*first)->for_each([&](std::uint64_t, const MatchRow& row) { start_rows.push_back(row); });
  first->reset();
  return walk_path_starts(pattern, filter, sink, ids, starts,
                          [&](std::size_t begin, std::size_t end, MatchRows& current) -> Status {
                            RowIds piece_ids(ids);
                            for (std::size_t i = begin; i < end; ++i) {
                              current.insert(piece_ids.next(), std::move(start_rows[i]));
                            }
                            return {};
                          });
}

template <typename Fill>
Result<std::shared_ptr<MatchRows>> Graph::walk_path_starts(const PathPattern& pattern, const NodeFilter& filter,
                                                           RowSink& sink, MatchIdCounter& ids, std::size_t starts,
                                                           Fill&& fill) const {
  const std::size_t pieces = (starts + kStartsPerPiece - 1) / kStartsPerPiece;
  const bool direct = direct_steps(pattern, filter);
  Status status;
  run_beside(
      [&] {
        const EndOnExit end_on_exit{sink};
        status = parallel_for_each(pieces, [&](std::size_t piece) -> Status {
          // The pieces are the pool's items: each walks its rows on its own thread.
          const RunHere here;
          auto current = std::make_shared<MatchRows>(1);
          const std::size_t begin = piece * kStartsPerPiece;
          if (Status filled = fill(begin, std::min(starts, begin + kStartsPerPiece), *current); !filled) return filled;
          const MatchRows& first = *current;
          auto walked = walk_path_direct_or_full(
              pattern, first, direct,
              // Let go before the rows are handed over: take() may wait for
              // the builder, which may be waiting to write to the store.
              [&](const auto& walk) {
                const PathPins pins(*this);
                return walk(pins);
              },
              [&] { return std::move(current); }, filter, ids);
          if (!walked) return pass_on(walked);
          sink.take(**walked);
          return {};
        });
        // The pieces' scopes were freed into the pool threads' malloc
        // arenas between live chunks; without a trim a large walk leaves
        // the process that much bigger (done while the builder goes on).
        if (pieces >= kTrimPieces) malloc_trim(0);
      },
      [&] { sink.serve(); });
  if (!status) return pass_on(status);
  return std::make_shared<MatchRows>(1);
}

// A longer path with many candidates for its first node: the node walk
// hands its rows over in small pieces as it makes them, and the thread that
// made a piece walks the rest of the path from it and hands the rows on. So
// the edge steps and the building of the result run beside the node walk
// instead of after it, also when only a few hundred nodes match.
Result<std::shared_ptr<MatchRows>> Graph::walk_path_pieces(const PathPattern& pattern, const MatchRows& rows,
                                                           const NodeFilter& filter, RowSink& sink) const {
  class WalkingSink final : public RowSink {
   public:
    WalkingSink(const Graph& graph, const PathPattern& pattern, const NodeFilter& filter, RowSink& inner)
        : graph_(graph), pattern_(pattern), filter_(filter), inner_(inner), direct_(direct_steps(pattern, filter)) {}
    void take(MatchRows& piece) override { walk(piece, false); }
    // Called under the node walk's read locks, as every piece here is.
    void take_holding_locks(MatchRows& piece) override { walk(piece, true); }
    void serve() override { inner_.serve(); }
    // On the walking thread, once every piece is walked: the pins go before
    // the builder hears of the end (it may be waiting to write to the store).
    void end() noexcept override {
      pins_.reset();
      inner_.end();
    }
    // Only after the walk ended.
    std::optional<ErrorReport> take_failure() { return failures_.take(); }

   private:
    void walk(MatchRows& piece, bool holding_locks) {
      if (failures_.stopped()) return;
      // A piece is a few rows: its steps' loops would only add the pool's overhead.
      const RunHere here;
      auto walked = graph_.walk_path_direct_or_full(
          pattern_, piece, direct_, [&](const auto& walk) { return walk(pins()); },
          // The piece's rows are the node walk's: the full walk takes copies, numbered here.
          [&] {
            auto current = std::make_shared<MatchRows>(1);
            piece.for_each([&](std::uint64_t, const MatchRow& row) { current->insert(ids_.next(), row); });
            return current;
          },
          filter_, ids_);
      if (!walked) {
        failures_.record(std::move(walked.error()));
        return;
      }
      if (holding_locks) {
        hand_over(std::move(*walked));
      } else {
        inner_.take(**walked);
      }
    }

    // Hands walked rows to the inner sink. A hand-over copies the rows'
    // bindings, and takes the builder's queue lock and wakes the builder:
    // threads handing small pieces at once queue on that lock for longer
    // than their walks took. So one thread at a time hands small pieces
    // over, also those the others left meanwhile (joined into one), who
    // walk on; a large piece's copy is worth making on its own thread. A
    // thread that leaves rows finds the hand-over free, or the thread
    // holding it looks again after letting go, so no rows are left behind
    // once every walk returned.
    void hand_over(std::shared_ptr<MatchRows> rows) {
      if (rows->size() >= kHandAlone) {
        inner_.take_holding_locks(*rows);
        return;
      }
      {
        const std::lock_guard lock(left_lock_);
        left_.push_back(std::move(rows));
      }
      // A flag, not a mutex's try_lock, which may fail spuriously and
      // then leave rows behind with nobody handing them over.
      while (!handing_.exchange(true)) {
        {
          struct Release {
            std::atomic<bool>& flag;
            ~Release() { flag.store(false); }
          } release{handing_};
          std::vector<std::shared_ptr<MatchRows>> taken;
          for (;;) {
            {
              const std::lock_guard lock(left_lock_);
              taken.swap(left_);
            }
            if (taken.empty()) break;
            if (taken.size() == 1) {
              inner_.take_holding_locks(*taken.front());
            } else {
              // Handed over as one piece: one lock and one wake of the builder.
              MatchRows joined(1);
              for (const auto& walked : taken) {
                walked->for_each([&](std::uint64_t id, const MatchRow& row) { joined.insert(id, row); });
              }
              inner_.take_holding_locks(joined);
            }
            taken.clear();
          }
        }
        const std::lock_guard lock(left_lock_);
        if (left_.empty()) return;
      }
    }

    // Taken by the first piece, on a pool thread: never by the thread that
    // builds, which may run code that writes to the store.
    const PathPins& pins() {
      std::call_once(pinned_, [&] { pins_.emplace(graph_); });
      return *pins_;
    }

    const Graph& graph_;
    const PathPattern& pattern_;
    const NodeFilter& filter_;
    RowSink& inner_;
    const bool direct_;
    std::once_flag pinned_;
    std::optional<PathPins> pins_;
    MatchIdCounter ids_;
    parallel_detail::FirstError<ErrorReport> failures_;
    std::atomic<bool> handing_{false};  // set while a thread hands rows over
    std::mutex left_lock_;
    std::vector<std::shared_ptr<MatchRows>> left_;  // walked rows not yet handed over
  } walking(*this, pattern, filter, sink);

  auto walked = match_node_pieces(pattern.nodes.front(), rows, filter, walking, kStartsPerStreamedPiece);
  if (!walked) return walked;
  if (auto failure = walking.take_failure()) return pass_on(std::move(*failure));
  return walked;
}

// A path of one node: the node walk hands its rows over as it makes them.
// Only with a pool, whose threads make the pieces while the calling thread
// builds: without one the pieces would only wait for the walk's end.
Result<std::shared_ptr<MatchRows>> Graph::match_node_pieces(const NodePattern& pattern, const MatchRows& rows,
                                                            const NodeFilter& filter, RowSink& sink,
                                                            std::size_t piece_rows) const {
  // Counts the rows handed over, to know whether to trim afterwards.
  class CountingSink final : public RowSink {
   public:
    explicit CountingSink(RowSink& inner) : inner_(inner) {}
    void take(MatchRows& piece) override {
      rows_.fetch_add(piece.size(), std::memory_order_relaxed);
      inner_.take(piece);
    }
    void take_holding_locks(MatchRows& piece) override {
      rows_.fetch_add(piece.size(), std::memory_order_relaxed);
      inner_.take_holding_locks(piece);
    }
    void serve() override { inner_.serve(); }
    void end() noexcept override { inner_.end(); }
    std::size_t rows() const noexcept { return rows_.load(std::memory_order_relaxed); }

   private:
    RowSink& inner_;
    std::atomic<std::size_t> rows_{0};
  } counting(sink);

  auto result = std::make_shared<MatchRows>();
  result->spill_to(counting, piece_rows);
  Status status;
  run_beside(
      [&] {
        const EndOnExit end_on_exit{counting};
        MatchIdCounter ids;
        status = rows.parallel_walk(
            [&](std::uint64_t, const MatchRow& row) { return match_node_row(pattern, row, filter, *result, ids); });
        if (status) result->flush();
        // As for the pieces of a longer path (see match_path_pieces).
        if (counting.rows() >= kTrimPieces * kStartsPerPiece) malloc_trim(0);
      },
      [&] { counting.serve(); });
  if (!status) return pass_on(status, kFirstNode);
  return std::make_shared<MatchRows>(1);
}

Status Graph::match_path_row(const PathPattern& pattern, const MatchRow& row, const NodeFilter& filter,
                             MatchRows& result, MatchIdCounter& ids) const {
  auto current = walk_path(pattern, row, filter, ids);
  if (!current) return pass_on(current);
  return (*current)->parallel_walk(
      [&](std::uint64_t, const MatchRow& last) { return match_path_rekey(last, result, ids); });
}

Status Graph::match_path_check_node(const NodePattern& pattern, const MatchRow& row, MatchRows& next,
                                    MatchIdCounter& ids) const {
  const Uid& uid = row.prev_uid;
  // The edge led here, so the node must be stored; the filter is not asked
  // again (the edge search only finds edges with both ends in it).
  if (!node_index.contains(uid)) return fail(errors::IndexCorruption{kMissingNode, kMissingNodeContext});

  std::shared_ptr<Match> current;
  if (pattern.type_schema || pattern.term_schema) {
    auto fit = check_node_matches(uid, pattern, row.match);
    if (!fit) return pass_on(fit, kCheckNode);
    if (!*fit) return {};
    current = std::move(**fit);
  } else {
    // Nothing to capture: only the properties are tested. The edge step made
    // this row's scope for this row alone, so the node's binding goes into
    // it rather than into a new empty child: no lookup, removal or limit can
    // tell the two apart, and a row costs one scope less.
    if (pattern.properties) {
      auto fits = check_node_matches_properties(uid, *pattern.properties);
      if (!fits) {
        fits.error().attach(kCheckNodeProperties);
        return pass_on(fits, kCheckNode);
      }
      if (!*fits) return {};
    }
    current = row.match;
  }

  if (pattern.variable) {
    // Seen through the whole chain: the input row's bindings, earlier steps
    // of this path and this node's own schema captures all count.
    if (const std::optional<MatchElement> element = current->get(*pattern.variable)) {
      Result<Uid> bound = element->as_node(*pattern.variable, kBoundKindContext);
      if (!bound) return pass_on(bound, kBoundKind);
      // A variable bound before acts as a constraint on where the path arrives.
      if (*bound != uid) return {};
    } else {
      Status inserted = current->insert(*pattern.variable, MatchElement::node(uid));
      if (!inserted) return pass_on(inserted, kBinding);
    }
  }
  next.insert(ids.next(), MatchRow{uid, std::move(current)});
  return {};
}

Status Graph::match_path_rekey(const MatchRow& row, MatchRows& result, MatchIdCounter& ids) const {
  // Ids come from one counter per call, so only a counter that wrapped
  // around could hand out an id already stored.
  const std::uint64_t id = ids.next();
  if (id == std::numeric_limits<std::uint64_t>::max()) {
    return fail(errors::RuntimeError{kDuplicateId, kDuplicateIdContext});
  }
  result.insert(id, row);
  return {};
}

}  // namespace quorvex
