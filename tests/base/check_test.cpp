// The debug tier of the invariant checks; this file is compiled as a debug build would be.
#undef NDEBUG
#include "base/check.h"

#include <vector>

#include <gtest/gtest.h>

namespace vorn::base {
namespace {

TEST(Assert, AbortsWithFileAndLineInDebugBuilds) {
  int evaluated = 0;
  VORN_ASSERT(++evaluated == 1);
  EXPECT_EQ(evaluated, 1);
  std::vector<int> stack;
  EXPECT_DEATH(VORN_ASSERT(!stack.empty()), R"(check_test\.cpp:[0-9]+: assertion failed: !stack\.empty\(\))");
  EXPECT_DEATH(VORN_BUG(stack.size() == 1, "one frame"),
               R"(check_test\.cpp:[0-9]+: assertion failed: stack\.size\(\) == 1)");
}

}  // namespace
}  // namespace vorn::base
