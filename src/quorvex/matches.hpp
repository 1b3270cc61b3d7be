#pragma once
// The state a running query carries from one operation to the next: rows,
// each with the element matched or created last and a scope of variable
// bindings (a Match), and the creation counters that LIMIT hangs on scopes.
//
// Scopes form chains through their parents. Rows that branch from one row
// share its scope and that scope's ancestors, so every Match operation may run
// on several pool threads at once on the same Match:
// - A scope's bindings are an immutable list published through one atomic
//   pointer: lookups read it without a lock, insert and remove publish a new
//   list by compare-and-swap (so of two inserts of one name exactly one
//   wins), and a replaced list is kept until the scope dies, because readers
//   may still be walking it. A scope binds a handful of names and few of them
//   are ever removed, so the kept lists stay small. A lookup along the chain
//   reads each scope in turn and is not atomic over the chain.
// - The counter cell is set at most once, by an atomic step; it is read
//   without a lock once it is seen set.
// - A CreationCounter's two counts are guarded by its own Mutex, which, like
//   its CondVar, reports to the deadlock detector.
//
// Chains grow one scope per path element, without bound, so lookups walk the
// chain in a loop and destruction releases it without recursion. Every
// kSpan-th scope of a chain keeps the hashes of the names bound in the span
// of scopes above it when it was made, so a lookup of a name that the span
// lacks jumps over the span instead of reading each scope. The summary is
// valid while no scope that had children has gained a binding since
// (its epoch against the process-wide count of such inserts); a removal
// only leaves a hash that costs a walk of the span.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quorvex/errors.hpp"
#include "quorvex/platform/parallel.hpp"
#include "quorvex/platform/sharded_map.hpp"
#include "quorvex/platform/sync.hpp"
#include "quorvex/utils/uid.hpp"

namespace quorvex {

// What a variable is bound to: a type, a term (by its type's Uid), a node or
// an edge. A plain value; lookups hand out copies.
class MatchElement {
 public:
  enum class Kind : std::uint8_t { Type, Term, Node, Edge };

  static MatchElement type(const Uid& uid) noexcept { return MatchElement(std::in_place_index<0>, uid); }
  static MatchElement term(const Uid& uid) noexcept { return MatchElement(std::in_place_index<1>, uid); }
  static MatchElement node(const Uid& uid) noexcept { return MatchElement(std::in_place_index<2>, uid); }
  static MatchElement edge(const EdgeUid& uid) noexcept { return MatchElement(std::in_place_index<3>, uid); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // "type", "term", "node" or "edge".
  std::string_view kind_word() const noexcept;

  // The payload when the element is of the getter's kind; otherwise
  // ContextConflict {name, the held kind word, the getter's kind word,
  // context}.
  [[nodiscard]] Result<Uid> as_type(std::string_view name, ErrorContext context = std::nullopt) const;
  [[nodiscard]] Result<Uid> as_term(std::string_view name, ErrorContext context = std::nullopt) const;
  [[nodiscard]] Result<Uid> as_node(std::string_view name, ErrorContext context = std::nullopt) const;
  [[nodiscard]] Result<EdgeUid> as_edge(std::string_view name, ErrorContext context = std::nullopt) const;

  friend bool operator==(const MatchElement&, const MatchElement&) = default;

 private:
  template <std::size_t I, typename P>
  MatchElement(std::in_place_index_t<I> index, const P& payload) noexcept : value_(index, payload) {}

  std::variant<Uid, Uid, Uid, EdgeUid> value_;
};

class CreationCounter;

// One permit drawn from a CreationCounter. Move-only; released exactly once:
// by release(), or, when the holder never called it (an exception unwound
// the row), as unused by the destructor. Holds the counter alive.
class CreationPermit {
 public:
  CreationPermit(CreationPermit&& other) noexcept : counter_(std::move(other.counter_)), used_(other.used_) {}
  CreationPermit& operator=(CreationPermit&& other) noexcept;
  CreationPermit(const CreationPermit&) = delete;
  CreationPermit& operator=(const CreationPermit&) = delete;
  ~CreationPermit();

