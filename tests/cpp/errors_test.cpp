/*
 * Tests the exact wording of GraphError messages and of ErrorReport's context chain. A
 * value-parameterised suite pairs each error variant, with and without its optional context, with
 * the text to_string must yield. Uid-bearing errors use counting_uid, so their expected hex is one
 * of the fixed kCounting strings. The ErrorReport tests check that attached texts print newest
 * first under an arrow prefix, and that change_error replaces the message while keeping those
 * texts. They also check that the attach helper changes only failed Results.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "quorvex/errors.hpp"

namespace quorvex {
namespace {

// Byte i is first + i, so first = 0 gives bytes 0x00 to 0x1f (kCounting) and first = 0x20 gives
// 0x20 to 0x3f (kCounting20). The uint8_t cast would wrap past 255, which these arguments never
// reach.
Uid counting_uid(std::uint8_t first) {
  Uid uid;
  for (std::size_t i = 0; i < uid.bytes.size(); ++i) uid.bytes[i] = static_cast<std::uint8_t>(first + i);
  return uid;
}

// The expected hex of counting_uid(0): two lowercase digits per byte, 32 bytes giving 64
// characters.
const std::string kCounting = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kCounting20 = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

// One parameter: an error value and the exact text its to_string must produce.
struct MessageCase {
  GraphError error;
  std::string message;
};

// Test listings show the expected message rather than the case's bytes.
void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.message.substr(0, 60); }

// Stateless fixture; each MessageCase becomes its own test instance.
class Messages : public ::testing::TestWithParam<MessageCase> {};

// The whole message is compared, so any change in quoting, punctuation or the trailing context
// parenthesis fails the matching case.
TEST_P(Messages, Text) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(c.error.to_string(), c.message);
}

// Every variant once without and once with its context field, where it has one.
INSTANTIATE_TEST_SUITE_P(
    AllVariants, Messages,
    ::testing::Values(
        MessageCase{errors::TypeMismatch{"A", "B", std::nullopt}, "Type Mismatch: expected A, got B"},
        MessageCase{errors::TypeMismatch{"A", "B", "application creation"},
                    "Type Mismatch: expected A, got B (application creation)"},
        MessageCase{errors::InvalidPattern{"(a", "why"}, "Invalid Pattern; '(a': why"},
        MessageCase{errors::SchemaValidation{"A ->", "why"}, "Schema Validation Failed for 'A ->': why"},
        MessageCase{errors::InvalidIdentifier{"1a", "why"}, "Invalid Identifier '1a': why"},
        MessageCase{errors::PythonError{"ValueError: bad", std::nullopt}, "Python Error: 'ValueError: bad'"},
        MessageCase{errors::PythonError{"m", "c"}, "Python Error: 'm' (c)"},
        MessageCase{errors::InvalidType{"r"}, "Invalid Type: 'r'"},
        MessageCase{errors::InvalidTerm{"r"}, "Invalid Term: 'r'"},
        MessageCase{errors::LockError{"read", "poisoned", std::nullopt}, "Failed to acquire read lock: 'poisoned'"},
        MessageCase{errors::LockError{"write", "m", "c"}, "Failed to acquire write lock: 'm' (c)"},
        MessageCase{errors::RuntimeError{"m", std::nullopt}, "Something went wrong: 'm'"},
        MessageCase{errors::RuntimeError{"m", "c"}, "Something went wrong: 'm' (c)"},
        MessageCase{errors::TypeNotFound{counting_uid(0), std::nullopt},
                    "Type with Uid: '" + kCounting + "' not found"},
        MessageCase{errors::TermNotFound{counting_uid(0), "c"}, "Term with Uid: '" + kCounting + "' not found (c)"},
        MessageCase{errors::NodeNotFound{counting_uid(0), std::nullopt},
                    "Node with Uid: '" + kCounting + "' not found"},
        MessageCase{errors::NodeNotFound{counting_uid(0), "x"}, "Node with Uid: '" + kCounting + "' not found (x)"},
        MessageCase{errors::EdgeNotFound{{counting_uid(0), counting_uid(0x20)}, std::nullopt},
                    "Edge with Uid: '(" + kCounting + ", " + kCounting20 + ")' not found"},
        MessageCase{errors::EdgeNotFound{{counting_uid(0x20), counting_uid(0)}, "c"},
                    "Edge with Uid: '(" + kCounting20 + ", " + kCounting + ")' not found (c)"},
        MessageCase{errors::VariableNotFound{"n", std::nullopt}, "Variable not found: 'n'"},
        MessageCase{errors::VariableNotFound{"n", "c"}, "Variable not found: 'n' (c)"},
        MessageCase{errors::VariableAlreadyExists{"n", "c"}, "Variable already exists: 'n' (c)"},
        MessageCase{errors::NodeAlreadyExists{counting_uid(0), std::nullopt},
                    "Node Already Exists: '" + kCounting + "'"},
        MessageCase{errors::ContextConflict{"x", "Node", "Edge", "c"},
                    "Context Conflict: tried to assign variable 'x' currently holding a 'Node' to a 'Edge' (c)"},
        MessageCase{errors::IndexCorruption{"m", std::nullopt}, "Index Corruption: 'm'"},
        MessageCase{errors::IndexOutOfRange{3, 2, "c"},
                    "Index Out of Range: tried to access index 3 from an iterable of length 2 (c)"},
        MessageCase{errors::Infallible{},
                    "FATAL: An infallible error was returned, please contact the developers of the Quorvex Library "
                    "as this should not occur."},
        MessageCase{errors::InvalidQuery{"MATCH (a)", "why", std::nullopt}, "Invalid Query:\nMATCH (a)\n\nReason: why"},
        MessageCase{errors::InvalidQuery{"q", "r", "execute remove"},
                    "Invalid Query:\nq\n\nReason: r\n(execute remove)"},
        MessageCase{errors::InvalidNumberOfArguments{2, 3, std::nullopt},
                    "Invalid Number of Arguments: expected 2, got 3"},
        MessageCase{errors::InvalidNumberOfArguments{18446744073709551615ULL, 0, "c"},
                    "Invalid Number of Arguments: expected 18446744073709551615, got 0 (c)"},
        MessageCase{errors::ConstantNotFound{"k", "c"}, "Constant Not Found: 'k' (c)"},
        MessageCase{errors::HexConversionError{"r", "hex str to uid"}, "Hex Conversion Error: 'r' (hex str to uid)"},
        MessageCase{errors::CreationCounterNotFound{std::nullopt}, "Creation Counter Not Found"},
        MessageCase{errors::CreationCounterNotFound{"match - get counter"},
                    "Creation Counter Not Found (match - get counter)"}));

// With nothing attached, report_to_string yields only the error's own message, with no arrow line
// after it.
TEST(ErrorReport, WithoutContextIsTheMessageAlone) {
  ErrorReport report(errors::VariableNotFound{"x", std::nullopt});
  EXPECT_EQ(report_to_string(report), "Variable not found: 'x'");
  EXPECT_TRUE(report.contexts().empty());
}

TEST(ErrorReport, ContextTextsPrintNewestFirstWithArrowSeparator) {
  ErrorReport report(errors::Infallible{});
  report.attach("A").attach("B").attach("C");
  EXPECT_EQ(report.to_string(),
            GraphError(errors::Infallible{}).to_string() + "\n \xE2\x86\x92 C\n \xE2\x86\x92 B\n \xE2\x86\x92 A");
}

// Texts attached before change_error stay, still newest first, below the new message, and the text
// attached afterwards heads the list. The TermNotFound message and its 'term to string' context
// disappear with the old error.
TEST(ErrorReport, ChangeErrorKeepsEveryTextAndDropsTheOldMessage) {
  ErrorReport report(errors::TermNotFound{counting_uid(0), "term to string"});
  report.attach("before 1").attach("before 2");
  report.change_error(errors::InvalidTerm{"replaced"}).attach("after");
  EXPECT_EQ(report.to_string(), "Invalid Term: 'replaced'\n \u2192 after\n \u2192 before 2\n \u2192 before 1");
  EXPECT_TRUE(report.current_error().is<errors::InvalidTerm>());
}

// On success attach returns the value untouched (5 survives). On failure the text lands in the
// report's contexts, here as its only entry.
TEST(ErrorReport, AttachHelperOnlyTouchesFailures) {
  Result<int> ok = 5;
  EXPECT_EQ(attach(ok, "ctx").value(), 5);
  Result<int> failed = fail(errors::Infallible{});
  auto out = attach(std::move(failed), "ctx");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().contexts(), std::vector<std::string>{"ctx"});
}

}  // namespace
}  // namespace quorvex
