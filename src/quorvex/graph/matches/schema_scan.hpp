#pragma once
// The scan shared by the type- and term-schema matchers: every row against
// every entry of one index, the rows and, inside each row, the entries on
// the pool. Each level attaches its own context text to a failure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>

#include "quorvex/errors.hpp"
#include "quorvex/matches.hpp"
#include "quorvex/platform/parallel.hpp"
#include "quorvex/utils/uid.hpp"

namespace quorvex {
class Graph;
class TypePattern;
class TypeIndexPin;
}  // namespace quorvex

namespace quorvex::schema_scan {

// scan_row(row, entries, out, ids) -> Status for every row of `rows`, with
// `entries` the index's keys from keys(); the rows it adds form the result.
template <typename Keys, typename ScanRow>
[[nodiscard]] Result<std::shared_ptr<MatchRows>> rows(const MatchRows& rows, Keys&& keys, ScanRow&& scan_row,
                                                      const char* context) {
  auto out = std::make_shared<MatchRows>();
  // Snapshots: no lock of the rows or of the index is held while checking,
  // and a check may look up any shard of the index.
  const std::vector<MatchRow> input =
      rows.parallel_collect([](const std::uint64_t&, const MatchRow& row) { return row; });
  if (input.empty()) return out;
  const std::vector<Uid> entries = keys();
  MatchIdCounter ids;
  Status scanned =
      parallel_for_each(input.size(), [&](std::size_t i) { return scan_row(input[i], entries, *out, ids); });
  if (!scanned) return pass_on(scanned, context);
  return out;
}

// scan_entry(uid) -> Status for every entry.
template <typename ScanEntry>
[[nodiscard]] Status entries(const std::vector<Uid>& entries, ScanEntry&& scan_entry, const char* context) {
  Status walked = parallel_for_each(entries.size(), [&](std::size_t i) -> Status { return scan_entry(entries[i]); });
  if (!walked) return pass_on(walked, context);
  return walked;
}

// Adds the row of `uid` when its check fitted (`fit` holds the scope).
[[nodiscard]] inline Status add_fit(const Uid& uid, Result<std::optional<std::shared_ptr<Match>>> fit, MatchRows& out,
                                    MatchIdCounter& ids, const char* context) {
  if (!fit) return pass_on(fit, context);
  if (*fit) out.insert(ids.next(), MatchRow{uid, std::move(**fit)});
  return {};
}

// What Graph::check_type_matches would give, worked out without building a
// scope: captures are kept in a short local list instead of child scopes.
// Error stands for every case in which the full check fails.
enum class DryOutcome : std::uint8_t { NoFit, Fit, Error };

struct DryCapture {
  const std::string* name;
  Uid uid;
};
using DryCaptures = absl::InlinedVector<DryCapture, 4>;

// What stands for "the id is not known" where a type's id in the store's
// UidTable may be given; the table never hands it out.
inline constexpr std::uint32_t kUnknownId = UINT32_MAX;

// With `pin`, the type entries are read through it instead of each under
// its shard lock, and by id where the id is known: `id` (uid's, or
// kUnknownId) and the ids an arrow's entry keeps for its sides. Such
// lookups compare ids, not Uids, and leave the thread's recent ids alone.
DryOutcome check_type_dry(const Graph& graph, const Uid& uid, const TypePattern& pattern,
                          const std::shared_ptr<Match>& scope, DryCaptures& captures, const TypeIndexPin* pin = nullptr,
                          std::uint32_t id = kUnknownId);

// What Graph::match_type_schema_among followed by binding `variable` (when
// given) to each fitting node would give, with one new scope per fitting
// candidate that holds the captures and the variable together, and no
// intermediate rows. Only for patterns whose check cannot fail
// (Graph::type_check_may_fail) and whose captures do not bind `variable`.
// `bind_apart(uid, scope)` adds the row the usual way, from the scope of a
// full check, when the bindings cannot go into one scope.
// `walk(step)` calls step(uid) for every candidate, in the candidates'
// order, and gives the earliest failure (as the parallel walks do); a walk
// that tells where each of its parts ends and holds the candidates' ids may
// instead call step.part()(uid, id) for the candidates of a part and
// finish() after them.
// The dry checks read the type index through `pin`, held by the caller.
class CandidateStep {
 public:
  // What the checks share (type_schema.cpp).
  struct Context;

  explicit CandidateStep(const Context& context) noexcept : context_(&context) {}

  // Checks `uid` now.
  [[nodiscard]] Status operator()(const Uid& uid) const;

  // The checks of one part of a walk, for an arrow pattern a block at a
  // time: the candidates are held back, and a block's checks start once
  // the type entries of all of them, and then of the sides of the arrows
  // among them, were asked for, so that the cache misses of those lookups
  // (the entry's group, its slot, a side's Uid, the side's group and slot:
  // each waits for the one before) overlap instead of coming one after
  // another. The candidates are checked in their order all the same: a
  // failure is the first in order, and the rows are made in order.
  class Part {
   public:
    explicit Part(const Context& context) noexcept;

    // Checks `uid`, whose id in the store's UidTable is `id`, or holds it
    // back (checking the block it fills). `uid` is the table's copy, which
    // stays put: only its address is held.
    [[nodiscard]] Status operator()(const Uid& uid, std::uint32_t id);
    // Checks the candidates held back.
    [[nodiscard]] Status finish();

   private:
    // A candidate held back and its id, with its arrow's sides as ids of
    // the store's UidTable once its entry was read (kNoSides: no entry,
    // which the check reports).
    struct Held {
      const Uid* uid;
      std::uint32_t id;
      std::uint32_t left;
      std::uint32_t right;
    };
    static constexpr std::uint32_t kNoSides = UINT32_MAX;
    // Candidates per block: enough misses to overlap, few enough that
    // what the first ones asked for is still cached when they are checked.
    static constexpr std::size_t kBlock = 128;

    const Context* context_;
    // The ids of the rows this part makes, and their scopes' parent.
    RowIds row_ids_;
    PartParent parent_;
    std::size_t held_count_ = 0;
    std::array<Held, kBlock> held_;
  };
  Part part() const noexcept { return Part(*context_); }

 private:
  const Context* context_;
};
[[nodiscard]] Status fit_types_among(const Graph& graph, const TypePattern& pattern, const MatchRow& row,
                                     absl::FunctionRef<Status(CandidateStep)> walk, const std::string* variable,
                                     MatchRows& out, MatchIdCounter& ids,
                                     absl::FunctionRef<Status(const Uid&, std::shared_ptr<Match>)> bind_apart,
                                     const TypeIndexPin& pin);

// True when a capture of `pattern` is named `name`.
bool captures_name(const TypePattern& pattern, std::string_view name);

// The one type `pattern` fits under `scope` when it has no wildcard and no
// capture and each of its names is unbound or bound to a type; nullopt for
// any other pattern.
std::optional<Uid> named_type(const TypePattern& pattern, const std::shared_ptr<Match>& scope);

}  // namespace quorvex::schema_scan
