#include "internal/service/lock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vintrel::service {
namespace {

using namespace std::chrono_literals;

// A machine where the lock is free or held by another, and this process was started by
// `parentId` with the holder variable at `holderVar`.
struct FakeLock {
  bool busy = false;
  std::optional<std::uint32_t> holderVar;
  std::optional<std::uint32_t> parentId = 40;
  bool fails = false;
  std::vector<std::string> log;

  lockSystem seam() {
    return lockSystem{
        .acquire = [this](std::chrono::milliseconds wait)
            -> base::Result<std::optional<std::function<void()>>> {
          log.push_back("wait " + std::to_string(wait.count()));
          if (fails) return base::fail("the lock couldn't be made");
          if (busy) return std::nullopt;
          busy = true;
          return std::function<void()>([this] {
            log.push_back("release");
            busy = false;
          });
        },
        .holder = [this] { return holderVar; },
        .parent = [this] { return parentId; },
        .markHolder =
            [this] {
              log.push_back("mark");
              return std::function<void()>([this] { log.push_back("unmark"); });
            },
    };
  }
};

TEST(InstallLock, TakenAndReleased) {
  FakeLock m;
  {
    auto lock = holdInstallLock(m.seam(), false);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->holds());
    EXPECT_TRUE(m.busy);
    // A second one on the machine waits its while and says why it gives up.
    auto second = holdInstallLock(m.seam(), false);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(),
              "another install, uninstall or update of the agent is running: wait until it has "
              "finished, then try again");
  }
  EXPECT_FALSE(m.busy);
  EXPECT_EQ(m.log, (std::vector<std::string>{"wait 10000", "wait 10000", "release"}));
}

TEST(InstallLock, UnderTheParentsLock) {
  struct Case {
    std::string name;
    bool busy;
    std::optional<std::uint32_t> holderVar, parentId;
    bool ok, holds;
    std::vector<std::string> log;
  } cases[] = {
      {"the parent holds it and names itself", true, 40, 40, true, false, {"wait 0"}},
      {"the variable names another process", true, 41, 40, false, false, {"wait 10000"}},
      {"the parent can't be found", true, 40, std::nullopt, false, false, {"wait 10000"}},
      {"process id 0 is nobody", true, 0, 0, false, false, {"wait 10000"}},
      {"a left-over variable while nobody holds it",
       false,
       40,
       40,
       true,
       true,
       {"wait 0", "release"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLock m;
    m.busy = c.busy;
    m.holderVar = c.holderVar;
    m.parentId = c.parentId;
    {
      auto lock = holdInstallLock(m.seam(), false);
      ASSERT_EQ(static_cast<bool>(lock), c.ok);
      if (lock) {
        EXPECT_EQ(lock->holds(), c.holds);
      }
    }
    EXPECT_EQ(m.log, c.log);
  }
}

TEST(InstallLock, ForChildrenNamesItselfWhileItHolds) {
  FakeLock m;
  { auto lock = holdInstallLock(m.seam(), true); }
  EXPECT_EQ(m.log, (std::vector<std::string>{"wait 10000", "mark", "unmark", "release"}));
}

TEST(InstallLock, AFailureToMakeItIsReturned) {
  FakeLock m;
  m.fails = true;
  auto lock = holdInstallLock(m.seam(), false);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text(), "the lock couldn't be made");
}

}  // namespace
}  // namespace vintrel::service
