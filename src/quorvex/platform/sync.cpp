#include "quorvex/platform/sync.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "quorvex/platform/stacktrace.hpp"

namespace quorvex {
namespace sync_detail {
namespace {

// One per live thread that has taken one of our locks; reused after the
// thread ends, never freed (the detector lives as long as the process).
struct ThreadRecord : HeldLocks {
  // Guards everything below. Taken by the owning thread only on the slow
  // path, and by deadlock::check().
  std::mutex state_mutex;
  std::uint64_t thread_id = 0;
  std::uint64_t wait_seq = 0;  // odd while the thread waits; every wait gets new values
  std::uintptr_t wanted = 0;   // the lock waited for
  bool wants_shared = false;
  StackTrace trace;  // where the wait began
};

struct Registry {
  std::mutex mutex;
  std::vector<ThreadRecord*> records;  // every record ever made
  std::vector<ThreadRecord*> free;     // records of ended threads
};

Registry& registry();

// fork() copies only the calling thread. The registry is locked across the
// fork so that its lists are whole in the child; there every other record
// belongs to a thread that does not exist and is made free, and every record
// mutex is made anew, since a vanished thread (or the watchdog's check) may
// have held it.
void before_fork() { registry().mutex.lock(); }
void after_fork_in_parent() { registry().mutex.unlock(); }
void after_fork_in_child();

Registry& registry() {
  static Registry* const instance = [] {
    // The first capture may load the unwinder; do it here rather than on the
    // first contended lock.
    (void)StackTrace::capture();
    auto* made = new Registry;
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    return made;
  }();
  return *instance;
}

// Returns the record to the registry when its thread ends.
struct RecordReleaser {
  ThreadRecord* record = nullptr;
  RecordReleaser() = default;
  RecordReleaser(const RecordReleaser&) = delete;
  RecordReleaser& operator=(const RecordReleaser&) = delete;
  ~RecordReleaser();
};

thread_local RecordReleaser tls_releaser;
// Set once the releaser has run: a lock taken by a later thread-exit
// destructor gets a record of its own that is never reused.
constinit thread_local bool tls_released = false;

RecordReleaser::~RecordReleaser() {
  if (record == nullptr) return;
  tls_held = nullptr;
  tls_released = true;
  record->count = 0;
  record->overflow = {};
  Registry& reg = registry();
  std::lock_guard guard(reg.mutex);
  reg.free.push_back(record);
}

ThreadRecord& current_record() {
  return static_cast<ThreadRecord&>(tls_held != nullptr ? *tls_held : claim_thread_record());
}

// Publishes what the calling thread waits for, from construction until
// destruction (after the lock was obtained).
class WaitScope {
 public:
  WaitScope(const void* lock, bool shared, const StackTrace& trace) : record_(current_record()) {
    std::lock_guard guard(record_.state_mutex);
    record_.wanted = reinterpret_cast<std::uintptr_t>(lock);
    record_.wants_shared = shared;
    record_.trace = trace;
    ++record_.wait_seq;
  }
  ~WaitScope() {
    std::lock_guard guard(record_.state_mutex);
    ++record_.wait_seq;
    record_.wanted = 0;
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  ThreadRecord& record_;
};

void after_fork_in_child() {
  Registry& reg = registry();
  ThreadRecord* const own = static_cast<ThreadRecord*>(tls_held);
  reg.free.clear();
  for (ThreadRecord* record : reg.records) {
    new (&record->state_mutex) std::mutex;
    if (record == own) {
      record->thread_id = static_cast<std::uint64_t>(::gettid());
      continue;
    }
    record->wait_seq += record->wait_seq & 1;  // no longer waiting
    record->wanted = 0;
    record->count = 0;
    // Its owner may have been changing it; leak the old buffer rather than free it.
    new (&record->overflow) std::vector<std::uintptr_t>;
    reg.free.push_back(record);
  }
  reg.mutex.unlock();
}

}  // namespace

constinit thread_local HeldLocks* tls_held = nullptr;

HeldLocks& claim_thread_record() {
  Registry& reg = registry();
  ThreadRecord* record = nullptr;
  {
    std::lock_guard guard(reg.mutex);
    if (!reg.free.empty()) {
      record = reg.free.back();
      reg.free.pop_back();
    } else {
      record = new ThreadRecord;
      reg.records.push_back(record);
    }
  }
  {
    std::lock_guard guard(record->state_mutex);
    record->thread_id = static_cast<std::uint64_t>(::gettid());
  }
  if (!tls_released) tls_releaser.record = record;
  tls_held = record;
  return *record;
}

void push_overflow(HeldLocks& held, std::uintptr_t entry) { held.overflow.push_back(entry); }

void remove_held_slow(std::uintptr_t entry) {
  HeldLocks* held = tls_held;
  if (held == nullptr) return;
  auto& overflow = held->overflow;
  for (std::size_t i = overflow.size(); i-- > 0;) {
    if (overflow[i] == entry) {
      overflow.erase(overflow.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
  for (std::size_t i = held->count; i-- > 0;) {
    if (held->inline_entries[i] == entry) {
      std::copy(held->inline_entries + i + 1, held->inline_entries + held->count, held->inline_entries + i);
      --held->count;
      if (!overflow.empty()) {
        held->inline_entries[held->count++] = overflow.front();
        overflow.erase(overflow.begin());
      }
      return;
    }
  }
  // Not found: released by a thread that did not take it, which the
  // underlying locks do not allow either; nothing to undo here.
}

namespace {

struct Snapshot {
  ThreadRecord* record;
  std::uint64_t seq;
  std::uint64_t thread_id;
  std::uintptr_t wanted;
  bool wants_shared;
  StackTrace trace;
};

struct Hold {
  std::uintptr_t lock;
  bool shared;
  std::size_t holder;  // index into the snapshots
};

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Strongly connected components of the graph restricted to `alive` nodes
// that contain a cycle (more than one node, or one node with an edge to itself).
std::vector<std::vector<std::size_t>> deadlocked_components(const std::vector<std::vector<std::size_t>>& edges,
                                                            const std::vector<bool>& alive) {
  const std::size_t n = edges.size();
  std::vector<std::size_t> index(n, kNone), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<std::size_t> stack;
  struct Frame {
    std::size_t node;
    std::size_t next;
  };
  std::vector<Frame> calls;
  std::vector<std::vector<std::size_t>> found;
  std::size_t counter = 0;
  for (std::size_t start = 0; start < n; ++start) {
    if (!alive[start] || index[start] != kNone) continue;
    index[start] = low[start] = counter++;
    stack.push_back(start);
    on_stack[start] = true;
    calls.push_back({start, 0});
    while (!calls.empty()) {
      const std::size_t v = calls.back().node;
      if (calls.back().next < edges[v].size()) {
        const std::size_t w = edges[v][calls.back().next++];
        if (!alive[w]) continue;
        if (index[w] == kNone) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          calls.push_back({w, 0});
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      if (low[v] == index[v]) {
        std::vector<std::size_t> component;
        std::size_t w = kNone;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          component.push_back(w);
        } while (w != v);
        const bool self_loop = std::ranges::find(edges[v], v) != edges[v].end();
        if (component.size() > 1 || self_loop) found.push_back(std::move(component));
      }
      calls.pop_back();
      if (!calls.empty()) low[calls.back().node] = std::min(low[calls.back().node], low[v]);
    }
  }
  return found;
}

// Orders a component as a walk along its wait-for edges from the thread
// with the smallest id (the exact cycle when the component is one cycle).
std::vector<std::size_t> walk_order(const std::vector<std::size_t>& component,
                                    const std::vector<std::vector<std::size_t>>& edges,
                                    const std::vector<Snapshot>& snapshots) {
  auto by_id = [&](std::size_t a, std::size_t b) { return snapshots[a].thread_id < snapshots[b].thread_id; };
  std::vector<std::size_t> pending = component;
  std::ranges::sort(pending, by_id);
  std::vector<std::size_t> order;
  std::size_t current = pending.front();
  while (true) {
    order.push_back(current);
    std::erase(pending, current);
    if (pending.empty()) break;
    std::size_t next = kNone;
    for (std::size_t w : edges[current]) {
      if (std::ranges::find(pending, w) != pending.end() && (next == kNone || by_id(w, next))) next = w;
    }
    current = next != kNone ? next : pending.front();
  }
  return order;
}

std::vector<ThreadRecord*> all_records() {
  Registry& reg = registry();
  std::lock_guard guard(reg.mutex);
  return reg.records;
}

bool still_waiting(const Snapshot& snapshot) {
  std::lock_guard guard(snapshot.record->state_mutex);
  return snapshot.record->wait_seq == snapshot.seq;
}

}  // namespace
}  // namespace sync_detail

void RwLock::lock_slow() {
  const StackTrace trace = StackTrace::capture();
  const sync_detail::WaitScope waiting(this, false, trace);
  impl_.lock();
}

void RwLock::lock_shared_slow() {
  const StackTrace trace = StackTrace::capture();
  const sync_detail::WaitScope waiting(this, true, trace);
  impl_.lock_shared();
}

void Mutex::lock_slow() {
  const StackTrace trace = StackTrace::capture();
  const sync_detail::WaitScope waiting(this, false, trace);
  impl_.lock();
}

namespace deadlock {

// A cycle is reported only if it really exists. Each thread is read under its
// own record mutex, so the snapshots are taken at different moments; a thread
// seen waiting keeps its held list for as long as that wait lasts. After the
// cycles are found, every member is checked to be still in the same wait. At
// the moment of the last snapshot all of them were then waiting, each for a
// lock held by the next in a conflicting mode: a deadlock that cannot undo
// itself. A member that moved on is dropped and the search repeated.
std::vector<Cycle> check() {
  using namespace sync_detail;
  const std::vector<ThreadRecord*> records = all_records();

  std::vector<Snapshot> snapshots;
  std::vector<Hold> holds;
  for (ThreadRecord* record : records) {
    std::lock_guard guard(record->state_mutex);
    if ((record->wait_seq & 1) == 0) continue;
    const std::size_t holder = snapshots.size();
    snapshots.push_back(
        {record, record->wait_seq, record->thread_id, record->wanted, record->wants_shared, record->trace});
    auto add = [&](std::uintptr_t entry) { holds.push_back({entry & ~kSharedBit, (entry & kSharedBit) != 0, holder}); };
    for (std::size_t i = 0; i < record->count; ++i) add(record->inline_entries[i]);
    for (std::uintptr_t entry : record->overflow) add(entry);
  }
  if (snapshots.empty()) return {};

  // Wait-for edges: a writer waits for every holder, a reader for writers.
  auto by_lock = [](const Hold& a, const Hold& b) { return a.lock < b.lock; };
  std::ranges::sort(holds, by_lock);
  std::vector<std::vector<std::size_t>> edges(snapshots.size());
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    const Snapshot& waiter = snapshots[i];
    auto range = std::equal_range(holds.begin(), holds.end(), Hold{waiter.wanted, false, 0}, by_lock);
    for (auto it = range.first; it != range.second; ++it) {
      if (!waiter.wants_shared || !it->shared) edges[i].push_back(it->holder);
    }
    std::ranges::sort(edges[i]);
    edges[i].erase(std::unique(edges[i].begin(), edges[i].end()), edges[i].end());
  }

  std::vector<bool> alive(snapshots.size(), true);
  std::vector<bool> verified(snapshots.size(), false);
  std::vector<std::vector<std::size_t>> components;
  while (true) {
    components = deadlocked_components(edges, alive);
    bool dropped = false;
    for (const auto& component : components) {
      for (std::size_t member : component) {
        if (verified[member]) continue;
        if (still_waiting(snapshots[member])) {
          verified[member] = true;
        } else {
          alive[member] = false;
          dropped = true;
        }
      }
    }
    if (!dropped) break;
  }

  std::vector<Cycle> cycles;
  for (const auto& component : components) {
    Cycle cycle;
    for (std::size_t member : walk_order(component, edges, snapshots)) {
      cycle.push_back({snapshots[member].thread_id, snapshots[member].trace.to_string()});
    }
    cycles.push_back(std::move(cycle));
  }
  std::ranges::sort(cycles, [](const Cycle& a, const Cycle& b) { return a.front().thread_id < b.front().thread_id; });
  return cycles;
}

std::vector<std::uint64_t> waiting_thread_ids() {
  using namespace sync_detail;
  const std::vector<ThreadRecord*> records = all_records();
  std::vector<std::uint64_t> ids;
  for (ThreadRecord* record : records) {
    std::lock_guard guard(record->state_mutex);
    if ((record->wait_seq & 1) != 0) ids.push_back(record->thread_id);
  }
  return ids;
}

}  // namespace deadlock
}  // namespace quorvex
