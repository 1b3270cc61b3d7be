#include "quorvex/matches.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace quorvex {

namespace {

constexpr std::string_view kKindWords[] = {"type", "term", "node", "edge"};

constexpr const char* kInsertContext = "match insert [src\\matches:167]";
constexpr const char* kGetCounterContext = "match - get counter";

// The parent released by the outermost ~Match running on this thread, which
// releases it in a loop instead of recursing down the chain. A Match owns no
// other Match than its parent, so each release fills the slot at most once.
constinit thread_local std::shared_ptr<Match>* tls_releasing_parent = nullptr;

}  // namespace

// ---- MatchElement ----------------------------------------------------------

std::string_view MatchElement::kind_word() const noexcept { return kKindWords[value_.index()]; }

namespace {

template <std::size_t I, typename P>
Result<P> element_as(const std::variant<Uid, Uid, Uid, EdgeUid>& value, std::string_view name, ErrorContext context) {
  if (value.index() == I) return std::get<I>(value);
  return fail(errors::ContextConflict{std::string(name), std::string(kKindWords[value.index()]),
                                      std::string(kKindWords[I]), std::move(context)});
}

}  // namespace

Result<Uid> MatchElement::as_type(std::string_view name, ErrorContext context) const {
  return element_as<0, Uid>(value_, name, std::move(context));
}
Result<Uid> MatchElement::as_term(std::string_view name, ErrorContext context) const {
  return element_as<1, Uid>(value_, name, std::move(context));
}
Result<Uid> MatchElement::as_node(std::string_view name, ErrorContext context) const {
  return element_as<2, Uid>(value_, name, std::move(context));
}
Result<EdgeUid> MatchElement::as_edge(std::string_view name, ErrorContext context) const {
  return element_as<3, EdgeUid>(value_, name, std::move(context));
}

// ---- CreationCounter and CreationPermit ------------------------------------

std::optional<CreationPermit> CreationCounter::acquire() {
  std::shared_ptr<CreationCounter> self = shared_from_this();
  std::unique_lock lock(mutex_);
  while (true) {
    if (available_ > 0) {
      --available_;
      ++in_flight_;
      return CreationPermit(std::move(self));
    }
    // Nothing left and nothing that could come back: used up for good.
    if (in_flight_ == 0) return std::nullopt;
    condvar_.wait(lock);
  }
}

std::uint64_t CreationCounter::remaining() const {
  const std::lock_guard lock(mutex_);
  return std::uint64_t{available_} + in_flight_;
}

void CreationCounter::release_permit(bool used) noexcept {
  const std::lock_guard lock(mutex_);
  if (!used) ++available_;
  --in_flight_;
  // Also after a spent permit: a waiter that now finds nothing left and
  // nothing in flight must return instead of waiting for ever.
  condvar_.notify_all();
}

CreationPermit& CreationPermit::operator=(CreationPermit&& other) noexcept {
  if (this != &other) {
    give_back(false);
    counter_ = std::move(other.counter_);
    used_ = other.used_;
  }
  return *this;
}

CreationPermit::~CreationPermit() { give_back(false); }

void CreationPermit::release() && { give_back(used_); }

void CreationPermit::give_back(bool used) noexcept {
  if (std::shared_ptr<CreationCounter> counter = std::move(counter_)) counter->release_permit(used);
}

// ---- Match -----------------------------------------------------------------

namespace {
// Counter cells set on scopes that already had children: each such set may
// make a cached nearest counter of a descendant stale.
std::atomic<std::uint64_t> g_late_counters{0};
// Bindings added to scopes that already had children: each such insert may
// make a span summary of a descendant stale.
std::atomic<std::uint64_t> g_late_inserts{0};
}  // namespace

