// Node matching: which stored nodes fit a node pattern from each row, and the
// test of one given node against a pattern.
//
// Three search roads for a row whose variable is unbound: through the type
// index (type schema), through the term index (term schema only), or over
// every node (or the view's filter). A bound variable names the one node to
// test, taken as it is: neither the node index nor the filter is consulted.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quorvex/graph/graph.hpp"
#include "quorvex/graph/matches/schema_scan.hpp"
#include "quorvex/platform/parallel.hpp"

namespace quorvex {
namespace {

constexpr const char* kBoundKind = R"(graph - match node pattern [src\graph\matches\node:34])";
constexpr const char* kBoundType = R"(graph - match node pattern [src\graph\matches\node:49])";
constexpr const char* kBoundTerm = R"(graph - match node pattern [src\graph\matches\node:64])";
constexpr const char* kBoundProperties = R"(graph - match node pattern [src\graph\matches\node:78])";
constexpr const char* kTypeScan = R"(graph - match node pattern [src\graph\matches\node:102])";
constexpr const char* kTypeRoadWithTermProperties = R"(graph - match node pattern [src\graph\matches\node:131])";
constexpr const char* kTypeRoadWithTermBinding = R"(graph - match node pattern [src\graph\matches\node:142])";
constexpr const char* kTypeRoadTerm = R"(graph - match node pattern [src\graph\matches\node:160])";
constexpr const char* kTypeRoadProperties = R"(graph - match node pattern [src\graph\matches\node:171])";
constexpr const char* kTypeRoadBinding = R"(graph - match node pattern [src\graph\matches\node:182])";
constexpr const char* kTermScan = R"(graph - match node pattern [src\graph\matches\node:200])";
constexpr const char* kTermRoadProperties = R"(graph - match node pattern [src\graph\matches\node:221])";
constexpr const char* kTermRoadBinding = R"(graph - match node pattern [src\graph\matches\node:232])";
constexpr const char* kAnyRoadProperties = R"(graph - match node pattern [src\graph\matches\node:266])";
constexpr const char* kAnyRoadBinding = R"(graph - match node pattern [src\graph\matches\node:279])";
constexpr const char* kCheckType = R"(check node matches [src\graph\matches\node:316])";
constexpr const char* kCheckTerm = R"(check node matches [src\graph\matches\node:327])";
constexpr const char* kCheckProperties = R"(check node matches [src\graph\matches\node:336])";

constexpr const char* kBoundKindContext = "match node pattern";

// How many nodes ahead the walk over every node fetches a node's digest
// cell and, for the few whose digest lets them through, its map's header.
constexpr std::size_t kFetchDigest = 32;
constexpr std::size_t kFetchMap = 8;

// How many nodes ahead the type road's walk fetches each node's Uid: a step
// of the walk only copies it into its block.
constexpr std::size_t kAheadUids = 32;

// Calls fn(uid, properties) for every node of `nodes` whose properties
// include `entries` (not empty; `digest` is their digest_of). The nodes'
// digest cells turn down most maps, which are then never read: a cell is
// asked for some nodes ahead, and the map of a node whose cell lets it
// through (a separate allocation, a miss of its own) nearer, so that the
// misses of many nodes overlap instead of costing a round trip to memory
// each. The node's Uid, another miss, is read only for the nodes whose
// properties fit.
template <typename F>
Status walk_fitting(const InternedMap<UidKey, PropertyMap>& nodes, const NodeDigests& digests,
                    const PropertyMap::Entries& entries, PropertyMap::Digest digest, F&& fn) {
  return nodes.parallel_walk_ahead<kFetchDigest, kFetchMap>(
      [&](std::uint32_t id, const PropertyMap&) { digests.prefetch(id); },
      [&](std::uint32_t id, const PropertyMap& properties) {
        if (!digests.may_include(id, digest)) return false;
        properties.prefetch();
        return true;
      },
      // The map's own digest first: an open cell lets every node through.
      [&](const PropertyMap& properties) { return properties.includes(entries, digest); }, fn);
}

// Binds the pattern's variable (if any) to node `uid` in `current`, a scope
// of this row alone, and adds the row standing at the node, under an id
// from `ids` (a MatchIdCounter or RowIds).
template <typename Ids>
Status add_node_row(const NodePattern& pattern, const Uid& uid, std::shared_ptr<Match> current,
                    const char* binding_text, MatchRows& result, Ids& ids) {
  if (pattern.variable) {
    Status bound = current->insert(*pattern.variable, MatchElement::node(uid));
    if (!bound) return pass_on(bound, binding_text);
  }
  result.insert(ids.next(), MatchRow{uid, std::move(current)});
  return {};
}

// The rows that one part of the walk over every node adds from one row.
struct AnyRoadPart {
  const NodePattern& pattern;
  PartParent parent;
  MatchRows& result;
  RowIds ids;

