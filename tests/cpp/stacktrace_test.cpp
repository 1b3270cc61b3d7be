/*
 * Tests that a captured stack trace starts at the function that called capture, drops a requested
 * number of inner frames, and prints numbered frames named by function. The two non-inlined
 * external functions below give the trace known frames: the outer one calls the inner one, which
 * captures.
 */
#include "quorvex/platform/stacktrace.hpp"

#include <gtest/gtest.h>

#include <string>

// Functions with external linkage, so that the trace can name them.
[[gnu::noinline]] quorvex::StackTrace quorvex_trace_inner(std::size_t skip);
[[gnu::noinline]] quorvex::StackTrace quorvex_trace_outer(std::size_t skip);

quorvex::StackTrace quorvex_trace_inner(std::size_t skip) {
  auto trace = quorvex::StackTrace::capture(skip);
  asm volatile("" ::: "memory");  // keep this frame a real call, not a tail call
  return trace;
}
quorvex::StackTrace quorvex_trace_outer(std::size_t skip) {
  // With skip 0 the inner frame is numbered 0 and this one 1; with skip 1 the inner frame is
  // dropped and this one becomes frame 0.
  auto trace = quorvex_trace_inner(skip);
  asm volatile("" ::: "memory");
  return trace;
}

namespace quorvex {
namespace {

TEST(StackTraceTest, StartsAtTheCallerAndNamesItsFunctions) {
  const StackTrace trace = quorvex_trace_outer(0);
  ASSERT_GE(trace.frames().size(), 2u);
  const std::string text = trace.to_string();
  const auto first_line = text.substr(0, text.find('\n'));
  EXPECT_NE(first_line.find("0: quorvex_trace_inner("), std::string::npos) << text;
  EXPECT_NE(text.find("1: quorvex_trace_outer("), std::string::npos) << text;
  // The capture call's own frame must not appear, since numbering starts at its caller.
  EXPECT_EQ(text.find("StackTrace::capture"), std::string::npos) << text;
  // Frames are separated by newlines, with none after the last.
  EXPECT_NE(text.back(), '\n');
}

TEST(StackTraceTest, SkipDropsInnerFrames) {
  const std::string text = quorvex_trace_outer(1).to_string();
  EXPECT_NE(text.find("0: quorvex_trace_outer("), std::string::npos) << text;
  EXPECT_EQ(text.find("quorvex_trace_inner"), std::string::npos) << text;
}

TEST(StackTraceTest, AnEmptyTraceHasNoText) {
  EXPECT_TRUE(StackTrace().empty());
  EXPECT_EQ(StackTrace().to_string(), "");
}

}  // namespace
}  // namespace quorvex