Match::Match(std::shared_ptr<Match> parent) : parent_(std::move(parent)) {
  if (!parent_) return;
  depth_ = parent_->depth_ + 1;
  // Announced before the parent's cell is read; set_counter sets the cell
  // before it reads this flag. Of a concurrent set and this read, at least
  // one sees the other (all sequentially consistent). The same holds for the
  // parent's bindings read by summarize_span and insert.
  if (!parent_->has_child_.load()) parent_->has_child_.store(true);
  if (depth_ % kSpan == 0) summarize_span();
  counter_epoch_ = g_late_counters.load();
  if (parent_->counter_state_.load() == kSet) {
    counter_above_ = parent_.get();
  } else if (parent_->counter_epoch_ == counter_epoch_) {
    counter_above_ = parent_->counter_above_;
  } else {
    for (const Match* scope = parent_->parent_.get(); scope != nullptr; scope = scope->parent_.get()) {
      if (scope->counter_state_.load() == kSet) {
        counter_above_ = scope;
        break;
      }
    }
  }
}

Match::~Match() {
  free_list(bindings_.load(std::memory_order_relaxed));
  for (Bindings* old = retired_.load(std::memory_order_relaxed); old != nullptr;) {
    free_list(std::exchange(old, old->next_retired));
  }
  if (!parent_) return;
  if (tls_releasing_parent != nullptr && !*tls_releasing_parent) {
    *tls_releasing_parent = std::move(parent_);
    return;
  }
  std::shared_ptr<Match> next = std::move(parent_);
  std::shared_ptr<Match>* const outer = tls_releasing_parent;
  tls_releasing_parent = &next;
  while (next) {
    // Moved out first: dropping `current` may put its own parent into `next`.
    std::shared_ptr<Match> current = std::move(next);
    current.reset();
  }
  tls_releasing_parent = outer;
}

namespace {

// Room asked for after a shared scope's block, and where it lies.
struct BlockTail {
  std::size_t bytes;
  unsigned char* at = nullptr;
};

// Allocates the block of std::allocate_shared with `tail->bytes` more at its
// end. Freeing needs no tail: the block is freed whole.
template <typename T>
struct WithTail {
  using value_type = T;
  BlockTail* tail;

  explicit WithTail(BlockTail* t) noexcept : tail(t) {}
  template <typename U>
  WithTail(const WithTail<U>& other) noexcept : tail(other.tail) {}

  T* allocate(std::size_t n) {
    constexpr std::size_t kAlign = alignof(std::max_align_t);
    const std::size_t head = (n * sizeof(T) + kAlign - 1) / kAlign * kAlign;
    auto* block = static_cast<unsigned char*>(::operator new(head + tail->bytes));
    tail->at = block + head;
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept { ::operator delete(static_cast<void*>(block)); }

  template <typename U>
  bool operator==(const WithTail<U>&) const noexcept {
    return true;
  }
};

}  // namespace

void Match::drop_row_scope(std::shared_ptr<Match>& scope, std::vector<std::shared_ptr<Match>>& parents) noexcept {
  // A count of one cannot grow meanwhile: no other handle is left to copy.
  if (scope && scope.use_count() == 1 && parents.size() < parents.capacity()) {
    std::shared_ptr<Match>& parent = scope->parent_;
    if (parent && parent.use_count() > 1) parents.push_back(std::move(parent));
  }
  scope.reset();
}

std::shared_ptr<Match> Match::make_bound(std::shared_ptr<Match> parent, std::span<const Binding> bindings) {
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const std::string_view name = bindings[i].first;
    for (std::size_t j = 0; j < i; ++j) {
      if (bindings[j].first == name) return nullptr;
    }
    if (parent && parent->contains(name)) return nullptr;
  }
  if (bindings.empty()) return make(std::move(parent));
  std::shared_ptr<Match> scope;
  Bindings* list = nullptr;
  if (bindings.size() == 1) {
    scope = make(std::move(parent));
    scope->inline_claimed_.store(true, std::memory_order_relaxed);
    list = &scope->inline_.list;
  } else {
    // A row's scope is made and freed once per row: its list goes into the
    // scope's own allocation, which halves the allocations and the lines a
    // free touches.
    BlockTail tail{sizeof(Bindings) + bindings.size() * sizeof(Bindings::Entry)};
    scope = std::allocate_shared<Match>(WithTail<Match>(&tail), std::move(parent));
    list = new (tail.at) Bindings();
    list->in_scope_block = true;
  }
  // Nobody else sees the scope yet: its first list is filled in place and
  // published before the scope is handed out.
  Match& fresh = *scope;
  std::uint64_t bits = 0;
  try {
    for (const Binding& binding : bindings) {
      append(*list, std::string(binding.first), binding.second);
      bits |= name_bit(name_hash(binding.first));
    }
  } catch (...) {
    fresh.free_list(list);
    throw;
  }
  fresh.names_.store(bits, std::memory_order_release);
  fresh.bindings_.store(list, std::memory_order_release);
  return scope;
}

