#include "quorvex/matches.hpp"

#include <mutex>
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
Result<P> element_as(const std::variant<Uid, Uid, Uid, EdgeUid>& value, std::string_view name,
                     ErrorContext context) {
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

Match::Match(std::shared_ptr<Match> parent) : parent_(std::move(parent)) {}

Match::~Match() {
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

std::optional<MatchElement> Match::get(std::string_view name) const {
  // Walking up and keeping the last hit finds what a walk down from the
  // outermost ancestor finds first, without holding the chain in memory.
  std::optional<MatchElement> found;
  for (const Match* scope = this; scope != nullptr; scope = scope->parent_.get()) {
    if (auto element = scope->bindings_.get(name)) found = *element;
  }
  return found;
}

bool Match::contains(std::string_view name) const {
  for (const Match* scope = this; scope != nullptr; scope = scope->parent_.get()) {
    if (scope->bindings_.contains(name)) return true;
  }
  return false;
}

Status Match::insert(std::string_view name, MatchElement element) {
  // The test of the chain and the insertion are separate steps; try_insert
  // makes sure that of two concurrent inserts of one name here only one wins.
  if (contains(name) || !bindings_.try_insert(std::string(name), element)) {
    return fail(errors::VariableAlreadyExists{std::string(name), kInsertContext});
  }
  return {};
}

std::optional<MatchElement> Match::remove(std::string_view name) {
  for (Match* scope = this; scope != nullptr; scope = scope->parent_.get()) {
    if (auto entry = scope->bindings_.remove(name)) return entry->second;
  }
  return std::nullopt;
}

std::shared_ptr<CreationCounter> Match::counter() const noexcept {
  if (counter_state_.load(std::memory_order_acquire) != kSet) return nullptr;
  return counter_;
}

std::shared_ptr<CreationCounter> Match::nearest_counter() const {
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
  counter_state_.store(kSet, std::memory_order_release);
  return true;
}

// ---- MatchRows -------------------------------------------------------------

std::shared_ptr<MatchRows> MatchRows::root() {
  auto rows = std::make_shared<MatchRows>();
  rows->insert(0, MatchRow{Uid{}, Match::make()});
  return rows;
}

}  // namespace quorvex
