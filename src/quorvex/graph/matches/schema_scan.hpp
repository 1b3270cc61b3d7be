#pragma once
// The scan shared by the type- and term-schema matchers: every row against
// every entry of one index, the rows and, inside each row, the entries on
// the pool. Each level attaches its own context text to a failure.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quorvex/errors.hpp"
#include "quorvex/matches.hpp"
#include "quorvex/platform/parallel.hpp"
#include "quorvex/utils/uid.hpp"

namespace quorvex::schema_scan {

// scan_row(row, entries, out, ids) -> Status for every row of `rows`, with
// `entries` the index's keys from keys(); the rows it adds form the result.
template <typename Keys, typename ScanRow>
Result<std::shared_ptr<MatchRows>> rows(const MatchRows& rows, Keys&& keys, ScanRow&& scan_row, const char* context) {
  auto out = std::make_shared<MatchRows>();
  // Snapshots: no lock of the rows or of the index is held while checking,
  // and a check may look up any shard of the index.
  const std::vector<MatchRow> input = rows.parallel_collect([](const std::uint64_t&, const MatchRow& row) {
    return row;
  });
  if (input.empty()) return out;
  const std::vector<Uid> entries = keys();
  MatchIdCounter ids;
  Status scanned = parallel_for_each(input.size(), [&](std::size_t i) {
    return scan_row(input[i], entries, *out, ids);
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()).attach(context));
  return out;
}

// scan_entry(uid) -> Status for every entry.
template <typename ScanEntry>
Status entries(const std::vector<Uid>& entries, ScanEntry&& scan_entry, const char* context) {
  Status walked = parallel_for_each(entries.size(), [&](std::size_t i) -> Status { return scan_entry(entries[i]); });
  if (!walked) return std::unexpected(std::move(walked.error()).attach(context));
  return walked;
}

// Adds the row of `uid` when its check fitted (`fit` holds the scope).
inline Status add_fit(const Uid& uid, Result<std::optional<std::shared_ptr<Match>>> fit, MatchRows& out,
                      MatchIdCounter& ids, const char* context) {
  if (!fit) return std::unexpected(std::move(fit.error()).attach(context));
  if (*fit) out.insert(ids.next(), MatchRow{uid, std::move(**fit)});
  return {};
}

}  // namespace quorvex::schema_scan
