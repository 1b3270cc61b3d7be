// Schema instantiation (type and term schemas to concrete types and terms
// under a row's bindings) and term inference from the store's constants.
//
// The walks recurse over compiled patterns only, whose depth the parsers
// bound by kMaxNestingDepth; stored types and terms are rebuilt by the
// lookups, which do not recurse with the depth of what they rebuild.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvex/graph/graph.hpp"
#include "quorvex/graph/matches/schema_scan.hpp"
#include "quorvex/platform/parallel.hpp"
#include "quorvex/utils/limits.hpp"

namespace quorvex {
namespace {

constexpr const char* kTypeSchemaToType = "graph - type schema to type [src\\graph\\base:468]";
constexpr const char* kTermSchemaToTerm = "graph - term schema to term [src\\graph\\base:590]";

constexpr const char* kTypeArrowLeft = "graph - pattern to type recursive [src\\graph\\base:485]";
constexpr const char* kTypeArrowRight = "graph - pattern to type recursive [src\\graph\\base:488]";
constexpr const char* kTypeVariableGet = "graph - pattern to type recursive [src\\graph\\base:499]";
constexpr const char* kTypeVariableNew = "graph - pattern to type recursive [src\\graph\\base:505]";
constexpr const char* kTypeCaptureGet = "graph - pattern to type recursive [src\\graph\\base:513]";
constexpr const char* kTypeCaptureNew = "graph - pattern to type recursive [src\\graph\\base:519]";
constexpr const char* kTypeGetterContext = "pattern to type recursive";

constexpr const char* kTermApplicationFunction = "graph - pattern to term recursive [src\\graph\\base:607]";
constexpr const char* kTermApplicationArgument = "graph - pattern to term recursive [src\\graph\\base:610]";
constexpr const char* kTermVariableGet = "graph - pattern to term recursive [src\\graph\\base:621]";
constexpr const char* kTermConstant = "pattern to term recursive [src\\graph\\base:646]";
constexpr const char* kTermVariableContext = "pattern to term recursive";

constexpr const char* kConstantNotFound = "pattern to term recursive [src\\graph\\base:638]";
constexpr const char* kArgumentCount = "get constant type [src\\graph\\base:699]";
constexpr const char* kArgumentConversion = "get constant type [src\\graph\\base:711]";
constexpr const char* kParameterBinding = "get constant type [src\\graph\\base:716]";
constexpr const char* kConstantSchema = "get constant type [src\\graph\\base:720]";

constexpr const char* kInferCheck = "graph - infer term [src\\graph\\base:956]";
constexpr const char* kInferType = "graph - infer term [src\\graph\\base:961]";
constexpr const char* kInferTerm = "graph - infer term [src\\graph\\base:964]";

std::optional<MatchElement> binding_of(const std::shared_ptr<Match>& match, std::string_view name) {
  if (!match) return std::nullopt;
  return match->get(name);
}

// Puts the schema's own text on top of an InvalidPattern raised below, so the
// error names what the caller gave; the reason and the context texts stay.
void rename_invalid_pattern(ErrorReport& report, const std::string& schema_text) {
  if (const auto* invalid = report.current_error().get_if<errors::InvalidPattern>()) {
    std::string reason = invalid->reason;
    report.change_error(errors::InvalidPattern{schema_text, std::move(reason)});
  }
}

// What the shape of `type` alone tells of a check of it against `pattern`
// without scopes: NoFit when the shapes differ, Fit when the pattern holds
// only wildcards, arrows and captures of distinct names (none then depends
// on a binding or on an entry's name), none when only the index can tell.
// Reads no entry: the caller's type box is the stored type.
struct ShapeNames {
  std::array<const std::string*, 8> names{};
  std::size_t count = 0;
};
std::optional<bool> fits_by_shape(const TypePattern& pattern, const Type& type, ShapeNames& seen, std::size_t depth) {
  // Patterns are bounded by the parsers' nesting limit, types by nothing:
  // the walk follows the pattern only, but stays bounded all the same.
  if (depth > kMaxNestingDepth) return std::nullopt;
  if (pattern.is_wildcard()) return true;
  if (const auto* capture = pattern.as_capture()) {
    const std::optional<bool> inner = fits_by_shape(*capture->pattern, type, seen, depth + 1);
    if (inner != true) return inner;
    if (seen.count == seen.names.size()) return std::nullopt;
    for (std::size_t i = 0; i < seen.count; ++i) {
      if (*seen.names[i] == capture->name) return std::nullopt;
    }
    seen.names[seen.count++] = &capture->name;
    return true;
  }
  if (const auto* arrow = pattern.as_arrow()) {
    const Arrow* sides = type.as_arrow();
    if (sides == nullptr) return false;
    const std::optional<bool> left = fits_by_shape(*arrow->left, *sides->left, seen, depth + 1);
    if (left != true) return left;
    return fits_by_shape(*arrow->right, *sides->right, seen, depth + 1);
  }
  return std::nullopt;
}

}  // namespace

Result<TypePtr> Graph::type_schema_to_type(const TypeSchema& schema, const std::shared_ptr<Match>& match) const {
  Result<TypePtr> type = pattern_to_type_recursive(schema.compiled, match);
  if (!type) {
    rename_invalid_pattern(type.error(), schema.pattern);
    type.error().attach(kTypeSchemaToType);
  }
  return type;
}

Result<Term> Graph::term_schema_to_term(const TermSchema& schema, const std::shared_ptr<Match>& match) {
  Result<Term> term = pattern_to_term_recursive(schema.compiled, match);
  if (!term) {
    rename_invalid_pattern(term.error(), schema.pattern);
    term.error().attach(kTermSchemaToTerm);
  }
  return term;
}

Result<TypePtr> Graph::pattern_to_type_recursive(const TypePattern& pattern,
                                                 const std::shared_ptr<Match>& match) const {
  // A bound name yields the bound type, an unbound one the type variable of
  // that name; variables and captures differ only in their context texts.
  // A name the parser has checked is not checked again.
  auto named = [&](const std::string& name, bool checked, const char* get_context,
                   const char* new_context) -> Result<TypePtr> {
    if (std::optional<MatchElement> bound = binding_of(match, name)) {
      Result<Uid> uid = bound->as_type(name, kTypeGetterContext);
      if (!uid) return pass_on(uid, get_context);
      return type_from_uid(*uid);
    }
    if (checked) return make_type(Variable{name});
    Result<TypePtr> type = make_variable_type(name);
    if (!type) return pass_on(type, new_context);
    return type;
  };

  if (pattern.is_wildcard()) return fail(errors::InvalidPattern{"", "Cannot convert wildcard to type"});
  if (const auto* variable = pattern.as_variable()) {
    return named(variable->name, variable->checked, kTypeVariableGet, kTypeVariableNew);
  }
  if (const auto* capture = pattern.as_capture()) return named(capture->name, false, kTypeCaptureGet, kTypeCaptureNew);

  const TypePattern::Arrow& arrow = *pattern.as_arrow();
  Result<TypePtr> left = pattern_to_type_recursive(*arrow.left, match);
  if (!left) return pass_on(left, kTypeArrowLeft);
  Result<TypePtr> right = pattern_to_type_recursive(*arrow.right, match);
  if (!right) return pass_on(right, kTypeArrowRight);
  return make_arrow(std::move(*left), std::move(*right));
}

Result<Term> Graph::pattern_to_term_recursive(const TermPattern& pattern, const std::shared_ptr<Match>& match) {
  if (pattern.is_wildcard()) return fail(errors::InvalidPattern{"", "Cannot convert wildcard to term"});

  if (const auto* variable = pattern.as_variable()) {
    std::optional<MatchElement> bound = binding_of(match, variable->name);
    if (!bound) return fail(errors::VariableNotFound{variable->name, kTermVariableContext});
    Result<Uid> uid = bound->as_term(variable->name, kTermVariableContext);
    if (!uid) return pass_on(uid, kTermVariableGet);
    return term_from_uid(*uid);
  }

  if (const auto* application = pattern.as_application()) {
    Result<Term> function = pattern_to_term_recursive(*application->function, match);
    if (!function) return pass_on(function, kTermApplicationFunction);
    Result<Term> argument = pattern_to_term_recursive(*application->argument, match);
    if (!argument) return pass_on(argument, kTermApplicationArgument);
    Result<Application> applied = Application::make(std::move(*function), std::move(*argument));
    if (!applied) return pass_on(applied);
    return Term(std::move(*applied));
  }

  const TermPattern::Constant& constant = *pattern.as_constant();
  Result<Term> term = get_constant_type(constant.name, constant.type_arguments, match);
  if (!term) term.error().attach(kTermConstant);
  return term;
}

Result<Term> Graph::get_constant_type(std::string_view name, const std::vector<TypeSchema>& type_arguments,
                                      const std::shared_ptr<Match>& match) {
  // A copy: the map is not held while the arguments are converted.
  std::optional<Constant> constant = constants.get(name);
  if (!constant) return fail(errors::ConstantNotFound{std::string(name), kConstantNotFound});

  const std::vector<std::string>& parameters = constant->type_parameters;
  if (type_arguments.size() != parameters.size()) {
    return fail(errors::InvalidNumberOfArguments{parameters.size(), type_arguments.size(), kArgumentCount});
  }

  // Arguments read the caller's bindings; their types are registered so that
  // the constant's own schema can rebuild them from the index.
  Result<std::vector<Uid>> uids = parallel_collect(type_arguments.size(), [&](std::size_t i) -> Result<Uid> {
    Result<TypePtr> type = type_schema_to_type(type_arguments[i], match);
    if (!type) return pass_on(type);
    return register_type(**type);
  });
  if (!uids) return pass_on(uids, kArgumentConversion);

  // The constant's schema sees its parameters and nothing of the row.
  const std::shared_ptr<Match> parameter_scope = Match::make();
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    Status bound = parameter_scope->insert(parameters[i], MatchElement::type((*uids)[i]));
    if (!bound) return pass_on(bound, kParameterBinding);
  }

