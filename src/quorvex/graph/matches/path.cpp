// Path matching: one MATCH operation. Each input row walks the path from left
// to right on its own: the first node through the node matcher, then each
// edge through the edge matcher followed by a check of the node it reached.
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
#include <optional>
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

}  // namespace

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
  const std::size_t steps = std::min(pattern.edges.size(), pattern.nodes.size() - 1);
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
  const bool streams =
      thread_count() > 1 && rows.size() * (filter ? filter->size() : node_index.size()) > kStartsPerPiece;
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
  // Each input row's walk starts at the first node: doing that step for all
  // rows at once yields the same rows, and the rest of each walk goes on
  // from each of them alone.
  auto first = match_node_pattern(pattern.nodes.front(), rows, filter);
  if (!first) return pass_on(first, kFirstNode);
  const std::size_t starts = (*first)->size();
  if (pattern.edges.empty() || pattern.nodes.size() < 2 || starts <= kStartsPerPiece) {
    return walk_path_steps(pattern, std::move(*first), filter, ids);
  }
  std::vector<MatchRow> start_rows;
  start_rows.reserve(starts);
  (*first)->for_each([&](std::uint64_t, const MatchRow& row) { start_rows.push_back(row); });
  first->reset();
  const std::size_t pieces = (starts + kStartsPerPiece - 1) / kStartsPerPiece;
  Status status;
  run_beside(
      [&] {
        const EndOnExit end_on_exit{sink};
        status = parallel_for_each(pieces, [&](std::size_t piece) -> Status {
          // The pieces are the pool's items: each walks its rows on its own thread.
          const RunHere here;
          auto current = std::make_shared<MatchRows>();
          const std::size_t stop = std::min(starts, (piece + 1) * kStartsPerPiece);
          for (std::size_t i = piece * kStartsPerPiece; i < stop; ++i) {
            current->insert(ids.next(), std::move(start_rows[i]));
          }
          auto last = walk_path_steps(pattern, std::move(current), filter, ids);
          if (!last) return pass_on(last);
          sink.take(**last);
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
        : graph_(graph), pattern_(pattern), filter_(filter), inner_(inner) {}
    void take(MatchRows& piece) override { walk(piece, false); }
    // Called under the node walk's read locks, as every piece here is.
    void take_holding_locks(MatchRows& piece) override { walk(piece, true); }
    void serve() override { inner_.serve(); }
    void end() noexcept override { inner_.end(); }
    // Only after the walk ended.
    std::optional<ErrorReport> take_failure() { return failures_.take(); }

   private:
    void walk(MatchRows& piece, bool holding_locks) {
      if (failures_.stopped()) return;
      // A piece is a few rows: its steps' loops would only add the pool's overhead.
      const RunHere here;
      auto current = std::make_shared<MatchRows>(1);
      piece.for_each([&](std::uint64_t, const MatchRow& row) { current->insert(ids_.next(), row); });
      auto last = graph_.walk_path_steps(pattern_, std::move(current), filter_, ids_);
      if (!last) {
        failures_.record(std::move(last.error()));
        return;
      }
      if (holding_locks) {
        inner_.take_holding_locks(**last);
      } else {
        inner_.take(**last);
      }
    }

    const Graph& graph_;
    const PathPattern& pattern_;
    const NodeFilter& filter_;
    RowSink& inner_;
    MatchIdCounter ids_;
    parallel_detail::FirstError<ErrorReport> failures_;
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
