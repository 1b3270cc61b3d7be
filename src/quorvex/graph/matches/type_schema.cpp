// Matching stored types against type patterns, and the scan of the type
// index that turns every fitting type into a new row.
//
// A check recurses over the pattern (its depth is bounded by the parser) and
// reads one index entry per level, copying what it needs and releasing the
// shard before it recurses or binds. The given scope is never written: new
// bindings go into new child scopes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quorvex/graph/graph.hpp"
#include "quorvex/graph/matches/schema_scan.hpp"
#include "quorvex/platform/parallel.hpp"

namespace quorvex {
namespace {

constexpr const char* kCheckContext = "check type matches";
constexpr const char* kBoundName = "graph - check type matches [src\\graph\\matches\\type_schema:72]";
constexpr const char* kArrowLeft = "graph - check type matches [src\\graph\\matches\\type_schema:96]";
constexpr const char* kArrowRight = "graph - check type matches [src\\graph\\matches\\type_schema:99]";
constexpr const char* kCaptureInner = "graph - check type matches [src\\graph\\matches\\type_schema:109]";
constexpr const char* kCaptureBind = "graph - check type matches [src\\graph\\matches\\type_schema:114]";

constexpr const char* kScanEntry = "graph - match type pattern [src\\graph\\matches\\type_schema:48]";
constexpr const char* kScanRows = "graph - match type pattern [src\\graph\\matches\\type_schema:55]";
constexpr const char* kScanSchema = "graph - match type schema [src\\graph\\matches\\type_schema:22]";

using Outcome = Result<std::optional<std::shared_ptr<Match>>>;

}  // namespace

// What a check needs of a stored type, read under the shard lock. An
// arrow's sides are the store's UidTable's copies, which stay put (and their
// ids, by which a pin finds their entries).
struct Graph::StoredType {
  bool is_arrow = false;
  bool name_matches = false;  // a variable whose name equals the pattern's
  const Uid* left = nullptr;
  const Uid* right = nullptr;
  std::uint32_t left_id = schema_scan::kUnknownId;
  std::uint32_t right_id = schema_scan::kUnknownId;
};

// What the checks need of the stored type `uid`, copied out under the entry's
// guard; none when the type is not stored.
std::optional<Graph::StoredType> Graph::read_stored_type(const Uid& uid, const TypePattern& pattern,
                                                         const TypeIndexPin* pin, std::uint32_t id) const {
  // A scan (the reads through a pin) meets each type about once: its sides
  // are not kept among the thread's recent ids, which would not hold them.
  const auto read = [&](const StoredTypeRepr& entry, bool recall) {
    StoredType stored;
    if (!entry.value.is_name()) {
      stored.is_arrow = true;
      stored.left_id = entry.value.first;
      stored.right_id = entry.value.second;
      stored.left = recall ? &uids_.recalled_uid(stored.left_id) : &uids_.uid(stored.left_id);
      stored.right = recall ? &uids_.recalled_uid(stored.right_id) : &uids_.uid(stored.right_id);
    } else if (const auto* variable = pattern.as_variable()) {
      stored.name_matches = *entry.variable_name(uids_) == variable->name;
    }
    return stored;
  };
  if (pin != nullptr) {
    const StoredTypeRepr* entry = id == schema_scan::kUnknownId ? pin->find(uid) : pin->find(uid, id);
    if (entry == nullptr) return std::nullopt;
    return read(*entry, false);
  }
  auto entry = type_index.find(uid);
  if (!entry) return std::nullopt;
  return read(*entry, true);
}

Outcome Graph::check_type_matches(const Uid& uid, const TypePattern& pattern,
                                  const std::shared_ptr<Match>& scope) const {
  const std::optional<StoredType> read = read_stored_type(uid, pattern);
  if (!read) return fail(errors::TypeNotFound{uid, kCheckContext});
  const StoredType& stored = *read;

  if (pattern.is_wildcard()) return scope;

  if (const auto* variable = pattern.as_variable()) {
    std::optional<MatchElement> bound = scope ? scope->get(variable->name) : std::nullopt;
    if (!bound) {
      // A bare name means the type variable of exactly that name.
      if (stored.name_matches) return scope;
      return std::nullopt;
    }
    Result<Uid> bound_uid = bound->as_type(variable->name, kCheckContext);
    if (!bound_uid) return pass_on(bound_uid, kBoundName);
    if (*bound_uid == uid) return scope;
    return std::nullopt;
  }

  if (const auto* arrow = pattern.as_arrow()) {
    if (!stored.is_arrow) return std::nullopt;
    Outcome left = check_type_matches(*stored.left, *arrow->left, scope);
    if (!left) return pass_on(left, kArrowLeft);
    if (!*left) return std::nullopt;
    // Captures of the left side are visible on the right: (T: *) -> T.
    Outcome right = check_type_matches(*stored.right, *arrow->right, **left);
    if (!right) return pass_on(right, kArrowRight);
    return right;
  }

  const TypePattern::Capture& capture = *pattern.as_capture();
  Outcome inner = check_type_matches(uid, *capture.pattern, scope);
  if (!inner) return pass_on(inner, kCaptureInner);
  if (!*inner) return std::nullopt;
  std::shared_ptr<Match> child = Match::make(std::move(**inner));
  Status bound = child->insert(capture.name, MatchElement::type(uid));
  if (!bound) return pass_on(bound, kCaptureBind);
  return child;
}

namespace schema_scan {
namespace {

const DryCapture* find_capture(const DryCaptures& captures, std::string_view name) {
  for (const DryCapture& capture : captures) {
    if (*capture.name == name) return &capture;
  }
  return nullptr;
}

}  // namespace

// Mirrors check_type_matches step for step: the same entries are read in the
// same order, a name bound in the row's scope wins over a capture (the scope
// is the captures' ancestor), and every case in which the full check fails
// gives Error, for which the caller runs the full check to get its report.
DryOutcome check_type_dry(const Graph& graph, const Uid& uid, const TypePattern& pattern,
                          const std::shared_ptr<Match>& scope, DryCaptures& captures, const TypeIndexPin* pin,
                          std::uint32_t id) {
  // A capture's inner check reads the same entry first and fails the same
  // way when it is missing: the capture's own read is left to it.
  if (const TypePattern::Capture* own = pattern.as_capture()) {
    const DryOutcome inner = check_type_dry(graph, uid, *own->pattern, scope, captures, pin, id);
    if (inner != DryOutcome::Fit) return inner;
    // Binding a name the chain holds already fails.
    if (find_capture(captures, own->name) != nullptr || (scope && scope->contains(own->name))) {
      return DryOutcome::Error;
    }
    captures.push_back(DryCapture{&own->name, uid});
    return DryOutcome::Fit;
  }

  const std::optional<Graph::StoredType> read = graph.read_stored_type(uid, pattern, pin, id);
  if (!read) return DryOutcome::Error;
  const Graph::StoredType& stored = *read;

  if (pattern.is_wildcard()) return DryOutcome::Fit;

  if (const auto* variable = pattern.as_variable()) {
    std::optional<MatchElement> bound = scope ? scope->get(variable->name) : std::nullopt;
    if (!bound) {
      if (const DryCapture* capture = find_capture(captures, variable->name)) {
        return capture->uid == uid ? DryOutcome::Fit : DryOutcome::NoFit;
      }
      return stored.name_matches ? DryOutcome::Fit : DryOutcome::NoFit;
    }
    if (bound->kind() != MatchElement::Kind::Type) return DryOutcome::Error;
    return *bound->as_type(variable->name) == uid ? DryOutcome::Fit : DryOutcome::NoFit;
  }

  if (const auto* arrow = pattern.as_arrow()) {
    if (!stored.is_arrow) return DryOutcome::NoFit;
    const DryOutcome left = check_type_dry(graph, *stored.left, *arrow->left, scope, captures, pin, stored.left_id);
    if (left != DryOutcome::Fit) return left;
    return check_type_dry(graph, *stored.right, *arrow->right, scope, captures, pin, stored.right_id);
  }
  return DryOutcome::NoFit;  // not reached: every kind of pattern is handled above
}

}  // namespace schema_scan

using schema_scan::check_type_dry;
using schema_scan::DryCaptures;
using schema_scan::DryOutcome;

Result<std::shared_ptr<MatchRows>> Graph::match_type_schema(const TypeSchema& schema, const MatchRows& rows) const {
  return match_type_schema(schema, rows, {});
}

Result<std::shared_ptr<MatchRows>> Graph::match_type_schema(const TypeSchema& schema, const MatchRows& rows,
                                                            const EntryFilter& wanted) const {
  return schema_scan::rows(
      rows, [&] { return type_index.keys(); },
      [&](const MatchRow& row, const std::vector<Uid>& entries, MatchRows& out, MatchIdCounter& ids) {
        return match_type_schema_row(schema.compiled, row, entries, out, ids, wanted);
      },
      kScanSchema);
}

Status Graph::match_type_schema_row(const TypePattern& pattern, const MatchRow& row, const std::vector<Uid>& entries,
                                    MatchRows& out, MatchIdCounter& ids, const EntryFilter& wanted) const {
  return schema_scan::entries(
      entries,
      [&](const Uid& uid) -> Status {
        if (wanted && !wanted(uid)) {
          // No row is wanted for this entry: only an error of its check
          // counts, and a check without scopes tells whether there is one.
          DryCaptures captures;
          if (check_type_dry(*this, uid, pattern, row.match, captures) != DryOutcome::Error) return {};
        }
        return match_type_schema_entry(uid, pattern, row, out, ids);
      },
      kScanRows);
}

namespace {

bool may_fail(const TypePattern& pattern, const std::shared_ptr<Match>& scope,
              absl::InlinedVector<const std::string*, 4>& captures) {
  if (pattern.is_wildcard()) return false;
  if (const auto* variable = pattern.as_variable()) {
    const std::optional<MatchElement> bound = scope ? scope->get(variable->name) : std::nullopt;
    return bound && bound->kind() != MatchElement::Kind::Type;
  }
  if (const auto* arrow = pattern.as_arrow()) {
    return may_fail(*arrow->left, scope, captures) || may_fail(*arrow->right, scope, captures);
  }
  const TypePattern::Capture& capture = *pattern.as_capture();
  if (may_fail(*capture.pattern, scope, captures)) return true;
  for (const std::string* name : captures) {
    if (*name == capture.name) return true;
  }
  if (scope && scope->contains(capture.name)) return true;
  captures.push_back(&capture.name);
  return false;
}

}  // namespace

bool Graph::type_check_may_fail(const TypePattern& pattern, const std::shared_ptr<Match>& scope) {
  absl::InlinedVector<const std::string*, 4> captures;
  return may_fail(pattern, scope, captures);
}

Result<std::shared_ptr<MatchRows>> Graph::match_type_schema_among(const TypeSchema& schema, const MatchRow& row,
                                                                  const std::vector<Uid>& candidates,
                                                                  const EntryFilter& wanted) const {
  auto out = std::make_shared<MatchRows>();
  MatchIdCounter ids;
  Status walked = parallel_for_each(candidates.size(), [&](std::size_t i) -> Status {
    const Uid& uid = candidates[i];
    if (wanted && !wanted(uid)) return {};
    Outcome fit = check_type_matches(uid, schema.compiled, row.match);
    if (!fit) {
      // Not a type at all: the scan of the type index would never meet it.
      const auto* missing = fit.error().current_error().get_if<errors::TypeNotFound>();
      if (missing != nullptr && missing->uid == uid && fit.error().contexts().empty()) return {};
      return pass_on(fit, kScanEntry);
    }
    if (*fit) out->insert(ids.next(), MatchRow{uid, std::move(**fit)});
    return {};
  });
  if (!walked) {
    walked.error().attach(kScanRows);
    return pass_on(walked, kScanSchema);
  }
  return out;
}

namespace schema_scan {

bool captures_name(const TypePattern& pattern, std::string_view name) {
  if (const auto* arrow = pattern.as_arrow()) {
    return captures_name(*arrow->left, name) || captures_name(*arrow->right, name);
  }
  if (const auto* capture = pattern.as_capture()) {
    return capture->name == name || captures_name(*capture->pattern, name);
  }
  return false;
}

std::optional<Uid> named_type(const TypePattern& pattern, const std::shared_ptr<Match>& scope) {
  if (const auto* variable = pattern.as_variable()) {
    // A bound name stands for what it is bound to, an unbound one for the
    // type variable of that name.
    const std::optional<MatchElement> bound = scope ? scope->get(variable->name) : std::nullopt;
    if (!bound) return TypeRepr::variable_uid(variable->name);
    if (bound->kind() != MatchElement::Kind::Type) return std::nullopt;
    return *bound->as_type("");
  }
  if (const auto* arrow = pattern.as_arrow()) {
    std::optional<Uid> left = named_type(*arrow->left, scope);
    if (!left) return std::nullopt;
    std::optional<Uid> right = named_type(*arrow->right, scope);
    if (!right) return std::nullopt;
    return TypeRepr{TypeRepr::Arrow{*left, *right}}.uid();
  }
  return std::nullopt;
}

struct CandidateStep::Context {
  const UidTable& uids;
  const TypeIndexPin& pin;
  // The pattern's arrow under its captures, if it is one: only then are
  // candidates held back.
  const TypePattern::Arrow* arrow;
  // The check of one candidate, by its id when known (else kUnknownId),
  // its row's id (if it makes one) drawn from `row_ids` and its scope made
  // under `parent`.
  absl::FunctionRef<Status(const Uid&, std::uint32_t, RowIds&, PartParent&)> check;
  MatchIdCounter& ids;
  // The input row's scope, which the rows' scopes descend from.
  const std::shared_ptr<Match>& scope;
};

namespace {

const TypePattern::Arrow* arrow_under_captures(const TypePattern& pattern) {
  const TypePattern* inner = &pattern;
  while (const TypePattern::Capture* capture = inner->as_capture()) inner = capture->pattern.get();
  return inner->as_arrow();
}

}  // namespace

Status CandidateStep::operator()(const Uid& uid) const {
  RowIds row_ids(context_->ids, 1);
  PartParent parent(context_->scope);
  return context_->check(uid, kUnknownId, row_ids, parent);
}

// A part's rows take their ids a block at a time (see RowIds) and hang
// from a parent of the part's own (see PartParent).
CandidateStep::Part::Part(const Context& context) noexcept
    : context_(&context), row_ids_(context.ids, kBlock), parent_(context.scope) {}

Status CandidateStep::Part::operator()(const Uid& uid, std::uint32_t id) {
  const Context& context = *context_;
  if (context.arrow == nullptr) return context.check(uid, id, row_ids_, parent_);
  held_[held_count_] = Held{&uid, id, kNoSides, kNoSides};
  if (++held_count_ < kBlock) return {};
  return finish();
}

Status CandidateStep::Part::finish() {
  const Context& context = *context_;
  const std::size_t count = held_count_;
  held_count_ = 0;
  for (std::size_t i = 0; i < count; ++i) context.pin.prefetch(*held_[i].uid);
  for (std::size_t i = 0; i < count; ++i) context.pin.prefetch_slots(*held_[i].uid);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const StoredTypeRepr* entry = context.pin.find(*held_[i].uid, held_[i].id);
    // Not an arrow: the check would read this entry alone and find no fit.
    if (entry != nullptr && entry->value.is_name()) continue;
    Held& held = held_[kept++];
    held.uid = held_[i].uid;
    held.id = held_[i].id;
    if (entry != nullptr) {
      held.left = entry->value.first;
      held.right = entry->value.second;
      context.uids.prefetch(held.left);
      context.uids.prefetch(held.right);
    } else {
      held.left = held.right = kNoSides;
    }
  }
  // Three dependent steps for every side, each for the whole block before
  // the next: its Uid, then the group of the type index that holds it, then
  // the slots of that group that may be its entry.
  for (std::size_t i = 0; i < kept; ++i) {
    if (held_[i].left == kNoSides) continue;
    context.pin.prefetch(context.uids.uid(held_[i].left));
    context.pin.prefetch(context.uids.uid(held_[i].right));
  }
  for (std::size_t i = 0; i < kept; ++i) {
    if (held_[i].left == kNoSides) continue;
    context.pin.prefetch_slots(context.uids.uid(held_[i].left));
    context.pin.prefetch_slots(context.uids.uid(held_[i].right));
  }
  for (std::size_t i = 0; i < kept; ++i) {
    Status checked = context.check(*held_[i].uid, held_[i].id, row_ids_, parent_);
    if (!checked) return checked;
  }
  return {};
}

Status fit_types_among(const Graph& graph, const TypePattern& pattern, const MatchRow& row,
                       absl::FunctionRef<Status(CandidateStep)> walk, const std::string* variable, MatchRows& out,
                       MatchIdCounter& ids, absl::FunctionRef<Status(const Uid&, std::shared_ptr<Match>)> bind_apart,
                       const TypeIndexPin& pin) {
  const auto check = [&](const Uid& uid, std::uint32_t id, RowIds& row_ids, PartParent& parent) -> Status {
    DryCaptures captures;
    const DryOutcome dry = check_type_dry(graph, uid, pattern, row.match, captures, &pin, id);
    if (dry == DryOutcome::NoFit) return {};
    if (dry == DryOutcome::Fit) {
      absl::InlinedVector<Match::Binding, 4> bindings;
      for (const DryCapture& capture : captures) bindings.emplace_back(*capture.name, MatchElement::type(capture.uid));
      if (variable != nullptr) bindings.emplace_back(*variable, MatchElement::node(uid));
      if (std::shared_ptr<Match> scope = Match::make_bound(parent.get(), bindings)) {
        out.insert(row_ids.next(), MatchRow{uid, std::move(scope)});
        return {};
      }
    }
    // The full check, for its report or for the scopes of a chain that
    // gained a binding meanwhile.
    Outcome fit = graph.check_type_matches(uid, pattern, row.match);
    if (!fit) {
      // Not a type at all: the scan of the type index would never meet it.
      const auto* missing = fit.error().current_error().get_if<errors::TypeNotFound>();
      if (missing != nullptr && missing->uid == uid && fit.error().contexts().empty()) return {};
      return pass_on(fit, kScanEntry);
    }
    if (!*fit) return {};
    return bind_apart(uid, std::move(**fit));
  };
  const CandidateStep::Context context{graph.uids_, pin, arrow_under_captures(pattern), check, ids, row.match};
  Status walked = walk(CandidateStep(context));
  if (!walked) {
    walked.error().attach(kScanRows);
    return pass_on(walked, kScanSchema);
  }
  return walked;
}

}  // namespace schema_scan

Status Graph::match_type_schema_entry(const Uid& uid, const TypePattern& pattern, const MatchRow& row, MatchRows& out,
                                      MatchIdCounter& ids) const {
  return schema_scan::add_fit(uid, check_type_matches(uid, pattern, row.match), out, ids, kScanEntry);
}

}  // namespace quorvex
