#include <gtest/gtest.h>

#include "support/Cpu.h"

namespace {

StackContext Saved;
int Depth = 0;

[[noreturn]] __attribute__((noinline)) void ResumeFromDepth(int depth, UINTN value) {
  volatile char scratch[256];
  scratch[0] = static_cast<char>(depth);
  Depth = Depth + 1;
  if (depth > 0) ResumeFromDepth(depth - 1, value + scratch[0] - depth);
  ResumeStackContext(&Saved, value);
}

TEST(StackContext, FirstReturnGivesZeroResumedReturnGivesValue) {
  volatile int returns = 0;
  volatile UINTN seen[2] = {99, 99};
  UINTN result = SaveStackContext(&Saved);
  seen[returns] = result;
  returns = returns + 1;
  if (returns == 1) ResumeFromDepth(8, 0x1234);
  EXPECT_EQ(returns, 2);
  EXPECT_EQ(seen[0], 0u);
  EXPECT_EQ(seen[1], 0x1234u);
  EXPECT_EQ(Depth, 9);
}

TEST(StackContext, CalleeSavedStateSurvivesTheResume) {
  // A value the compiler must keep in a callee-saved register or the frame
  // across the call, and an XMM value, both checked after the second return.
  volatile double kept = 2.5;
  volatile UINT64 marker = 0x0123456789ABCDEFull;
  volatile int pass = 0;
  if (SaveStackContext(&Saved) == 0) {
    pass = 1;
    ResumeStackContext(&Saved, 7);
  }
  EXPECT_EQ(pass, 1);
  EXPECT_EQ(kept, 2.5);
  EXPECT_EQ(marker, 0x0123456789ABCDEFull);
}

}  // namespace