  // Set when the row created at least one node or edge.
  bool used() const noexcept { return used_; }
  void set_used(bool used = true) noexcept { used_ = used; }

  // Gives the permit back to its counter: spent when used, else available
  // again. Wakes every thread waiting in acquire. A permit dropped without
  // release() goes back unspent, whatever used() says: the row that held it
  // failed.
  void release() &&;

 private:
  friend class CreationCounter;
  explicit CreationPermit(std::shared_ptr<CreationCounter> counter) noexcept : counter_(std::move(counter)) {}
  void give_back(bool used) noexcept;

  std::shared_ptr<CreationCounter> counter_;
  bool used_ = false;
};

// The permits that a LIMIT gives to the rows below its Match. `available`
// permits can still be taken, `in_flight` are taken and not yet released;
// their sum never grows and drops by one for each permit spent.
//
// Both counts are read and written only under `mutex_`. acquire() waits on
// `condvar_` while every permit is in flight; release wakes all waiters. A
// thread must never wait in acquire() while it holds a permit of the same
// counter (the parallel loops' isolation keeps pool threads from doing so).
class CreationCounter : public std::enable_shared_from_this<CreationCounter> {
 public:
  static std::shared_ptr<CreationCounter> make(std::uint32_t limit) {
    return std::shared_ptr<CreationCounter>(new CreationCounter(limit));
  }
  CreationCounter(const CreationCounter&) = delete;
  CreationCounter& operator=(const CreationCounter&) = delete;

  // A permit, or none once no permit is left and none is in flight. Waits,
  // without a time limit, while none is left but some are in flight.
  std::optional<CreationPermit> acquire();

  // available + in_flight; 0 means no permit will ever be given again.
  std::uint64_t remaining() const;

 private:
  friend class CreationPermit;
  explicit CreationCounter(std::uint32_t limit) noexcept : available_(limit) {}
  void release_permit(bool used) noexcept;

  mutable Mutex mutex_;
  std::uint64_t in_flight_ = 0;
  std::uint32_t available_;
  CondVar condvar_;
};

// One scope of variable bindings with an optional parent scope and a
// set-once cell for a creation counter. Held shared by the rows and child
// scopes that use it.
class Match {
 public:
  // A new scope with no bindings and an empty counter cell.
  explicit Match(std::shared_ptr<Match> parent = nullptr);
  static std::shared_ptr<Match> make(std::shared_ptr<Match> parent = nullptr) {
    return std::make_shared<Match>(std::move(parent));
  }
  // A new child of `parent` that binds every (name, element) of `bindings`
  // from the start, as inserts in order would; null when a name repeats or
  // the chain binds one already (inserting one by one then gives the report).
  using Binding = std::pair<std::string_view, MatchElement>;
  static std::shared_ptr<Match> make_bound(std::shared_ptr<Match> parent, std::span<const Binding> bindings);
  Match(const Match&) = delete;
  Match& operator=(const Match&) = delete;
  ~Match();

  const std::shared_ptr<Match>& parent() const noexcept { return parent_; }

  // Drops a row's handle `scope`, as reset() does, for threads that drop
  // many rows at once: when it is the scope's only handle and the scope's
  // parent is shared, the parent handle is moved into `parents` (while it
  // has room) instead of being released. Rows made from one row share that
  // parent, and threads releasing it side by side would all contend on its
  // count; the caller releases the kept handles afterwards on one thread.
  static void drop_row_scope(std::shared_ptr<Match>& scope, std::vector<std::shared_ptr<Match>>& parents) noexcept;

  // The binding of `name` found first when the chain is searched from the
  // outermost ancestor down to this scope: an ancestor's binding wins over a
  // nearer one of the same name.
  std::optional<MatchElement> get(std::string_view name) const;

  // True when any scope of the chain binds `name`.
  bool contains(std::string_view name) const;

