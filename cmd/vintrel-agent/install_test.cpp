/*
 * Runs the install and uninstall commands against a recording installer and a fake platform, then
 * compares the exact text written, the error returned and the ordered list of system calls. The
 * lock's release is recorded like a call, so the place of "unlock" in a list shows what was done
 * while the lock was held. Configuration files are real ones, written below a test folder that
 * ProgramData points to. The expected texts are spelled out here, so a change of wording in the
 * commands has to be made in both places.
 */
#include "cmd/vintrel-agent/install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "cmd/vintrel-agent/fake_platform_test.h"
#include "cmd/vintrel-agent/words_test.h"
#include "internal/config/config.h"
#include "internal/config/protect.h"
#include "internal/config/testdir.h"
#include "tests/support/env.h"

namespace vintrel::cmd {
namespace {

using base::Result;

// Only an answer of the fake installer, repeated in the expected text; nothing is written to this
// place.
const std::string kPath = R"(C:\Program Files\VintrelAgent\vintrel-agent.exe)";
// Built from kPath, so it has to stay below it: globals of one source file are initialised in the
// order they are defined. The version is written out, so this line changes whenever kVersion does.
const std::string kInstalled = "Installed 0.3.0 at " + kPath +
                               " and running: it reports to the dashboard at the pace the "
                               "dashboard sets, and starts with " WORDS_STARTS_WITH ".\n";
const std::string kIconThere =
    "Its icon is in the notification area (by the clock): right-click it to stop or start "
    "reporting.\n";
// The text for all three parts found: service, files and token. It matches the default answers of
// FakeInstaller below.
const std::string kRemoved =
    "Removed the service, the agent and its token. Remove the PC on the dashboard too, so its "
    "token stops working there.\n";

// The installer's answers, and what the commands asked of it.
struct FakeInstaller {
  // By default the installer succeeds and reports no tray icon and no program taken over, so
  // install prints the "Installed" line alone.
  Result<service::InstallResult> installed = service::InstallResult{.Path = kPath};
  Result<service::Removed> uninstalled = service::Removed{.Service = true, .Files = true};
  // The value says whether a file was there, so true puts the token in the closing line; an error
  // here stands for a file that couldn't be deleted.
  Result<bool> configRemoved = true;
  std::optional<base::Error> lockError;
  std::vector<std::string> calls;

  // The functions hold a pointer to this object, so it must outlive the InstallSystem it returns.
  // They read the answers when called, not when built, so a test may change an answer afterwards.
  // startElevated, readLine and exit stay empty, and calling an empty std::function throws: a test
  // of --from-settings has to set them itself.
  InstallSystem seam() {
    return InstallSystem{
        .install =
            [this](std::string_view d, std::string_view n) {
              // Both arguments are recorded, which shows that the dashboard and the name from the
              // loaded configuration reach the installer, in this order.
              calls.push_back("install " + std::string(d) + " " + std::string(n));
              return installed;
            },
        .uninstall =
            [this] {
              calls.push_back("uninstall");
              return uninstalled;
            },
        .lock = [this]() -> Result<service::InstallLock> {
          // Recorded before the answer is chosen, so a refused lock leaves "lock" in the list with
          // no "unlock" after it.
          calls.push_back("lock");
          if (lockError) return std::unexpected(*lockError);
          // The callback runs when the command lets go of the lock, at the end of its scope,
          // whether it succeeded or failed.
          return service::InstallLock([this] { calls.push_back("unlock"); });
        },
        .removeConfig =
            [this](const std::string& path) {
              calls.push_back("removeConfig " + path);
              return configRemoved;
            },
        .removeDataFolders = [this] { calls.push_back("removeDataFolders"); },
    };
  }
};

class Commands : public testing::Test {
 protected:
  // The configuration in its default place, where the service reads it.
  void SetUp() override {
    // Asked for here, when data_ has already pointed ProgramData into the test folder. Setting the
    // variable to the default place passes install's check that the service will read the same
    // file.
    path_ = config::DefaultPath();
    fake_.env["VINTREL_AGENT_CONFIG"] = path_;
  }
  // Not part of SetUp, because some tests need a PC without a configuration. The dashboard and
  // name saved here are the ones expected in the recorded install call.
  void paired() {
    ASSERT_TRUE(config::Save(
        path_,
        config::Config{.dashboard = "https://dash.example.com", .token = "t", .name = "Lab PC"}));
  }

