#include "internal/service/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vintrel::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- startAsSignedInUser ----

// Records each call; the step named in `failAt` fails with Windows' text "denied".
struct FakeShell final : shellCalls {
  // Compared with the full recorded name, so the process step has to be given as "openProcess
  // 4242", pid included. Empty matches no step, so nothing fails.
  std::string failAt;
  bool desktop = true;
  std::vector<std::string> calls;
  std::string application, commandLine, directory;

  // Records the name before deciding on failure, so a failing step is still the last entry in
  // `calls`.
  base::Result<void> step(const std::string& name) {
    calls.push_back(name);
    if (name == failAt) return base::fail(name + ": access is denied");
    return {};
  }
  // Answers yes or no rather than a result, so its failure is set through `desktop` and not
  // through `failAt`.
  bool shellWindow() override {
    calls.push_back("shellWindow");
    return desktop;
  }
  base::Result<std::uint32_t> shellProcess() override {
    if (auto r = step("shellProcess"); !r) return std::unexpected(r.error());
    // This pid turns up again in the recorded "openProcess 4242", which shows that the value read
    // here is the one passed on.
    return 4242;
  }
  base::Result<void> openProcess(std::uint32_t pid) override {
    return step("openProcess " + std::to_string(pid));
  }
  base::Result<void> openToken() override { return step("openToken"); }
  base::Result<void> duplicateToken() override { return step("duplicateToken"); }
  base::Result<void> createProcess(std::string_view app, std::string_view line,
                                   std::string_view dir) override {
    // Copied into strings, because the command line and folder are views of strings that are gone
    // once startAsSignedInUser returns.
    application = app;
    commandLine = line;
    directory = dir;
    return step("createProcess");
  }
};

TEST(StartAsSignedInUser, StepsAndTheirErrors) {
  const std::vector<std::string> all = {"shellWindow", "shellProcess",   "openProcess 4242",
                                        "openToken",   "duplicateToken", "createProcess"};
  struct Case {
    std::string name;
    bool desktop;
    std::string failAt;
    size_t callsMade;
    std::optional<std::string> error;
  } cases[] = {
      {"started", true, "", 6, std::nullopt},
      {"no desktop shell",
       false,
       "",
       1,
       "no desktop here (signed in remotely?): the tray icon appears at the next sign-in"},
      {"no owner of the shell window", true, "shellProcess", 2, "shellProcess: access is denied"},
      {"the shell's process", true, "openProcess 4242", 3, "openProcess 4242: access is denied"},
      {"the shell's token", true, "openToken", 4, "openToken: access is denied"},
      {"the duplicate", true, "duplicateToken", 5, "duplicateToken: access is denied"},
      {"the start", true, "createProcess", 6,
       "couldn't start the tray app: createProcess: access is denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    shell.desktop = c.desktop;
    shell.failAt = c.failAt;
    auto r = startAsSignedInUser(shell, "C:\\Program Files\\VintrelAgent\\vintrel-agent-tray.exe");
    EXPECT_EQ(shell.calls, std::vector<std::string>(all.begin(), all.begin() + c.callsMade));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
  }
}

// The folder is checked for a normal path, a drive root that keeps its separator, forward slashes
// and a network share. In each case the application is the bare path and only the command line has
// quotes.
TEST(StartAsSignedInUser, QuotedCommandLineInTheProgramsFolder) {
  struct Case {
    std::string path, commandLine, directory;
  } cases[] = {
      {"C:\\Program Files\\VintrelAgent\\vintrel-agent-tray.exe",
       "\"C:\\Program Files\\VintrelAgent\\vintrel-agent-tray.exe\"",
       "C:\\Program Files\\VintrelAgent"},
      {"C:\\tray.exe", "\"C:\\tray.exe\"", "C:\\"},
      {"D:/tools/tray.exe", "\"D:/tools/tray.exe\"", "D:/tools"},
      {"\\\\server\\share\\tray.exe", "\"\\\\server\\share\\tray.exe\"", "\\\\server\\share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeShell shell;
    ASSERT_TRUE(startAsSignedInUser(shell, c.path));
    EXPECT_EQ(shell.application, c.path);
    EXPECT_EQ(shell.commandLine, c.commandLine);
    EXPECT_EQ(shell.directory, c.directory);
  }
}

TEST(StartAsSignedInUser, PathWithNulIsRefusedBeforeTheStart) {
  FakeShell shell;
  // The explicit length keeps the NUL inside the view: 4 characters for "C:\a", the NUL, then 5
  // for "b.exe" make 10. Without it the view would end after the first 4.
  auto r = startAsSignedInUser(shell, std::string_view("C:\\a\0b.exe", 10));
  ASSERT_FALSE(r);
  // The check sits after the token steps, so these have run, but createProcess has not.
  EXPECT_EQ(shell.calls.back(), "duplicateToken");
}

TEST(WindowsFolder, Cases) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"C:\\a\\b.exe", "C:\\a"}, {"C:\\b.exe", "C:\\"}, {"\\b.exe", "\\"},
      {"C:b.exe", "C:"},         {"b.exe", "."},        {"C:\\a\\b\\", "C:\\a\\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(windowsFolder(c.path), c.want);
  }
}