std::uint64_t Match::name_hash(std::string_view name) noexcept {
  // Names are short; a cheap mix of their bytes is enough to spread them.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return hash;
}

void Match::summarize_span() {
  // The count is read before the lists: an insert this misses counts after.
  auto summary = std::make_unique<SpanSummary>();
  summary->epoch = g_late_inserts.load();
  std::vector<std::uint64_t>& hashes = summary->hashes;
  const auto add_own = [&hashes](const Match& scope) {
    if (const Bindings* bindings = scope.bindings_.load()) {
      for (const Bindings::Entry& entry : bindings->entries()) hashes.push_back(name_hash(entry.first));
    }
  };
  const Match* scope = parent_.get();
  for (std::uint32_t i = 1; i < kSpan; ++i, scope = scope->parent_.get()) add_own(*scope);
  // Spans double as in a Fenwick tree: the scope at depth kSpan * u keeps
  // kSpan * lowbit(u) levels (at most 2^kMaxSpanLevel spans), made of its own
  // span and the summaries below it, which are just the ones that line up.
  // A lookup from depth d so passes about log(d) summaries, not d / kSpan.
  const int levels = std::min(std::countr_zero(depth_ / kSpan), kMaxSpanLevel);
  for (int level = 0; level < levels; ++level) {
    const SpanSummary* below = scope->span_.get();
    if (below == nullptr || below->epoch != summary->epoch) break;  // stale: a shorter span
    add_own(*scope);
    hashes.insert(hashes.end(), below->hashes.begin(), below->hashes.end());
    scope = below->top;
  }
  summary->top = scope;
  std::sort(hashes.begin(), hashes.end());
  span_ = std::move(summary);
}

bool Match::SpanSummary::may_bind(std::uint64_t hash) const noexcept {
  return std::binary_search(hashes.begin(), hashes.end(), hash);
}

const Match* Match::next_for(std::uint64_t hash, std::uint64_t epoch) const noexcept {
  if (span_ && span_->epoch == epoch && !span_->may_bind(hash)) return span_->top;
  return parent_.get();
}

const MatchElement* Match::find_own(std::string_view name, std::uint64_t bit) const noexcept {
  if ((names_.load(std::memory_order_acquire) & bit) == 0) return nullptr;
  const Bindings* bindings = bindings_.load(std::memory_order_acquire);
  return bindings != nullptr ? bindings->find(name) : nullptr;
}

Match::Bindings* Match::new_list(const Bindings* entries, std::string_view name, const MatchElement& element) {
  const std::size_t count = (entries != nullptr ? entries->count : 0) + 1;
  Bindings* list = nullptr;
  if (count == 1 && !inline_claimed_.exchange(true, std::memory_order_acq_rel)) {
    // Nobody reads the inline list before it is published.
    list = &inline_.list;
  } else {
    list = heap_list(count);
  }
  try {
    if (entries != nullptr) {
      for (const Bindings::Entry& entry : entries->entries()) append(*list, entry);
    }
    append(*list, std::string(name), element);
  } catch (...) {
    free_list(list);
    throw;
  }
  return list;
}