  // Stays above data_, whose initialiser asks it for a path: members are built in the order they
  // are declared.
  config::TestDir dir_;
  test::ScopedEnv data_{"ProgramData", dir_.path("data")};
  std::string path_;
  FakePlatform fake_;
  FakeInstaller installer_;
};

// One case for each way the message can end. In the first, TrayPlaced and TrayStarted are both
// true and only the started text is expected, so TrayStarted is tested first. In the last, the
// line break in TookOver must come out as a backslash and an n.
TEST_F(Commands, InstallLines) {
  struct Case {
    const char* name;
    service::InstallResult result;
    std::string want;
  } cases[] = {
      {"tray started",
       {.Path = kPath, .TrayPlaced = true, .TrayStarted = true},
       kInstalled + kIconThere},
      {"no desktop",
       {.Path = kPath,
        .TrayPlaced = true,
        .TrayProblem =
            "no desktop here (signed in remotely?): the tray icon appears at the next sign-in"},
       kInstalled +
           "Its icon appears in the notification area at the next sign-in (no desktop here "
           "(signed in remotely?): the tray icon appears at the next sign-in).\n"},
      {"no tray program in this build", {.Path = kPath}, kInstalled},
      {"a service of that name that ran another program",
       {.Path = kPath, .TookOver = "C:\\Tools\\other.exe\n--service"},
       kInstalled + "The service VintrelAgent ran another program before (C:\\Tools\\other.exe\\n"
                    "--service): it runs this agent now.\n"},
  };
  // Once is enough for all cases: install reads the configuration and leaves it in place.
  paired();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes are shared by the cases and only ever append, so what the case before left has to
    // go first.
    fake_.out.clear();
    installer_.calls.clear();
    installer_.installed = c.result;
    Platform p = fake_.platform();
    ASSERT_TRUE(install(p, installer_.seam()));
    EXPECT_EQ(fake_.out, c.want);
    EXPECT_EQ(installer_.calls, (std::vector<std::string>{
                                    "lock", "install https://dash.example.com Lab PC", "unlock"}));
  }
}

// Three failures at different depths: before the lock, on loading the configuration, and in the
// installer itself. In each, the error comes back unchanged and nothing is printed.
TEST_F(Commands, InstallRefusals) {
  struct Case {
    const char* name;
    bool elevated;
    bool paired;
    std::optional<base::Error> installError;
    std::string wantError;
    bool installerCalled;
  } cases[] = {
      {"not elevated", false, true, std::nullopt, "Installing the service" WORDS_NEEDS_ADMIN,
       false},
      {"not paired", true, false, std::nullopt,
       "this PC isn't paired yet: run vintrel-agent pair <dashboard> <code> first", false},
      {"the installer fails", true, true,
       base::Error("installed, but it didn't start: the service did not respond"),
       "installed, but it didn't start: the service did not respond", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, so the unpaired one can't find a configuration saved by
    // the fixture or by the case before. DefaultPath has to be asked after the variable is set.
    config::TestDir dir;
    test::ScopedEnv data("ProgramData", dir.path("data"));
    const std::string path = config::DefaultPath();
    if (c.paired) {
      ASSERT_TRUE(config::Save(
          path, config::Config{.dashboard = "https://d.example.com", .token = "t", .name = "n"}));
    }
    FakePlatform fake;
    fake.env["VINTREL_AGENT_CONFIG"] = path;
    fake.elevated = c.elevated;
    FakeInstaller installer;
    if (c.installError) installer.installed = std::unexpected(*c.installError);
    Platform p = fake.platform();
    auto got = install(p, installer.seam());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.wantError);
    // Counts the install call instead of comparing the whole list, because the unpaired case has
    // already taken and released the lock when loading fails.
    EXPECT_EQ(std::count(installer.calls.begin(), installer.calls.end(),
                         "install https://d.example.com n"),
              c.installerCalled ? 1 : 0);
    EXPECT_EQ(fake.out, "");
  }
}

// The service never sees the console's VINTREL_AGENT_CONFIG, so an install with the
// configuration elsewhere would end in a service that can't start: refused, nothing
// touched. Pointing it at the default place itself (in any letter case on Windows) is
// no reason to refuse.
TEST_F(Commands, InstallRefusedWithTheConfigurationElsewhere) {
  // A configuration exists in both places, so the refusal can only come from the path and not from
  // a missing file.
  paired();
  const std::string elsewhere = dir_.path("elsewhere.json");
  ASSERT_TRUE(config::Save(
      elsewhere, config::Config{.dashboard = "https://d.example.com", .token = "t", .name = "n"}));
  fake_.env["VINTREL_AGENT_CONFIG"] = elsewhere;
  Platform p = fake_.platform();
  auto got = install(p, installer_.seam());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "VINTREL_AGENT_CONFIG names " + elsewhere +
                                    ", but the service reads only " + path_ +
                                    ": unset VINTREL_AGENT_CONFIG, pair again, then install");
  // Not even "lock" is recorded: the paths are compared before the lock is asked for.
  EXPECT_TRUE(installer_.calls.empty());