// ---- StartForUser, StopForUser ----

struct FakeTime {
  Clock::time_point t{};
  std::vector<std::chrono::milliseconds> sleeps;
  // The returned functions hold a pointer to this object, so it has to outlive the clock made from
  // it and must not be moved meanwhile.
  waitClock clock() {
    return waitClock{
        .now = [this] { return t; },
        .sleep =
            [this](std::chrono::milliseconds d) {
              // Time advances by exactly what was asked, so a wait of many seconds finishes at
              // once and its length can be computed from `t`.
              sleeps.push_back(d);
              t += d;
            },
    };
  }
};

// Shared by the fake manager and its service, so that calls on both fall into one order, the close
// included.
struct Log {
  std::vector<std::string> calls;
};

// A service whose readings follow a script (the last one stays; absent: the reading
// fails), answering start and stop with a code.
struct FakeUserService final : userService {
  // Has to be set before the service is destroyed, because the destructor writes to it. It points
  // into the FakeUserCalls that made the service, which must live longer.
  Log* log;
  std::deque<std::optional<std::uint32_t>> script;
  std::uint32_t startCode = 0, stopCode = 0;
  ~FakeUserService() override { log->calls.push_back("close service"); }
  base::Result<std::uint32_t> status() override {
    log->calls.push_back("status");
    std::optional<std::uint32_t> s = script.front();
    // Keeps the last entry in place: with two start-pending entries and a running one, the third
    // and later readings all give running. The script must hold at least one entry, as front() is
    // called without a check.
    if (script.size() > 1) script.pop_front();
    if (!s) return base::fail("the status couldn't be read");
    return *s;
  }
  std::uint32_t start() override {
    log->calls.push_back("start");
    return startCode;
  }
  std::uint32_t stop() override {
    log->calls.push_back("stop");
    return stopCode;
  }
};

struct FakeUserCalls final : userCalls {
  Log log;
  bool connects = true;
  std::uint32_t openCode = 0;  // non-zero: the open fails with it
  std::vector<std::uint32_t> accesses;
  std::deque<std::optional<std::uint32_t>> script{win::kRunning};
  std::uint32_t startCode = 0, stopCode = 0;

  base::Result<void> connect() override {
    log.calls.push_back("connect");
    if (!connects) return base::fail("the service control manager isn't there");
    return {};
  }
  // Copies the script and the answers at the time of the open, so a test has to set them before it
  // calls the code.
  std::unique_ptr<userService> open(std::uint32_t access, std::uint32_t& code) override {
    log.calls.push_back("open");
    accesses.push_back(access);
    if (openCode != 0) {
      code = openCode;
      return nullptr;
    }
    auto s = std::make_unique<FakeUserService>();
    s->log = &log;
    s->script = script;
    s->startCode = startCode;
    s->stopCode = stopCode;
    return s;
  }
  base::Error error(std::uint32_t code) override {
    // Puts the number in the text, so a case can tell which code reached the error.
    return base::Error("windows error " + std::to_string(code));
  }
};

