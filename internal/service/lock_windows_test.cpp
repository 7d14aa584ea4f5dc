#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/base/env.h"
#include "internal/service/lock.h"

namespace vintrel::service {
namespace {

using namespace std::chrono_literals;

// The named mutex itself: while one thread (as one process would) holds it, another gets
// nothing; once released, it is free again.
TEST(InstallLockWindows, TheNamedMutexKeepsASecondOut) {
  const lockSystem& sys = systemLock();
  auto first = sys.acquire(0ms);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);
  std::optional<bool> secondGotIt;
  std::thread([&] {
    auto second = sys.acquire(50ms);
    secondGotIt = second && *second;
    if (second && *second) (**second)();
  }).join();
  EXPECT_EQ(secondGotIt, false);
  (**first)();
  std::thread([&] {
    auto third = sys.acquire(0ms);
    secondGotIt = third && *third;
    if (third && *third) (**third)();
  }).join();
  EXPECT_EQ(secondGotIt, true);
}

// A lock taken for children names this process in the variable they read, and only
// while it is held.
TEST(InstallLockWindows, ForChildrenNamesThisProcess) {
  {
    auto lock = HoldInstallLock(true);
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_EQ(base::lookupEnv("VINTREL_AGENT_LOCK_HOLDER"),
              std::to_string(::GetCurrentProcessId()));
  }
  EXPECT_EQ(base::lookupEnv("VINTREL_AGENT_LOCK_HOLDER"), std::nullopt);
  EXPECT_NE(systemLock().parent(), std::optional<std::uint32_t>(::GetCurrentProcessId()));
}

}  // namespace
}  // namespace vintrel::service