  // With the variable gone the default place is used, where paired() has saved a configuration, so
  // the same call now succeeds.
  fake_.env.erase("VINTREL_AGENT_CONFIG");
  EXPECT_TRUE(install(p, installer_.seam()));
  if (config::hostPathStyle == config::PathStyle::windows) {
    installer_.calls.clear();
    std::string upper = path_;
    // toupper is undefined for negative values other than EOF, and a char above 127 may be
    // negative, hence the cast to unsigned char first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    fake_.env["VINTREL_AGENT_CONFIG"] = upper;
    EXPECT_TRUE(install(p, installer_.seam()));
  }
}

// Both commands hold the installation lock for their whole work; a second one that
// can't get it changes nothing.
TEST_F(Commands, TheInstallationLock) {
  paired();
  {
    Platform p = fake_.platform();
    ASSERT_TRUE(uninstall(p, {}, installer_.seam()));
    // "unlock" comes last, after the data folders, so the lock covers the whole removal.
    EXPECT_EQ(installer_.calls,
              (std::vector<std::string>{"lock", "uninstall", "removeConfig " + path_,
                                        "removeDataFolders", "unlock"}));
  }
  // The configuration must be there for the last check in the loop, that a refused command left it
  // alone, to mean anything.
  paired();
  const base::Error busy(
      "another install, uninstall or update of the agent is running: wait until it has "
      "finished, then try again");
  for (const char* command : {"install", "uninstall"}) {
    SCOPED_TRACE(command);
    FakeInstaller installer;
    installer.lockError = busy;
    Platform p = fake_.platform();
    auto got = std::string(command) == "install" ? install(p, installer.seam())
                                                 : uninstall(p, {}, installer.seam());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), busy.text());
    // Nothing follows the refused lock: no installer, no removal, and no release of a lock that
    // was never held.
    EXPECT_EQ(installer.calls, std::vector<std::string>{"lock"});
    EXPECT_TRUE(config::TestDir::exists(path_));
  }
}