  // Binds `name` in this scope. Fails with VariableAlreadyExists when a scope
  // of the chain binds it already, or when a concurrent insert of the same
  // name into this scope won.
  [[nodiscard]] Status insert(std::string_view name, MatchElement element);

  // Takes out the nearest binding of `name` (this scope first, then the
  // parent, ...); the scope that held it changes for every row sharing it.
  std::optional<MatchElement> remove(std::string_view name);

  // A permit of the nearest counter on the chain (this scope first), or none
  // when that counter is used up; CreationCounterNotFound without a counter.
  [[nodiscard]] Result<std::optional<CreationPermit>> get_counter() const;

  // The counter of the nearest scope whose cell is set, if any (read without
  // drawing a permit).
  std::shared_ptr<CreationCounter> nearest_counter() const;

  // This scope's own counter once its cell is set, else null.
  std::shared_ptr<CreationCounter> counter() const noexcept;

  // Puts `counter` into this scope's cell if the cell is empty; true when
  // this call set it. A set cell is never replaced or cleared.
  bool set_counter(std::shared_ptr<CreationCounter> counter) noexcept;

 private:
  enum CellState : std::uint8_t { kEmpty, kBeingSet, kSet };
  // One published list of bindings; never changed once published. Its
  // entries follow it in the same block (the inline list's in the scope),
  // so a list is one allocation.
  struct Bindings {
    using Entry = std::pair<std::string, MatchElement>;
    Bindings* next_retired = nullptr;
    std::uint32_t count = 0;
    // Set on a list that lives in its scope's own allocation (make_bound):
    // freed with the scope, never on its own.
    bool in_scope_block = false;

    std::span<const Entry> entries() const noexcept {
      return {std::launder(reinterpret_cast<const Entry*>(this + 1)), count};
    }
    Entry* slots() noexcept { return std::launder(reinterpret_cast<Entry*>(this + 1)); }
    const MatchElement* find(std::string_view name) const noexcept {
      for (const Entry& entry : entries()) {
        if (entry.first == name) return &entry.second;
      }
      return nullptr;
    }
  };
  static_assert(sizeof(Bindings) % alignof(Bindings::Entry) == 0);
  // The inline list: room for one entry after the header.
  struct InlineBindings {
    Bindings list;
    alignas(Bindings::Entry) unsigned char slot[sizeof(Bindings::Entry)];
  };

  // The names bound in the scopes between a span's top and the scope that
  // keeps it (both excluded), as sorted hashes; kept on scopes whose depth
  // is a multiple of kSpan.
  struct SpanSummary {
    const Match* top;  // the ancestor where the span ends; a lookup goes on there
    std::uint64_t epoch;
    std::vector<std::uint64_t> hashes;

    bool may_bind(std::uint64_t hash) const noexcept;
  };
  static constexpr std::uint32_t kSpan = 32;
  static constexpr int kMaxSpanLevel = 5;  // spans of up to kSpan * 32 levels

  static std::uint64_t name_hash(std::string_view name) noexcept;
  // The bit a name of hash `hash` sets in `names_`; a scope whose mask lacks
  // it is passed over without reading its list.
  static std::uint64_t name_bit(std::uint64_t hash) noexcept { return std::uint64_t{1} << (hash >> 58); }
  // The next scope a lookup of a name of hash `hash` must read after this
  // one, under the insert count `epoch`.
  const Match* next_for(std::uint64_t hash, std::uint64_t epoch) const noexcept;
  void summarize_span();
  // This scope's binding of `name`, if any, read without a lock.
  const MatchElement* find_own(std::string_view name, std::uint64_t bit) const noexcept;
  // Publishes `next` in place of `current`; on success keeps `current` for
  // readers that may still walk it.
  bool publish(Bindings* current, Bindings* next) noexcept;

