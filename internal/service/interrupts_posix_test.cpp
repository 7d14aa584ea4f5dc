#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>

#include "internal/service/interrupts.h"

namespace vintrel::service {
namespace {

std::atomic<int> interrupted{0};
void onInterrupt(int) { interrupted.fetch_add(1); }

// While held, an interrupt is ignored; afterwards the program's own handling is back.
TEST(HeldInterrupts, IgnoredWhileHeldThenAsBefore) {
  struct sigaction mine {};
  mine.sa_handler = onInterrupt;
  sigemptyset(&mine.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGINT, &mine, &before), 0);
  interrupted = 0;
  {
    HeldInterrupts outer;
    {
      HeldInterrupts inner;  // nested: released only with the outer one
    }
    ::raise(SIGINT);
    ::raise(SIGTERM);  // would end the test program if it weren't ignored
    EXPECT_EQ(interrupted.load(), 0);
  }
  ::raise(SIGINT);
  EXPECT_EQ(interrupted.load(), 1);
  ::sigaction(SIGINT, &before, nullptr);
}

}  // namespace
}  // namespace vintrel::service