  Result<TypePtr> type = type_schema_to_type(constant->type_schema, parameter_scope);
  if (!type) return pass_on(type, kConstantSchema);

  // Built directly: constant names pass no name rule here.
  return Term(BasicTerm{std::move(constant->name), std::move(*type)});
}

Result<std::optional<Term>> Graph::infer_term(const Uid& uid, const TypePtr& known) const {
  // The first constant that fits (or fails) decides. The constants are only
  // read after construction: no lock is needed to walk them.
  for (const Constant* entry : constant_order_) {
    const Constant& constant = *entry;
    // Only whether the type fits counts here, which the check without scopes
    // tells exactly; the full check runs only to word a failure. The shape
    // of a type the caller holds mostly tells it without reading the index.
    std::optional<bool> shaped;
    if (known) {
      ShapeNames seen;
      shaped = fits_by_shape(constant.type_schema.compiled, *known, seen, 0);
    }
    if (shaped == false) continue;
    schema_scan::DryOutcome dry = schema_scan::DryOutcome::Fit;
    if (!shaped) {
      schema_scan::DryCaptures captures;
      dry = schema_scan::check_type_dry(*this, uid, constant.type_schema.compiled, nullptr, captures);
    }
    if (dry == schema_scan::DryOutcome::NoFit) continue;
    if (dry == schema_scan::DryOutcome::Error) {
      Result<std::optional<std::shared_ptr<Match>>> fits =
          check_type_matches(uid, constant.type_schema.compiled, Match::make());
      if (!fits) return pass_on(fits, kInferCheck);
      if (!*fits) continue;
    }
    // A type that the caller holds is that rebuild already: types deepen
    // along chains, and rebuilding one per side node would cost its depth.
    TypePtr type = known;
    if (!type) {
      Result<TypePtr> rebuilt = type_from_uid(uid);
      if (!rebuilt) return pass_on(rebuilt, kInferType);
      type = std::move(*rebuilt);
    }
    Result<BasicTerm> term = BasicTerm::make(constant.name, std::move(type));
    if (!term) return pass_on(term, kInferTerm);
    // Made in place in the result, instead of moved through a term and an
    // optional into it.
    return Result<std::optional<Term>>(std::in_place, std::in_place, std::move(*term));
  }
  return std::optional<Term>();
}

}  // namespace quorvex