TEST(WithUserHandle, OpensAndFails) {
  struct Case {
    std::string name;
    bool connects;
    std::uint32_t openCode;
    std::vector<std::string> calls;
    std::optional<std::string> error;
  } cases[] = {
      {"the operation runs", true, 0, {"connect", "open", "op", "close service"}, std::nullopt},
      {"no manager", false, 0, {"connect"}, "the service control manager isn't there"},
      {"denied",
       true,
       win::kAccessDenied,
       {"connect", "open"},
       "only an administrator can start or stop it on this PC (run vintrel-agent install again "
       "to allow it)"},
      {"not installed", true, win::kDoesNotExist, {"connect", "open"}, "windows error 1060"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUserCalls calls;
    calls.connects = c.connects;
    calls.openCode = c.openCode;
    auto r = withUserHandle(calls, 0x14, [&](userService&) -> base::Result<void> {
      calls.log.calls.push_back("op");
      return {};
    });
    EXPECT_EQ(calls.log.calls, c.calls);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
  }
}

// The error has to survive the closing of the service, and the close must happen although the
// operation failed.
TEST(WithUserHandle, OperationErrorComesBackAfterTheClose) {
  FakeUserCalls calls;
  auto r = withUserHandle(calls, 0x24, [](userService&) -> base::Result<void> {
    return base::fail("the operation failed");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the operation failed");
  EXPECT_EQ(calls.log.calls.back(), "close service");
}

TEST(ForUser, StartAndStop) {
  enum Op { Start, Stop };
  struct Case {
    std::string name;
    Op op;
    std::uint32_t code;  // what StartService or ControlService answers
    std::deque<std::optional<std::uint32_t>> script;
    std::vector<std::string> calls;
    std::optional<std::string> error;
    size_t sleeps;
  } cases[] = {
      {"start, running at the first reading",
       Start,
       0,
       {win::kRunning},
       {"connect", "open", "start", "status", "close service"},
       std::nullopt,
       0},
      {"start, running after two readings",
       Start,
       0,
       {win::kStartPending, win::kStartPending, win::kRunning},
       {"connect", "open", "start", "status", "status", "status", "close service"},
       std::nullopt,
       2},
      {"start, already running",
       Start,
       win::kServiceAlreadyRunning,
       {win::kRunning},
       {"connect", "open", "start", "status", "close service"},
       std::nullopt,
       0},
      {"start refused",
       Start,
       1058,
       {win::kStopped},
       {"connect", "open", "start", "close service"},
       "windows error 1058",
       0},
      {"start, a stop is not success",
       Start,
       win::kServiceNotActive,
       {win::kStopped},
       {"connect", "open", "start", "close service"},
       "windows error 1062",
       0},
      {"start, the reading fails",
       Start,
       0,
       {std::nullopt},
       {"connect", "open", "start", "status", "close service"},
       "the status couldn't be read",
       0},
      {"stop, stopped after a reading",
       Stop,
       0,
       {win::kStopPending, win::kStopped},
       {"connect", "open", "stop", "status", "status", "close service"},
       std::nullopt,
       1},
      {"stop, not running",
       Stop,
       win::kServiceNotActive,
       {win::kStopped},
       {"connect", "open", "stop", "status", "close service"},
       std::nullopt,
       0},
      {"stop refused",
       Stop,
       1052,
       {win::kRunning},
       {"connect", "open", "stop", "close service"},
       "windows error 1052",
       0},
      {"stop, already running is not success",
       Stop,
       win::kServiceAlreadyRunning,
       {win::kRunning},
       {"connect", "open", "stop", "close service"},
       "windows error 1056",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUserCalls calls;
    calls.script = c.script;
    (c.op == Start ? calls.startCode : calls.stopCode) = c.code;
    FakeTime time;
    auto r = c.op == Start ? startForUser(calls, time.clock()) : stopForUser(calls, time.clock());
    EXPECT_EQ(calls.log.calls, c.calls);
    EXPECT_EQ(calls.accesses, std::vector<std::uint32_t>{c.op == Start ? 0x14u : 0x24u});
    EXPECT_EQ(time.sleeps, std::vector<std::chrono::milliseconds>(c.sleeps, 300ms));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
  }
}

TEST(ForUser, GivesUpAfterTwentySeconds) {
  struct Case {
    std::string name;
    bool start;
    std::uint32_t stuck;
  } cases[] = {{"start", true, win::kStartPending}, {"stop", false, win::kStopPending}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUserCalls calls;
    calls.script = {c.stuck};
    FakeTime time;
    const Clock::time_point began = time.t;
    auto r = c.start ? startForUser(calls, time.clock()) : stopForUser(calls, time.clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "timed out waiting for the service");
    // The last reading comes after the limit, at most one interval past it.
    EXPECT_GT(time.t - began, 20s);
    EXPECT_LE(time.t - began, 20s + 300ms);
    EXPECT_EQ(calls.log.calls.back(), "close service");
  }
}

}  // namespace
}  // namespace vintrel::service
