#pragma once
// The system's one error enumeration (GraphError) and one error carrier
// (ErrorReport). Every fallible call returns Result<T>; errors never travel as
// exceptions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorvex/utils/uid.hpp"

namespace quorvex {

// Where an error arose, printed inside its message as " (context)".
using ErrorContext = std::optional<std::string>;

// The variants of GraphError, in their fixed order.
namespace errors {
struct TypeMismatch {
  std::string expected;
  std::string got;
  ErrorContext context;
};
struct InvalidPattern {
  std::string pattern;
  std::string reason;
};
struct SchemaValidation {
  std::string schema;
  std::string reason;
};
struct InvalidIdentifier {
  std::string name;
  std::string reason;
};
struct PythonError {
  std::string message;
  ErrorContext context;
};
struct InvalidType {
  std::string reason;
};
struct InvalidTerm {
  std::string reason;
};
struct LockError {
  std::string rw;
  std::string message;
  ErrorContext context;
};
struct RuntimeError {
  std::string message;
  ErrorContext context;
};
struct TypeNotFound {
  Uid uid;
  ErrorContext context;
};
struct TermNotFound {
  Uid uid;
  ErrorContext context;
};
struct NodeNotFound {
  Uid uid;
  ErrorContext context;
};
struct EdgeNotFound {
  EdgeUid uid;
  ErrorContext context;
};
struct VariableNotFound {
  std::string name;
  ErrorContext context;
};
struct VariableAlreadyExists {
  std::string name;
  ErrorContext context;
};
struct NodeAlreadyExists {
  Uid uid;
  ErrorContext context;
};
struct ContextConflict {
  std::string name;
  std::string original;
  std::string new_;
  ErrorContext context;
};
struct IndexCorruption {
  std::string message;
  ErrorContext context;
};
struct IndexOutOfRange {
  std::uint64_t index;
  std::uint64_t max_len;
  ErrorContext context;
};
struct Infallible {};
struct InvalidQuery {
  std::string query;
  std::string reason;
  ErrorContext context;
};
struct InvalidNumberOfArguments {
  std::uint64_t expected;
  std::uint64_t got;
  ErrorContext context;
};
struct ConstantNotFound {
  std::string name;
  ErrorContext context;
};
struct HexConversionError {
  std::string reason;
  ErrorContext context;
};
struct CreationCounterNotFound {
  ErrorContext context;
};
}  // namespace errors

class GraphError {
 public:
  using Variant =
      std::variant<errors::TypeMismatch, errors::InvalidPattern, errors::SchemaValidation, errors::InvalidIdentifier,
                   errors::PythonError, errors::InvalidType, errors::InvalidTerm, errors::LockError,
                   errors::RuntimeError, errors::TypeNotFound, errors::TermNotFound, errors::NodeNotFound,
                   errors::EdgeNotFound, errors::VariableNotFound, errors::VariableAlreadyExists,
                   errors::NodeAlreadyExists, errors::ContextConflict, errors::IndexCorruption, errors::IndexOutOfRange,
                   errors::Infallible, errors::InvalidQuery, errors::InvalidNumberOfArguments, errors::ConstantNotFound,
                   errors::HexConversionError, errors::CreationCounterNotFound>;

  template <typename V>
  requires std::is_constructible_v<Variant, V&&> GraphError(V&& variant)
      : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit by design

  const Variant& variant() const noexcept { return variant_; }
  std::size_t index() const noexcept { return variant_.index(); }

  template <typename V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&variant_);
  }
  template <typename V>
  bool is() const noexcept {
    return std::holds_alternative<V>(variant_);
  }

  // The message of the variant, filled with its fields.
  std::string to_string() const;

 private:
  Variant variant_;
};

// One GraphError and the context texts attached to it on its way up, oldest
// first. Owned by one thread at a time; moved, never shared.
class ErrorReport {
 public:
  explicit ErrorReport(GraphError error) : error_(std::move(error)) {}

  // Adds `text` as the newest context text.
  ErrorReport& attach(std::string text) & {
    contexts_.push_back(std::move(text));
    return *this;
  }
  ErrorReport&& attach(std::string text) && { return std::move(attach(std::move(text))); }

  // Replaces the current error; the context texts attached so far stay.
  ErrorReport& change_error(GraphError error) & {
    error_ = std::move(error);
    return *this;
  }
  ErrorReport&& change_error(GraphError error) && { return std::move(change_error(std::move(error))); }

  const GraphError& current_error() const noexcept { return error_; }
  const std::vector<std::string>& contexts() const noexcept { return contexts_; }

  // The message, then each context text newest first, each after "\n → ".
  std::string to_string() const;

 private:
  GraphError error_;
  std::vector<std::string> contexts_;
};

inline std::string report_to_string(const ErrorReport& report) { return report.to_string(); }

template <typename T>
using Result = std::expected<T, ErrorReport>;
using Status = Result<void>;

// A failed result holding a new report of `error`.
[[nodiscard]] inline std::unexpected<ErrorReport> fail(GraphError error) {
  return std::unexpected(ErrorReport(std::move(error)));
}

// Hands a failure on to the caller, with `context` attached when given: the
// one way a function returns an error it received.
template <typename T>
[[nodiscard]] std::unexpected<ErrorReport> pass_on(Result<T>& failed) {
  return std::unexpected(std::move(failed.error()));
}
template <typename T>
[[nodiscard]] std::unexpected<ErrorReport> pass_on(Result<T>& failed, std::string context) {
  return std::unexpected(std::move(failed.error()).attach(std::move(context)));
}
[[nodiscard]] inline std::unexpected<ErrorReport> pass_on(ErrorReport report) {
  return std::unexpected(std::move(report));
}
[[nodiscard]] inline std::unexpected<ErrorReport> pass_on(ErrorReport report, std::string context) {
  return std::unexpected(std::move(report).attach(std::move(context)));
}

// Passes `result` on, attaching `context` when it failed.
template <typename T>
[[nodiscard]] Result<T> attach(Result<T> result, std::string context) {
  if (!result) result.error().attach(std::move(context));
  return result;
}
// The same for a literal: the text is only made when it is attached, since
// hot paths pass results on that nearly always succeeded.
template <typename T>
[[nodiscard]] Result<T> attach(Result<T> result, const char* context) {
  if (!result) result.error().attach(std::string(context));
  return result;
}

}  // namespace quorvex