  // A new list with `entries` and `name` bound to `element`: the inline
  // list when it holds one entry and this call is the first to claim it,
  // else one on the heap.
  Bindings* new_list(const Bindings* entries, std::string_view name, const MatchElement& element);
  // Drops a list's entries and frees it unless it is the inline one.
  void free_list(Bindings* list) noexcept;
  // An empty list on the heap with room for `capacity` entries.
  static Bindings* heap_list(std::size_t capacity);
  // Appends a copy of `entry` to a list made with room for it.
  template <typename... Args>
  static void append(Bindings& list, Args&&... args) {
    new (list.slots() + list.count) Bindings::Entry(std::forward<Args>(args)...);
    ++list.count;
  }

  std::atomic<Bindings*> bindings_{nullptr};  // null: no binding yet
  std::atomic<Bindings*> retired_{nullptr};   // replaced lists, freed with the scope
  // Most scopes bind one name, once: the first list lives here, which saves
  // an allocation per scope. Claimed by one insert at most (inline_claimed_).
  InlineBindings inline_;
  // Bits of every name ever bound here (never cleared: a removal leaves a
  // bit that only costs a look at the list).
  std::atomic<std::uint64_t> names_{0};
  std::shared_ptr<Match> parent_;
  std::unique_ptr<const SpanSummary> span_;  // set only on every kSpan-th scope of a chain
  std::uint32_t depth_ = 0;                  // scopes above this one
  std::atomic<std::uint8_t> counter_state_{kEmpty};
  // The one-byte fields share the word of depth_: a scope is made per row.
  std::atomic<bool> inline_claimed_{false};
  std::atomic<bool> has_child_{false};        // see counter_above_
  std::shared_ptr<CreationCounter> counter_;  // written once, before the cell is set
  // The nearest ancestor whose cell was set when this scope was made (null
  // for none), so that CREATE on long chains does not walk them for a
  // counter. Valid while no cell of a scope that had children has been set
  // since (`counter_epoch_` against the process-wide count of such sets);
  // otherwise the chain is walked.
  const Match* counter_above_ = nullptr;
  std::uint64_t counter_epoch_ = 0;
};

// The parent for the scopes that one part of a parallel walk makes under
// one shared scope. A new scope counts itself on its parent: were every
// thread of a walk to make its rows' scopes under the shared scope, that
// count's line would move between cores at nearly every row. From the
// part's second scope on, they hang instead from a scope of the part's own,
// made then under the shared one and counted on by the part's thread alone.
// It binds nothing, so every lookup finds what it would without it. Not
// for scopes whose parent a caller expects to be the shared scope itself.
class PartParent {
 public:
  explicit PartParent(const std::shared_ptr<Match>& shared) noexcept : shared_(&shared) {}

  const std::shared_ptr<Match>& get() {
    if (own_) return own_;
    if (!handed_shared_) {
      handed_shared_ = true;
      return *shared_;
    }
    own_ = Match::make(*shared_);
    return own_;
  }

 private:
  const std::shared_ptr<Match>* shared_;
  std::shared_ptr<Match> own_;
  bool handed_shared_ = false;
};

class RowSink;

// One row of a running query.
struct MatchRow {
  Uid prev_uid;                  // the element matched or created last; zero in the root row
  std::shared_ptr<Match> match;  // the row's scope
};

// The rows of a running query by row id. Every matcher and creation step
// returns a new one.
//
// Rows are appended, never looked up by id on any hot path: each thread
// appends to a shard of its own (a short mutex section, rarely contended), and
// the walks hand out slices of the shards to the pool. Ids must be fresh:
// callers draw them from one MatchIdCounter per map, so no insert replaces a
// row. A map is never written while it is walked. Dropping a large map frees
// its rows (and the scopes only they hold) on the pool.
class MatchRows {
 public:
  using Entry = std::pair<std::uint64_t, MatchRow>;

  explicit MatchRows(std::size_t shard_count = default_shard_count());
  MatchRows(const MatchRows&) = delete;
  MatchRows& operator=(const MatchRows&) = delete;
  ~MatchRows();

  // Exactly one row: id 0, zero prev_uid, a new scope without parent.
  static std::shared_ptr<MatchRows> root();