  Status operator()(const Uid& uid, const PropertyMap&) {
    return add_node_row(pattern, uid, Match::make(parent.get()), kAnyRoadBinding, result, ids);
  }
  Status operator()(std::uint32_t, const Uid& uid, const PropertyMap& properties) { return (*this)(uid, properties); }
  Status finish() { return {}; }
};

// The checks of the nodes of one part of a walk over the node index.
struct NodePart {
  schema_scan::CandidateStep::Part part;
  Status operator()(std::uint32_t id, const Uid& uid, const PropertyMap&) { return part(uid, id); }
  Status finish() { return part.finish(); }
};

}  // namespace

// With a filter only the filter decides; without one the node must be stored.
bool Graph::is_candidate(const Uid& uid, const NodeFilter& filter) const {
  if (filter) return filter->contains(uid);
  return node_index.contains(uid);
}

Result<std::shared_ptr<MatchRows>> Graph::match_node_pattern(const NodePattern& pattern, const MatchRows& rows,
                                                             const NodeFilter& filter) const {
  auto result = std::make_shared<MatchRows>();
  MatchIdCounter ids;
  Status status = rows.parallel_walk(
      [&](std::uint64_t, const MatchRow& row) { return match_node_row(pattern, row, filter, *result, ids); });
  if (!status) return pass_on(status);
  return result;
}

Status Graph::match_node_row(const NodePattern& pattern, const MatchRow& row, const NodeFilter& filter,
                             MatchRows& result, MatchIdCounter& ids) const {
  const std::shared_ptr<Match>& scope = row.match;

  if (pattern.variable) {
    if (const std::optional<MatchElement> element = scope->get(*pattern.variable)) {
      Result<Uid> bound = element->as_node(*pattern.variable, kBoundKindContext);
      if (!bound) return pass_on(bound, kBoundKind);
      const Uid uid = *bound;
      // The row's own scope: this road binds nothing of its own.
      std::shared_ptr<Match> current = scope;
      if (pattern.type_schema) {
        auto fit = check_type_matches(uid, pattern.type_schema->compiled, current);
        if (!fit) return pass_on(fit, kBoundType);
        if (!*fit) return {};
        current = std::move(**fit);
      }
      if (pattern.term_schema) {
        // A bound node without a term is an error here, not a mismatch.
        auto fit = check_term_matches(uid, pattern.term_schema->compiled, current);
        if (!fit) return pass_on(fit, kBoundTerm);
        if (!*fit) return {};
        current = std::move(**fit);
      }
      if (pattern.properties) {
        auto fits = check_node_matches_properties(uid, *pattern.properties);
        if (!fits) return pass_on(fits, kBoundProperties);
        if (!*fits) return {};
      }
      result.insert(ids.next(), MatchRow{uid, std::move(current)});
      return {};
    }
  }

  // The scans only need the row's scope; the one-row map carries it.
  MatchRows one_row(1);
  one_row.insert(ids.next(), MatchRow{row.prev_uid, scope});

  if (pattern.type_schema) {
    // Most types are no node's (arrows of edges, sides of arrows): their
    // entries are not made into rows that the membership test would drop,
    // nor are nodes whose properties do not fit (without a term schema the
    // properties are the next test; an error of theirs is left to it).
    const PropertyMap::Entries wanted_entries =
        pattern.properties ? pattern.properties->entries() : PropertyMap::Entries{};
    const PropertyMap::Digest wanted_digest = PropertyMap::digest_of(wanted_entries);
    const bool test_properties = !pattern.term_schema && pattern.properties;
    const auto fits_properties = [&](const Uid& uid) {
      const auto node = node_index.find(uid);
      return !node || node->includes(wanted_entries, wanted_digest);
    };
    const auto wanted = [&](const Uid& uid) {
      return is_candidate(uid, filter) && (!test_properties || fits_properties(uid));
    };
    // When no entry's check can fail, only the candidates need checking, and
    // they are far fewer than the types: the scan walks them instead.
    const TypePattern& type_pattern = pattern.type_schema->compiled;
    const bool may_fail = type_check_may_fail(type_pattern, scope);
    if (!may_fail && !pattern.term_schema && !(pattern.properties && filter) &&
        !(pattern.variable && schema_scan::captures_name(type_pattern, *pattern.variable))) {
      // Nothing to test after the type (properties, which cannot fail, are
      // tested before it): each fitting node's row is made at once, with its
      // captures and its variable in one scope. Each node's
      // type is looked up: the type index stays read-locked for the walk
      // instead of for every lookup, whose lock lines every thread shares.
      const TypeIndexPin pin(type_index);
      const std::optional<Uid> named = schema_scan::named_type(type_pattern, scope);
      Status fitted = schema_scan::fit_types_among(
          *this, type_pattern, MatchRow{row.prev_uid, scope},
          [&](schema_scan::CandidateStep step) -> Status {
            // A pattern that names one type (a bare name, an arrow of names)
            // has at most one candidate: the node of that type, if any, whose
            // properties fit. Looked up, not walked for.
            if (named) {
              if (!is_candidate(*named, filter)) return {};
              const auto node = node_index.find(*named);
              if (node && !node->includes(wanted_entries, wanted_digest)) return {};
              return step(*named);
            }
            if (filter) return filter->parallel_walk(step);
            // Properties first, as on the road over every node: most nodes
            // fail them, and their types are then never read.
            if (!wanted_entries.empty()) {
              return walk_fitting(node_index, node_digests_, wanted_entries, wanted_digest,
                                  [&](const Uid& uid, const PropertyMap&) { return step(uid); });
            }
            // Walked in place, as on the road over every node, each shard's
            // nodes checked a block at a time (their type entries asked for
            // by the block, see CandidateStep::Part).
            return node_index.parallel_walk_keys_held<kAheadUids>([&] { return NodePart{step.part()}; });
          },
          pattern.variable ? &*pattern.variable : nullptr, result, ids,
          [&](const Uid& uid, std::shared_ptr<Match> fit) {
            return add_node_row(pattern, uid, Match::make(std::move(fit)), kTypeRoadBinding, result, ids);
          },
          pin);
      if (!fitted) return pass_on(fitted, kTypeScan);
      return {};
    }
    auto candidates = may_fail
                          ? match_type_schema(*pattern.type_schema, one_row, wanted)
                          : match_type_schema_among(*pattern.type_schema, MatchRow{row.prev_uid, scope},
                                                    filter ? filter->keys() : node_index.keys(),
                                                    test_properties ? EntryFilter(fits_properties) : EntryFilter());
    if (!candidates) return pass_on(candidates, kTypeScan);
    return (*candidates)->parallel_walk([&](std::uint64_t, const MatchRow& candidate) {
      return match_node_type_candidate(pattern, candidate, filter, result, ids);
    });
  }
  if (pattern.term_schema) {
    auto candidates = match_term_schema(*pattern.term_schema, one_row);
    if (!candidates) return pass_on(candidates, kTermScan);
    return (*candidates)->parallel_walk([&](std::uint64_t, const MatchRow& candidate) {
      return match_node_term_candidate(pattern, candidate, filter, result, ids);
    });
  }
  // A filter's members are walked on many threads: each row draws its id alone.
  const auto any_candidate = [&](const Uid& uid) {
    RowIds row_id(ids, 1);
    return match_node_any_candidate(pattern, uid, scope, result, row_id);
  };
  if (filter) return filter->parallel_walk(any_candidate);
  // Every stored node, walked in place: nothing writes to the store while a
  // match runs, so the walk sees what a snapshot would, and each node's
  // properties are compared under the shard lock the walk holds.
  // The pattern's entries are read once, not under its lock by every node.
  const PropertyMap::Entries entries = pattern.properties ? pattern.properties->entries() : PropertyMap::Entries{};
  const auto part = [&] { return AnyRoadPart{pattern, PartParent(scope), result, RowIds(ids)}; };
  if (entries.empty()) return node_index.parallel_walk_keys_held<kAheadUids>(part);
  return walk_fitting(node_index, node_digests_, entries, PropertyMap::digest_of(entries), part);
}

Status Graph::match_node_type_candidate(const NodePattern& pattern, const MatchRow& candidate, const NodeFilter& filter,
                                        MatchRows& result, MatchIdCounter& ids) const {
  const Uid& uid = candidate.prev_uid;
  // Types that no node carries (arrow types of edges, sides of arrows) fall
  // out here.
  if (!is_candidate(uid, filter)) return {};
  // Without a term schema nothing is bound before the variable, so the
  // candidate's scope is made only once the properties fit.
  std::shared_ptr<Match> current = pattern.term_schema ? Match::make(candidate.match) : candidate.match;

  const char* properties_text = kTypeRoadProperties;
  const char* binding_text = kTypeRoadBinding;
  if (pattern.term_schema) {
    properties_text = kTypeRoadWithTermProperties;
    binding_text = kTypeRoadWithTermBinding;
    auto fit = check_term_matches(uid, pattern.term_schema->compiled, current);
    if (!fit) {
      // A node without a term just does not fit on this road. Only the
      // node's own term counts as that: a missing sub-term is a broken index.
      const auto* missing = fit.error().current_error().get_if<errors::TermNotFound>();
      if (missing != nullptr && missing->uid == uid) return {};
      return pass_on(fit, kTypeRoadTerm);
    }
    if (!*fit) return {};
    current = std::move(**fit);
  }
  if (pattern.properties) {
    auto fits = check_node_matches_properties(uid, *pattern.properties);
    if (!fits) return pass_on(fits, properties_text);
    if (!*fits) return {};
  }
  if (!pattern.term_schema) current = Match::make(std::move(current));
  return add_node_row(pattern, uid, std::move(current), binding_text, result, ids);
}

Status Graph::match_node_term_candidate(const NodePattern& pattern, const MatchRow& candidate, const NodeFilter& filter,
                                        MatchRows& result, MatchIdCounter& ids) const {
  const Uid& uid = candidate.prev_uid;
  if (!is_candidate(uid, filter)) return {};
  if (pattern.properties) {
    auto fits = check_node_matches_properties(uid, *pattern.properties);
    if (!fits) return pass_on(fits, kTermRoadProperties);
    if (!*fits) return {};
  }
  // The scan's scope is shared by every candidate of the row when the term
  // schema bound nothing new, so the binding goes into a scope of its own.
  std::shared_ptr<Match> current = Match::make(candidate.match);
  return add_node_row(pattern, uid, std::move(current), kTermRoadBinding, result, ids);
}

Status Graph::match_node_any_candidate(const NodePattern& pattern, const Uid& uid, const std::shared_ptr<Match>& scope,
                                       MatchRows& result, RowIds& ids) const {
  // Every member of the candidate set is a candidate: a filter member that is
  // no node becomes a row unless a property test asks for the node.
  if (pattern.properties) {
    auto fits = check_node_matches_properties(uid, *pattern.properties);
    if (!fits) return pass_on(fits, kAnyRoadProperties);
    if (!*fits) return {};
  }
  std::shared_ptr<Match> current = Match::make(scope);
  return add_node_row(pattern, uid, std::move(current), kAnyRoadBinding, result, ids);
}

Result<std::optional<std::shared_ptr<Match>>> Graph::check_node_matches(const Uid& uid, const NodePattern& pattern,
                                                                        std::shared_ptr<Match> scope) const {
  std::shared_ptr<Match> current = Match::make(std::move(scope));
  if (pattern.type_schema) {
    auto fit = check_type_matches(uid, pattern.type_schema->compiled, current);
    if (!fit) return pass_on(fit, kCheckType);
    if (!*fit) return std::nullopt;
    current = std::move(**fit);
  }
  if (pattern.term_schema) {
    auto fit = check_term_matches(uid, pattern.term_schema->compiled, current);
    if (!fit) return pass_on(fit, kCheckTerm);
    if (!*fit) return std::nullopt;
    current = std::move(**fit);
  }
  if (pattern.properties) {
    auto fits = check_node_matches_properties(uid, *pattern.properties);
    if (!fits) return pass_on(fits, kCheckProperties);
    if (!*fits) return std::nullopt;
  }
  return current;
}

}  // namespace quorvex
