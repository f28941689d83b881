/*
 * Checks that deadline_after clamps a huge window instead of wrapping, and that zero is never
 * before now.
 */
#include <gtest/gtest.h>

#include "platform/runtime.hpp"

TEST(Deadline, HugeWindowsClampInsteadOfWrapping) {
  const auto now = kc::Clock::now();
  const auto clamped = kc::deadline_after(UINT64_MAX);
  EXPECT_GT(clamped, now + std::chrono::hours(24 * 365 * 100));
  EXPECT_GE(kc::deadline_after(0), now);
}