  // Appends the row; `id` must not be in the map yet.
  void insert(std::uint64_t id, MatchRow row);

  // From now on, once `rows` rows are in one shard they are taken out and
  // handed to sink.take_holding_locks() as one piece, on the inserting
  // thread and outside the shard's lock; flush() hands over the rows still
  // held, as one piece when they fit one, else each shard's as a piece on
  // the pool. For a map that no one walks while it is filled; set before
  // the first insert.
  void spill_to(RowSink& sink, std::size_t rows) noexcept {
    spill_ = &sink;
    spill_rows_ = std::max<std::size_t>(rows, 1);
  }
  void flush();

  // The row stored under `id` (a scan: for tests and small maps).
  std::optional<MatchRow> get(std::uint64_t id) const;
  std::vector<std::uint64_t> keys() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // fn(id, row) for every row, on the calling thread.
  template <typename F>
  void for_each(F&& fn) const {
    for (std::size_t s = 0; s < shard_count_; ++s) {
      for (const Entry& entry : shards_[s].rows) fn(entry.first, entry.second);
    }
  }

  // fn(run) for each run of rows (a span of entries) on the calling thread,
  // by the map's only holder, and then the run's scopes are dropped: fn may
  // read the run's rows on the pool first, dropping each row's scope
  // (resetting its `match`) as soon as it has read it, and then build from
  // what it read, so that what it builds from a large map need not fit in
  // memory beside all of its scopes. The rows stay, without scopes.
  template <typename F>
  void drain_runs(F&& fn) {
    for (std::size_t s = 0; s < shard_count_; ++s) {
      ShardRows& rows = shards_[s].rows;
      for (std::size_t begin = 0; begin < rows.size(); begin += kDrainRows) {
        const std::size_t end = std::min(rows.size(), begin + kDrainRows);
        fn(std::span<Entry>(rows.data() + begin, end - begin));
        drop_scopes({Run{rows.data() + begin, rows.data() + end}}, end - begin);
      }
    }
  }

  // fn(id, row) -> Status (or void) for every row, slices of the rows on the
  // pool. After the first failure no row starts; the failure returned is
  // the earliest in the rows' iteration order among those that occurred.
  // `fn` may also be a maker of visitors, one per part of the walk, each
  // called v(id, row) for the part's rows and v.finish() after them (see
  // parallel_detail::walk_parts_held).
  template <typename F>
  auto parallel_walk(F&& fn) const {
    const std::vector<Slice> slices = slice();
    if constexpr (std::is_invocable_v<F&>) {
      return parallel_detail::walk_parts_held<Entry>(slices.size(), each_in(slices),
                                                     [&] { return RowVisitor<std::invoke_result_t<F&>>{fn()}; });
    } else {
      return parallel_detail::walk_parts<Entry>(slices.size(), each_in(slices),
                                                [&](const Entry& entry) { return fn(entry.first, entry.second); });
    }
  }

  // fn(id, row) -> T, or -> Result<T>, for every row in parallel; the values
  // in the rows' iteration order. A failure stops the collection; the one
  // returned is the first recorded in time.
  template <typename F>
  auto parallel_collect(F&& fn) const {
    const std::vector<Slice> slices = slice();
    return parallel_detail::collect_parts<Entry>(
        slices.size(), each_in(slices),
        [&](std::size_t part) { return static_cast<std::size_t>(slices[part].end - slices[part].begin); },
        [&](const Entry& entry) { return fn(entry.first, entry.second); });
  }

