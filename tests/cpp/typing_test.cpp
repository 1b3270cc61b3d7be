#include <gtest/gtest.h>

#include "quorvex/typing/term.hpp"

namespace quorvex {
namespace {

TEST(Smoke, Builds) {
  auto a = make_type(*Variable::make("A"));
  EXPECT_EQ(a->to_string(), "A");
}

}  // namespace
}  // namespace quorvex
