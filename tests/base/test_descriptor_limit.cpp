// The soft descriptor limit as a server raises it at start, on the real process limits.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "base/descriptor_limit.hpp"

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower";
  rlimit low = original;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto raised = descriptor_limit::raise_to_hard();
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->before, 256u);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_max, original.rlim_max);  // the hard limit is left alone
  if (original.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
  }
  EXPECT_GT(now.rlim_cur, 256u);
  EXPECT_EQ(raised->after, static_cast<std::uint64_t>(now.rlim_cur));
  // Nothing more to raise: the same limit again, unchanged.
  auto again = descriptor_limit::raise_to_hard();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->before, again->after);
  ::setrlimit(RLIMIT_NOFILE, &original);
}