 private:
  // A shard keeps its first row inline: most maps of a one-row query hold
  // one row, which then costs no allocation of its own.
  using ShardRows = absl::InlinedVector<Entry, 1>;
  // Two lines long instead of line-aligned: an over-aligned array is an
  // aligned allocation, which the allocator serves by carving up a larger
  // block, twice for every query. Two lines apart, a shard's fields share a
  // line with the next one's only where the array starts in the second half
  // of a line; padding them a line further apart measured no faster.
  struct Shard {
    std::mutex lock;  // guards `rows` while rows are appended
    ShardRows rows;
    char padding[2 * sharded_detail::kCacheLine - sizeof(std::mutex) - sizeof(ShardRows)];
  };
  // A run of consecutive rows of one shard.
  struct Slice {
    const Entry* begin;
    const Entry* end;
  };
  // The rows cut into slices small enough to spread over the pool, in
  // iteration order.
  std::vector<Slice> slice() const;
  // Rows drain_runs() hands out between two drops of scopes.
  static constexpr std::size_t kDrainRows = std::size_t{1} << 17;
  // Rows of one shard, whose scopes one thread made, mostly from one malloc
  // arena.
  struct Run {
    Entry* begin;
    Entry* end;
  };
  // Drops the scopes of the rows of `runs` (`rows` in all), each run by one
  // pool task: threads freeing into one arena at once would queue on its
  // lock. For many rows and `trim`, gives the memory freed back to the
  // system.
  void drop_scopes(const std::vector<Run>& runs, std::size_t rows, bool trim = true);
  // A visitor of ids and rows as one of entries (see parallel_walk).
  template <typename Visitor>
  struct RowVisitor {
    Visitor visitor;
    auto operator()(const Entry& entry) { return visitor(entry.first, entry.second); }
    auto finish() { return visitor.finish(); }
  };
  // Steps through one slice (see walk_parts).
  static auto each_in(const std::vector<Slice>& slices) {
    return [&slices](std::size_t part, auto&& step) {
      for (const Entry* entry = slices[part].begin; entry != slices[part].end; ++entry) {
        if (!step(*entry)) return;
      }
    };
  }

  // Hands `rows` to the spill sink as one piece.
  void spill(ShardRows rows);

  std::size_t shard_count_;
  std::unique_ptr<Shard[]> many_;  // the shards when there are several
  Shard one_;                      // the shard when there is one (no allocation)
  Shard* shards_;
  RowSink* spill_ = nullptr;
  std::size_t spill_rows_ = 0;
};

// Takes the rows of a query's last MATCH piece by piece while they are made
// (see Graph::match_path_pieces), so that a caller can turn them into its own
// result beside the matching instead of after it.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // A piece of the rows, on any thread, several at once; the piece is
  // dropped once this returns.
  virtual void take(MatchRows& piece) = 0;
  // The same, from a thread that holds store locks (a walk that spills its
  // rows, see MatchRows::spill_to): it must not wait for serve(), whose
  // thread may run code that waits for those locks. A sink whose take()
  // waits for serve() overrides this.
  virtual void take_holding_locks(MatchRows& piece) { take(piece); }
  // Runs on the calling thread while pool threads make the pieces; returns
  // once end() was called.
  virtual void serve() = 0;
  // No further piece comes (called also after a failure).
  virtual void end() noexcept = 0;
};

// The row-id counter one matcher or creation call owns while it builds its
// new MatchRows: ids are unique within one call, not consecutive, and carry
// no order.
class MatchIdCounter {
 public:
  std::uint64_t next() noexcept { return next_.fetch_add(1, std::memory_order_relaxed); }
  // The first of `count` fresh ids, for a thread that hands out many.
  std::uint64_t take(std::uint64_t count) noexcept { return next_.fetch_add(count, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> next_{0};
};

// Fresh row ids for one thread, drawn from a MatchIdCounter `block` at a
// time: a walk that makes a row for many of its steps would otherwise have
// every thread take turns at the counter's cache line for each row.
class RowIds {
 public:
  static constexpr std::uint64_t kBlock = 64;

  explicit RowIds(MatchIdCounter& counter, std::uint64_t block = kBlock) noexcept : counter_(&counter), block_(block) {}
  std::uint64_t next() noexcept {
    if (next_ == end_) {
      next_ = counter_->take(block_);
      end_ = next_ + block_;
    }
    return next_++;
  }

 private:
  MatchIdCounter* counter_;
  std::uint64_t block_;
  std::uint64_t next_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace quorvex
