/*
 * Turns errors into readable text. The Message visitor has one overload per GraphError
 * alternative, each filling a fixed template with that alternative's fields, and most ending with
 * suffix() of the optional context. GraphError::to_string dispatches the stored variant to
 * Message. ErrorReport::to_string starts from that message and then appends the report's attached
 * context texts.
 */
#include "quorvex/errors.hpp"

#include "quorvex/platform/text.hpp"

namespace quorvex {
namespace {

// The context suffix S: nothing, or " (context)".
std::string suffix(const ErrorContext& context) { return context ? cat(" (", *context, ")") : std::string(); }

// std::visit needs an overload here for every alternative of GraphError::Variant, so a new
// alternative fails to compile until it gets its message. The order of overloads does not matter.
struct Message {
  std::string operator()(const errors::TypeMismatch& e) const {
    return cat("Type Mismatch: expected ", e.expected, ", got ", e.got, suffix(e.context));
  }
  std::string operator()(const errors::InvalidPattern& e) const {
    // This alternative has no context field, so it takes no suffix. For example, pattern "(a" with
    // reason "bad" gives "Invalid Pattern; '(a': bad".
    return cat("Invalid Pattern; '", e.pattern, "': ", e.reason);
  }
  std::string operator()(const errors::SchemaValidation& e) const {
    return cat("Schema Validation Failed for '", e.schema, "': ", e.reason);
  }
  std::string operator()(const errors::InvalidIdentifier& e) const {
    return cat("Invalid Identifier '", e.name, "': ", e.reason);
  }
  std::string operator()(const errors::PythonError& e) const {
    return cat("Python Error: '", e.message, "'", suffix(e.context));
  }
  std::string operator()(const errors::InvalidType& e) const { return cat("Invalid Type: '", e.reason, "'"); }
  std::string operator()(const errors::InvalidTerm& e) const { return cat("Invalid Term: '", e.reason, "'"); }
  std::string operator()(const errors::LockError& e) const {
    return cat("Failed to acquire ", e.rw, " lock: '", e.message, "'", suffix(e.context));
  }
  std::string operator()(const errors::RuntimeError& e) const {
    return cat("Something went wrong: '", e.message, "'", suffix(e.context));
  }
  std::string operator()(const errors::TypeNotFound& e) const {
    return cat("Type with Uid: '", e.uid.to_hex(), "' not found", suffix(e.context));
  }
  std::string operator()(const errors::TermNotFound& e) const {
    return cat("Term with Uid: '", e.uid.to_hex(), "' not found", suffix(e.context));
  }
  std::string operator()(const errors::NodeNotFound& e) const {
    return cat("Node with Uid: '", e.uid.to_hex(), "' not found", suffix(e.context));
  }
  std::string operator()(const errors::EdgeNotFound& e) const {
    // An edge has no single Uid. Both endpoint Uids are printed as one hex pair, for example "Edge
    // with Uid: '(<start>, <end>)' not found".
    return cat("Edge with Uid: '(", e.uid.start.to_hex(), ", ", e.uid.end.to_hex(), ")' not found", suffix(e.context));
  }
  std::string operator()(const errors::VariableNotFound& e) const {
    return cat("Variable not found: '", e.name, "'", suffix(e.context));
  }
  std::string operator()(const errors::VariableAlreadyExists& e) const {
    return cat("Variable already exists: '", e.name, "'", suffix(e.context));
  }
  std::string operator()(const errors::NodeAlreadyExists& e) const {
    return cat("Node Already Exists: '", e.uid.to_hex(), "'", suffix(e.context));
  }
  std::string operator()(const errors::ContextConflict& e) const {
    return cat("Context Conflict: tried to assign variable '", e.name, "' currently holding a '", e.original,
               "' to a '", e.new_, "'", suffix(e.context));
  }
  std::string operator()(const errors::IndexCorruption& e) const {
    return cat("Index Corruption: '", e.message, "'", suffix(e.context));
  }
  std::string operator()(const errors::IndexOutOfRange& e) const {
    return cat("Index Out of Range: tried to access index ", e.index, " from an iterable of length ", e.max_len,
               suffix(e.context));
  }
  std::string operator()(const errors::Infallible&) const {
    return "FATAL: An infallible error was returned, please contact the developers of the Quorvex Library as this "
           "should not occur.";
  }
  std::string operator()(const errors::InvalidQuery& e) const {
    // Unlike suffix(), the context goes on its own line after the reason, and the query text sits
    // between blank-line breaks so a multi-line query stays readable.
    return cat("Invalid Query:\n", e.query, "\n\nReason: ", e.reason,
               e.context ? cat("\n(", *e.context, ")") : std::string());
  }
  std::string operator()(const errors::InvalidNumberOfArguments& e) const {
    return cat("Invalid Number of Arguments: expected ", e.expected, ", got ", e.got, suffix(e.context));
  }
  std::string operator()(const errors::ConstantNotFound& e) const {
    return cat("Constant Not Found: '", e.name, "'", suffix(e.context));
  }
  std::string operator()(const errors::HexConversionError& e) const {
    return cat("Hex Conversion Error: '", e.reason, "'", suffix(e.context));
  }
  std::string operator()(const errors::CreationCounterNotFound& e) const {
    return cat("Creation Counter Not Found", suffix(e.context));
  }
};

}  // namespace

// The returned text depends only on the active alternative and its fields. The variant's index
// takes no part.
std::string GraphError::to_string() const { return std::visit(Message{}, variant_); }

std::string ErrorReport::to_string() const {
  std::string text = error_.to_string();
  // contexts_ holds texts oldest first, so walking it in reverse lists the newest first. After
  // attach("a") then attach("b"), the result is the message, then "\n → b", then "\n → a".
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) append(text, "\n \u2192 ", *it);
  return text;
}

}  // namespace quorvex
