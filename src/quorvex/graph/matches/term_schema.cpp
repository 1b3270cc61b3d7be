// Matching stored terms against term patterns, and the scan of the term
// index that turns every fitting term into a new row.
//
// As with types: one index entry per pattern level, copied out and released
// before the walk recurses or binds; the given scope is never written.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvex/graph/graph.hpp"
#include "quorvex/graph/matches/schema_scan.hpp"
#include "quorvex/platform/parallel.hpp"

namespace quorvex {
namespace {

constexpr const char* kCheckContext = "check term matches";
constexpr const char* kBoundName = "graph - check term matches [src\\graph\\matches\\term_schema:73]";
constexpr const char* kVariableBind = "graph - match term pattern [src\\graph\\matches\\term_schema:84]";
constexpr const char* kApplicationFunction = "graph - match term pattern [src\\graph\\matches\\term_schema:93]";
constexpr const char* kApplicationArgument = "graph - match term pattern [src\\graph\\matches\\term_schema:96]";
constexpr const char* kConstantNotFound = "check term matches [src\\graph\\matches\\term_schema:109]";
constexpr const char* kConstantSchema = "check term matches [src\\graph\\matches\\term_schema:127]";
constexpr const char* kConstantArgument = "check term matches [src\\graph\\matches\\term_schema:142]";

constexpr const char* kScanEntry = "graph - match term pattern [src\\graph\\matches\\term_schema:49]";
constexpr const char* kScanRows = "graph - match term pattern [src\\graph\\matches\\term_schema:56]";
constexpr const char* kScanSchema = "graph - match term schema [src\\graph\\matches\\term_schema:23]";

using Outcome = Result<std::optional<std::shared_ptr<Match>>>;

// What a check needs of a stored term, read under the shard lock.
struct StoredTerm {
  bool is_application = false;
  bool name_matches = false;  // a basic term named as the pattern's constant
  Uid function{};
  Uid argument{};
};

}  // namespace

Outcome Graph::check_term_matches(const Uid& uid, const TermPattern& pattern,
                                  const std::shared_ptr<Match>& scope) const {
  StoredTerm stored;
  {
    auto entry = term_index.find(uid);
    if (!entry) return fail(errors::TermNotFound{uid, kCheckContext});
    if (const auto application = entry->as_application(uids_)) {
      stored.is_application = true;
      stored.function = application->function;
      stored.argument = application->argument;
    } else if (const auto* constant = pattern.as_constant()) {
      stored.name_matches = *entry->basic_name(uids_) == constant->name;
    }
  }

  if (pattern.is_wildcard()) return scope;

  if (const auto* variable = pattern.as_variable()) {
    std::optional<MatchElement> bound = scope ? scope->get(variable->name) : std::nullopt;
    if (!bound) {
      std::shared_ptr<Match> child = Match::make(scope);
      Status inserted = child->insert(variable->name, MatchElement::term(uid));
      if (!inserted) return pass_on(inserted, kVariableBind);
      return child;
    }
    Result<Uid> bound_uid = bound->as_term(variable->name, kCheckContext);
    if (!bound_uid) return pass_on(bound_uid, kBoundName);
    if (*bound_uid == uid) return scope;
    return std::nullopt;
  }

  if (const auto* application = pattern.as_application()) {
    if (!stored.is_application) return std::nullopt;
    Outcome function = check_term_matches(stored.function, *application->function, scope);
    if (!function) return pass_on(function, kApplicationFunction);
    if (!*function) return std::nullopt;
    Outcome argument = check_term_matches(stored.argument, *application->argument, **function);
    if (!argument) return pass_on(argument, kApplicationArgument);
    return argument;
  }

  // A constant pattern @K(T1, ..., Tm). The constant is looked up before the
  // stored term's kind matters, so an unknown K fails for every term.
  const TermPattern::Constant& pattern_constant = *pattern.as_constant();
  std::optional<Constant> constant = constants.get(pattern_constant.name);
  if (!constant) return fail(errors::ConstantNotFound{pattern_constant.name, kConstantNotFound});
  if (!stored.name_matches) return std::nullopt;

  // The constant's schema is matched on its own: its names never see the
  // row's bindings, and its captures bind only in this scratch chain.
  Outcome own = check_type_matches(uid, constant->type_schema.compiled, Match::make());
  if (!own) return pass_on(own, kConstantSchema);
  if (!*own) return std::nullopt;
  const std::shared_ptr<Match> parameters = std::move(**own);

  // The type arguments are matched against what the parameters captured,
  // under the row's scope; surplus arguments or parameters are ignored.
  std::shared_ptr<Match> result = Match::make(scope);
  const std::size_t count = std::min(constant->type_parameters.size(), pattern_constant.type_arguments.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& parameter = constant->type_parameters[i];
    std::optional<MatchElement> captured = parameters->get(parameter);
    if (!captured) continue;
    Result<Uid> captured_uid = captured->as_type(parameter, kCheckContext);
    if (!captured_uid) return pass_on(captured_uid, kConstantArgument);
    Outcome argument = check_type_matches(*captured_uid, pattern_constant.type_arguments[i].compiled, result);
    if (!argument) return pass_on(argument, kConstantArgument);
    if (!*argument) return std::nullopt;
    result = std::move(**argument);
  }
  return result;
}

Result<std::shared_ptr<MatchRows>> Graph::match_term_schema(const TermSchema& schema, const MatchRows& rows) const {
  return schema_scan::rows(
      rows, [&] { return term_index.keys(); },
      [&](const MatchRow& row, const std::vector<Uid>& entries, MatchRows& out, MatchIdCounter& ids) {
        return match_term_schema_row(schema.compiled, row, entries, out, ids);
      },
      kScanSchema);
}

Status Graph::match_term_schema_row(const TermPattern& pattern, const MatchRow& row, const std::vector<Uid>& entries,
                                    MatchRows& out, MatchIdCounter& ids) const {
  return schema_scan::entries(
      entries, [&](const Uid& uid) { return match_term_schema_entry(uid, pattern, row, out, ids); }, kScanRows);
}

Status Graph::match_term_schema_entry(const Uid& uid, const TermPattern& pattern, const MatchRow& row, MatchRows& out,
                                      MatchIdCounter& ids) const {
  return schema_scan::add_fit(uid, check_term_matches(uid, pattern, row.match), out, ids, kScanEntry);
}

}  // namespace quorvex