// Each failing case stops the removal one step later than the one before, and wantCalls shows how
// far it got.
TEST_F(Commands, Uninstall) {
  struct Case {
    const char* name;
    bool elevated;
    std::optional<base::Error> uninstallError;
    std::optional<base::Error> removeError;
    std::string wantError;  // empty: success, with the line
    std::vector<std::string> wantCalls;
  };
  // Made inside the test because path_ has its value only once SetUp has run.
  const std::string remove = "removeConfig " + path_;
  const Case cases[] = {
      {"done",
       true,
       std::nullopt,
       std::nullopt,
       "",
       {"lock", "uninstall", remove, "removeDataFolders", "unlock"}},
      {"not elevated: nothing removed",
       false,
       std::nullopt,
       std::nullopt,
       "Removing the service" WORDS_NEEDS_ADMIN,
       {}},
      {"the uninstaller fails: the configuration stays",
       true,
       base::Error("couldn't remove the service: access is denied"),
       std::nullopt,
       "couldn't remove the service: access is denied",
       {"lock", "uninstall", "unlock"}},
      {"the configuration can't be removed",
       true,
       std::nullopt,
       base::Error("couldn't delete it: access is denied"),
       "couldn't delete it: access is denied",
       {"lock", "uninstall", remove, "unlock"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.out.clear();
    fake_.elevated = c.elevated;
    // A new installer for each case starts with an empty list and the successful answers; the case
    // then replaces only the answer that should fail.
    FakeInstaller installer;
    if (c.uninstallError) installer.uninstalled = std::unexpected(*c.uninstallError);
    if (c.removeError) installer.configRemoved = std::unexpected(*c.removeError);
    Platform p = fake_.platform();
    auto got = uninstall(p, {}, installer.seam());
    if (c.wantError.empty()) {
      EXPECT_TRUE(got);
      EXPECT_EQ(fake_.out, kRemoved);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.wantError);
      EXPECT_EQ(fake_.out, "");
    }
    // When the configuration can't be deleted, "removeDataFolders" is missing but "unlock" is
    // there: the early return skips the folders and still gives the lock back.
    EXPECT_EQ(installer.calls, c.wantCalls);
  }
}

// What Settings › Apps runs: not elevated, the agent starts itself again elevated and
// ends; elevated, it uninstalls and shows the result, or the error, until Enter.
TEST_F(Commands, UninstallFromSettings) {
  const std::string remove = "removeConfig " + path_;
  const std::string kEnter = "\nPress Enter to close this window.";
  struct Case {
    const char* name;
    bool elevated;
    std::optional<base::Error> elevateError;
    std::optional<base::Error> uninstallError;
    std::string wantOut, wantErr;
    std::vector<std::string> wantCalls;
    // Empty when the command should succeed and never call exit; otherwise the status exit must
    // get, and an error is expected from the command as well.
    std::optional<int> wantExit;
  };
  const Case cases[] = {
      {"elevated: removed, then Enter",
       true,
       std::nullopt,
       std::nullopt,
       kRemoved + kEnter,
       "",
       {"lock", "uninstall", remove, "removeDataFolders", "unlock", "readLine"},
       std::nullopt},
      {"elevated, but the removal fails: the error stays until Enter",
       true,
       std::nullopt,
       base::Error("couldn't remove the service: access is denied"),
       kEnter,
       "error: couldn't remove the service: access is denied\n",
       {"lock", "uninstall", "unlock", "readLine"},
       1},
      {"not elevated: starts itself elevated and leaves the rest to it",
       false,
       std::nullopt,
       std::nullopt,
       "",
       "",
       {"startElevated uninstall --from-settings"},
       std::nullopt},
      {"not elevated, and consent refused: nothing removed, the error until Enter",
       false,
       base::Error("The operation was canceled by the user."),
       std::nullopt,
       kEnter,
       "error: couldn't start the agent as administrator: The operation was canceled by the "
       "user.\n",
       {"startElevated uninstall --from-settings", "readLine"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paired();
    fake_.out.clear();
    fake_.err.clear();
    fake_.elevated = c.elevated;
    FakeInstaller installer;
    if (c.uninstallError) installer.uninstalled = std::unexpected(*c.uninstallError);
    // Starts from the usual fake and fills in the three functions that only --from-settings uses.
    // They refer to this round's locals, which live until the round ends.
    InstallSystem s = installer.seam();
    std::optional<int> exited;
    s.startElevated = [&](std::string_view params) -> Result<void> {
      installer.calls.push_back("startElevated " + std::string(params));
      if (c.elevateError) return std::unexpected(*c.elevateError);
      return {};
    };
    // Recorded in the same list as the lock, so the expected order, "unlock" before "readLine",
    // shows that the wait for Enter happens with the lock free.
    s.readLine = [&] { installer.calls.push_back("readLine"); };
    // Unlike the real one this returns, so uninstall carries on to its last return and hands the
    // error back to the test.
    s.exit = [&](int status) { exited = status; };
    Platform p = fake_.platform();
    auto got = uninstall(p, {"--from-settings"}, s);
    EXPECT_EQ(got.has_value(), !c.wantExit.has_value());
    EXPECT_EQ(fake_.out, c.wantOut);
    // The error is written by the command itself, since no dispatcher runs here. When the elevated
    // copy was started, both texts are empty: that copy does the talking.
    EXPECT_EQ(fake_.err, c.wantErr);
    EXPECT_EQ(installer.calls, c.wantCalls);
    EXPECT_EQ(exited, c.wantExit);
  }
}

// With the real removal: a configuration that is there goes, one that isn't is no error,
// and the closing line says which.
TEST_F(Commands, UninstallRemovesTheConfiguration) {
  // The order matters: the first round's removal leaves no file, and the second doesn't pair
  // again, so it meets an absent configuration.
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "present" : "absent");
    if (present) paired();
    fake_.out.clear();
    InstallSystem s = installer_.seam();
    // Only this step is real. The service and the agent's files are still the fake's answer, so
    // the two closing lines differ by the token alone.
    s.removeConfig = config::Remove;
    Platform p = fake_.platform();
    ASSERT_TRUE(uninstall(p, {}, s));
    EXPECT_FALSE(config::TestDir::exists(path_));
    EXPECT_EQ(fake_.out, present ? kRemoved : "Removed the service and the agent.\n");
  }
}

// The closing line names what was there, and says so when nothing was.
TEST(UninstalledText, NamesWhatWasRemoved) {
  struct Case {
    // The braces in the cases give Service first and Files second: {false, true} means that the
    // service was absent but the agent's files were found.
    service::Removed removed;
    bool token;
    std::string want;
  } cases[] = {
      {{true, true}, true, kRemoved},
      {{true, true}, false, "Removed the service and the agent.\n"},
      {{true, false},
       true,
       "Removed the service and its token. Remove the PC on the dashboard too, so its token "
       "stops working there.\n"},
      {{false, false},
       true,
       "The service wasn't installed here; removed the token. Remove the PC on the dashboard "
       "too, so its token stops working there.\n"},
      {{false, true}, false, "The service wasn't installed here; removed the agent.\n"},
      {{false, false},
       false,
       "Nothing to remove: the service isn't installed here, and this PC has no token.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(uninstalledText(c.removed, c.token), c.want);
  }
}

// Through the dispatcher, with the real installer behind it: without elevation nothing is
// reached, whatever the configuration.
TEST_F(Commands, DispatchedWithoutElevation) {
  // Goes through dispatch with no fake installer, so the elevation check is what keeps the real
  // one from running. The error returned by the command is printed with "error: " before it.
  struct Case {
    const char* command;
    const char* want;
  } cases[] = {
      {"install", "error: Installing the service" WORDS_NEEDS_ADMIN "\n"},
      {"uninstall", "error: Removing the service" WORDS_NEEDS_ADMIN "\n"},
  };
  paired();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A fresh platform each time, so err holds the text of this command only.
    FakePlatform fake;
    fake.env["VINTREL_AGENT_CONFIG"] = path_;
    fake.elevated = false;
    Platform p = fake.platform();
    EXPECT_EQ(dispatch({c.command}, p), 1);
    EXPECT_EQ(fake.err, c.want);
    EXPECT_EQ(fake.out, "");
    // The file survives even the uninstall, which checks for elevation before it removes anything.
    EXPECT_TRUE(config::TestDir::exists(path_));
  }
}

}  // namespace
}  // namespace vintrel::cmd
