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

#include "quorvex/graph/graph.hpp"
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

// What a check needs of a stored type, read under the shard lock.
struct StoredType {
  bool is_arrow = false;
  bool name_matches = false;  // a variable whose name equals the pattern's
  Uid left{};
  Uid right{};
};

}  // namespace

Outcome Graph::check_type_matches(const Uid& uid, const TypePattern& pattern,
                                  const std::shared_ptr<Match>& scope) const {
  StoredType stored;
  {
    auto entry = type_index.find(uid);
    if (!entry) return fail(errors::TypeNotFound{uid, kCheckContext});
    if (const auto* arrow = entry->as_arrow()) {
      stored.is_arrow = true;
      stored.left = arrow->left;
      stored.right = arrow->right;
    } else if (const auto* variable = pattern.as_variable()) {
      stored.name_matches = entry->as_variable()->name == variable->name;
    }
  }

  if (pattern.is_wildcard()) return scope;

  if (const auto* variable = pattern.as_variable()) {
    std::optional<MatchElement> bound = scope ? scope->get(variable->name) : std::nullopt;
    if (!bound) {
      // A bare name means the type variable of exactly that name.
      if (stored.name_matches) return scope;
      return std::nullopt;
    }
    Result<Uid> bound_uid = bound->as_type(variable->name, kCheckContext);
    if (!bound_uid) return std::unexpected(std::move(bound_uid.error()).attach(kBoundName));
    if (*bound_uid == uid) return scope;
    return std::nullopt;
  }

  if (const auto* arrow = pattern.as_arrow()) {
    if (!stored.is_arrow) return std::nullopt;
    Outcome left = check_type_matches(stored.left, *arrow->left, scope);
    if (!left) return std::unexpected(std::move(left.error()).attach(kArrowLeft));
    if (!*left) return std::nullopt;
    // Captures of the left side are visible on the right: (T: *) -> T.
    Outcome right = check_type_matches(stored.right, *arrow->right, **left);
    if (!right) return std::unexpected(std::move(right.error()).attach(kArrowRight));
    return right;
  }

  const TypePattern::Capture& capture = *pattern.as_capture();
  Outcome inner = check_type_matches(uid, *capture.pattern, scope);
  if (!inner) return std::unexpected(std::move(inner.error()).attach(kCaptureInner));
  if (!*inner) return std::nullopt;
  std::shared_ptr<Match> child = Match::make(std::move(**inner));
  Status bound = child->insert(capture.name, MatchElement::type(uid));
  if (!bound) return std::unexpected(std::move(bound.error()).attach(kCaptureBind));
  return child;
}

Result<std::shared_ptr<MatchRows>> Graph::match_type_schema(const TypeSchema& schema, const MatchRows& rows) const {
  auto out = std::make_shared<MatchRows>();
  // Snapshots: no lock of the rows or of the index is held while checking,
  // and a check may look up any shard of the index.
  const std::vector<MatchRow> input = rows.parallel_collect([](const std::uint64_t&, const MatchRow& row) {
    return row;
  });
  if (input.empty()) return out;
  const std::vector<Uid> entries = type_index.keys();
  MatchIdCounter ids;
  Status scanned = parallel_for_each(input.size(), [&](std::size_t i) {
    return match_type_schema_row(schema.compiled, input[i], entries, *out, ids);
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()).attach(kScanSchema));
  return out;
}

Status Graph::match_type_schema_row(const TypePattern& pattern, const MatchRow& row, const std::vector<Uid>& entries,
                                    MatchRows& out, MatchIdCounter& ids) const {
  Status walked = parallel_for_each(entries.size(), [&](std::size_t i) {
    return match_type_schema_entry(entries[i], pattern, row, out, ids);
  });
  if (!walked) return std::unexpected(std::move(walked.error()).attach(kScanRows));
  return walked;
}

Status Graph::match_type_schema_entry(const Uid& uid, const TypePattern& pattern, const MatchRow& row,
                                      MatchRows& out, MatchIdCounter& ids) const {
  Outcome fit = check_type_matches(uid, pattern, row.match);
  if (!fit) return std::unexpected(std::move(fit.error()).attach(kScanEntry));
  if (*fit) out.insert(ids.next(), MatchRow{uid, std::move(**fit)});
  return {};
}

}  // namespace quorvex