void Match::free_list(Bindings* list) noexcept {
  if (list == nullptr) return;
  std::destroy_n(list->slots(), list->count);
  list->count = 0;
  if (list == &inline_.list || list->in_scope_block) return;
  list->~Bindings();
  ::operator delete(list);
}

Match::Bindings* Match::heap_list(std::size_t capacity) {
  void* block = ::operator new(sizeof(Bindings) + capacity * sizeof(Bindings::Entry));
  return new (block) Bindings();
}

bool Match::publish(Bindings* current, Bindings* next) noexcept {
  // Sequentially consistent, like the test of has_child_ after it (see the
  // constructor).
  if (!bindings_.compare_exchange_strong(current, next)) return false;
  if (current != nullptr) {
    Bindings* head = retired_.load(std::memory_order_relaxed);
    do {
      current->next_retired = head;
    } while (!retired_.compare_exchange_weak(head, current, std::memory_order_release, std::memory_order_relaxed));
  }
  return true;
}

std::optional<MatchElement> Match::get(std::string_view name) const {
  // Walking up and keeping the last hit finds what a walk down from the
  // outermost ancestor finds first, without holding the chain in memory.
  const std::uint64_t hash = name_hash(name);
  const std::uint64_t bit = name_bit(hash);
  const std::uint64_t epoch = g_late_inserts.load(std::memory_order_acquire);
  const MatchElement* found = nullptr;
  for (const Match* scope = this; scope != nullptr; scope = scope->next_for(hash, epoch)) {
    if (const MatchElement* element = scope->find_own(name, bit)) found = element;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

bool Match::contains(std::string_view name) const {
  const std::uint64_t hash = name_hash(name);
  const std::uint64_t bit = name_bit(hash);
  const std::uint64_t epoch = g_late_inserts.load(std::memory_order_acquire);
  for (const Match* scope = this; scope != nullptr; scope = scope->next_for(hash, epoch)) {
    if (scope->find_own(name, bit) != nullptr) return true;
  }
  return false;
}

Status Match::insert(std::string_view name, MatchElement element) {
  // The test of the chain and the insertion are separate steps; the
  // compare-and-swap makes sure that of two concurrent inserts of one name
  // here only one wins.
  if (!contains(name)) {
    names_.fetch_or(name_bit(name_hash(name)), std::memory_order_acq_rel);
    Bindings* current = bindings_.load(std::memory_order_acquire);
    while (current == nullptr || current->find(name) == nullptr) {
      Bindings* next = new_list(current, name, element);
      if (publish(current, next)) {
        // Summaries of the spans below may lack this name now.
        if (has_child_.load()) g_late_inserts.fetch_add(1);
        return {};
      }
      // Never published: the inline list, if this was it, stays unused.
      free_list(next);
      current = bindings_.load(std::memory_order_acquire);
    }
  }
  return fail(errors::VariableAlreadyExists{std::string(name), kInsertContext});
}

std::optional<MatchElement> Match::remove(std::string_view name) {
  // A removal leaves summaries supersets of the chain: no stale result.
  const std::uint64_t bit = name_bit(name_hash(name));
  for (Match* scope = this; scope != nullptr; scope = scope->parent_.get()) {
    while (scope->find_own(name, bit) != nullptr) {
      Bindings* current = scope->bindings_.load(std::memory_order_acquire);
      const MatchElement* element = current->find(name);
      if (element == nullptr) continue;
      const MatchElement taken = *element;
      Bindings* next = heap_list(current->count - 1);
      try {
        for (const auto& entry : current->entries()) {
          if (entry.first != name) append(*next, entry);
        }
      } catch (...) {
        scope->free_list(next);
        throw;
      }
      if (scope->publish(current, next)) return taken;
      scope->free_list(next);
    }
  }
  return std::nullopt;
}

std::shared_ptr<CreationCounter> Match::counter() const noexcept {
  if (counter_state_.load(std::memory_order_acquire) != kSet) return nullptr;
  return counter_;
}

std::shared_ptr<CreationCounter> Match::nearest_counter() const {
  if (auto own = counter()) return own;
  if (counter_epoch_ == g_late_counters.load()) return counter_above_ != nullptr ? counter_above_->counter() : nullptr;
  for (const Match* scope = this; scope != nullptr; scope = scope->parent_.get()) {
    if (auto counter = scope->counter()) return counter;
  }
  return nullptr;
}

Result<std::optional<CreationPermit>> Match::get_counter() const {
  const std::shared_ptr<CreationCounter> counter = nearest_counter();
  if (!counter) return fail(errors::CreationCounterNotFound{kGetCounterContext});
  return counter->acquire();
}

bool Match::set_counter(std::shared_ptr<CreationCounter> counter) noexcept {
  if (!counter) return false;
  std::uint8_t expected = kEmpty;
  if (!counter_state_.compare_exchange_strong(expected, kBeingSet, std::memory_order_acq_rel)) return false;
  counter_ = std::move(counter);
  counter_state_.store(kSet);
  // Descendants made before this may have cached a farther counter.
  if (has_child_.load()) g_late_counters.fetch_add(1);
  return true;
}

// ---- MatchRows -------------------------------------------------------------

namespace {

// Each thread appends to its own shard (by a slot drawn once per thread), so
// appends from the pool rarely meet on one lock.
std::size_t thread_slot() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

// At most this many rows per slice of a walk: enough work per pool task;
// fewer when that leaves too few slices to spread over the pool, since one
// row may carry a large nested search.
constexpr std::size_t kSliceRows = 256;
constexpr std::size_t kSlicesPerThread = 4;
// Below this many rows a map is freed on the calling thread.
constexpr std::size_t kParallelFreeRows = 4096;
// From this many rows on, the memory freed with them goes back to the system:
// the pool threads' malloc arenas keep freed chunks between live ones, so a
// query that made a million rows would otherwise leave the process that much
// bigger for good.
constexpr std::size_t kTrimRows = std::size_t{1} << 16;

}  // namespace

MatchRows::MatchRows(std::size_t shard_count)
    : shard_count_(std::max<std::size_t>(shard_count, 1)),
      many_(shard_count_ > 1 ? std::make_unique<Shard[]>(shard_count_) : nullptr),
      shards_(many_ ? many_.get() : &one_) {}

MatchRows::~MatchRows() {
  // Dropping a row may free a long chain of scopes; many rows are freed on
  // the pool rather than one by one here.
  const std::size_t rows = size();
  if (rows < kParallelFreeRows) return;
  try {
    std::vector<Run> runs;
    for (std::size_t s = 0; s < shard_count_; ++s) {
      ShardRows& shard = shards_[s].rows;
      if (!shard.empty()) runs.push_back(Run{shard.data(), shard.data() + shard.size()});
    }
    drop_scopes(runs, rows, false);
  } catch (const std::bad_alloc&) {
    // No room to hand the rows to the pool: the shards free what is left.
  }
  if (rows < kTrimRows) return;
  for (std::size_t s = 0; s < shard_count_; ++s) ShardRows().swap(shards_[s].rows);
  malloc_trim(0);
}

void MatchRows::drop_scopes(const std::vector<Run>& runs, std::size_t rows, bool trim) {
  if (rows < kParallelFreeRows || runs.size() < 2) {
    for (const Run& run : runs) {
      for (Entry* entry = run.begin; entry != run.end; ++entry) entry->second.match.reset();
    }
    if (trim && rows >= kTrimRows) malloc_trim(0);
    return;
  }
  std::atomic<bool> never{false};
  try {
    // Handles of shared parents, released here once the rows are dropped
    // (see Match::drop_row_scope).
    std::vector<std::vector<std::shared_ptr<Match>>> parents(runs.size());
    auto item = [&](std::size_t index) {
      const Run& run = runs[index];
      parents[index].reserve(static_cast<std::size_t>(run.end - run.begin));
      for (Entry* entry = run.begin; entry != run.end; ++entry)
        Match::drop_row_scope(entry->second.match, parents[index]);
    };
    parallel_detail::run(runs.size(), parallel_detail::IndexFn(item), never);
  } catch (const std::bad_alloc&) {
    // No room to hand the rows to the pool: the destructor frees them.
    return;
  }
  if (trim && rows >= kTrimRows) malloc_trim(0);
}

std::shared_ptr<MatchRows> MatchRows::root() {
  auto rows = std::make_shared<MatchRows>(1);
  // Nobody else sees the map yet: no lock, no thread slot.
  rows->one_.rows.emplace_back(0, MatchRow{Uid{}, Match::make()});
  return rows;
}

void MatchRows::insert(std::uint64_t id, MatchRow row) {
  Shard& shard = shards_[thread_slot() % shard_count_];
  ShardRows full;
  {
    const std::lock_guard lock(shard.lock);
    shard.rows.emplace_back(id, std::move(row));
    if (spill_ == nullptr || shard.rows.size() < spill_rows_) return;
    full.swap(shard.rows);
    shard.rows.reserve(spill_rows_);
  }
  spill(std::move(full));
}

void MatchRows::flush() {
  std::vector<ShardRows> rests;
  for (std::size_t s = 0; s < shard_count_; ++s) {
    ShardRows rest;
    {
      const std::lock_guard lock(shards_[s].lock);
      rest.swap(shards_[s].rows);
    }
    if (!rest.empty()) rests.push_back(std::move(rest));
  }
  std::size_t held = 0;
  for (const ShardRows& rest : rests) held += rest.size();
  // Rests that fit one piece together go as one, from here: a walk that
  // found a few rows in many shards would otherwise start a loop and wake
  // the sink's server once a shard, which costs more than the walk itself
  // on a store of some ten thousand nodes.
  if (rests.size() >= 2 && held <= spill_rows_) {
    for (std::size_t r = 1; r < rests.size(); ++r) {
      for (Entry& entry : rests[r]) rests.front().push_back(std::move(entry));
    }
    rests.resize(1);
  }
  // Larger rests are handed over side by side on the pool: a sink may do
  // much with each (walk a path on from it), and one thread doing it for
  // all of them would be the tail of the walk that filled this map.
  if (rests.size() < 2) {
    for (ShardRows& rest : rests) spill(std::move(rest));
    return;
  }
  const std::atomic<bool> never{false};
  auto item = [&](std::size_t index) { spill(std::move(rests[index])); };
  parallel_detail::run(rests.size(), parallel_detail::IndexFn(item), never);
}

void MatchRows::spill(ShardRows rows) {
  MatchRows piece(1);
  piece.shards_[0].rows = std::move(rows);
  spill_->take_holding_locks(piece);
}

std::optional<MatchRow> MatchRows::get(std::uint64_t id) const {
  for (std::size_t s = 0; s < shard_count_; ++s) {
    for (const Entry& entry : shards_[s].rows) {
      if (entry.first == id) return entry.second;
    }
  }
  return std::nullopt;
}

std::vector<std::uint64_t> MatchRows::keys() const {
  std::vector<std::uint64_t> ids;
  for_each([&](std::uint64_t id, const MatchRow&) { ids.push_back(id); });
  return ids;
}

std::size_t MatchRows::size() const {
  std::size_t total = 0;
  for (std::size_t s = 0; s < shard_count_; ++s) total += shards_[s].rows.size();
  return total;
}

std::vector<MatchRows::Slice> MatchRows::slice() const {
  const std::size_t per_slice = std::clamp<std::size_t>(size() / (kSlicesPerThread * thread_count()), 1, kSliceRows);
  std::vector<Slice> slices;
  for (std::size_t s = 0; s < shard_count_; ++s) {
    const ShardRows& rows = shards_[s].rows;
    for (std::size_t begin = 0; begin < rows.size(); begin += per_slice) {
      const std::size_t end = std::min(rows.size(), begin + per_slice);
      slices.push_back(Slice{rows.data() + begin, rows.data() + end});
    }
  }
  return slices;
}

}  // namespace quorvex
