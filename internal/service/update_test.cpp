/*
 * Tests the updater at three levels: the helpers that quote arguments and build names and paths,
 * whole runs against files in memory, and, off Windows, real runs with shell scripts as programs.
 * For the runs in memory, FakeFiles hands RunUpdate a set of closures over its own maps and log. A
 * test plants a fault or a file there, calls RunUpdate, and then reads the log for the order of
 * steps, ranBytes for what was started, and files for what was left behind.
 */
#include "internal/service/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/protect.h"
#include "internal/config/testdir.h"
#include "internal/service/install.h"
#include "tests/support/env.h"

namespace vintrel::service {
namespace {

using base::Error;
using base::Result;

// Quotes go around a text that is empty or holds a space, tab, newline, vertical tab or quote; a
// path without these stays bare, backslashes included. One backslash before a quote comes out as
// three: two for itself and one that escapes the quote.
TEST(QuoteArg, WindowsRules) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"install", "install"},
      {"", "\"\""},
      {"C:\\Program Files\\VintrelAgent\\vintrel-agent.exe",
       "\"C:\\Program Files\\VintrelAgent\\vintrel-agent.exe\""},
      {"C:\\ProgramData\\VintrelAgent\\update\\vintrel-agent-0.4.0.exe",
       "C:\\ProgramData\\VintrelAgent\\update\\vintrel-agent-0.4.0.exe"},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},  // a backslash before a quote is doubled, and the quote escaped
      {"a b\\", "\"a b\\\\\""},      // a trailing backslash is doubled before the closing quote
      {"a b\\\\", "\"a b\\\\\\\\\""},  // and so are several
      {"a\\\\b c", "\"a\\\\b c\""},    // backslashes elsewhere stay as they are
      {"tab\there", "\"tab\there\""},
      {"line\nend", "\"line\nend\""},
      {"v\vt", "\"v\vt\""},
      {"\"", "\"\\\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoteArg(c.in), c.want);
  }
  // Each argument is quoted by itself and the results are joined with one space; no arguments give
  // an empty line.
  EXPECT_EQ(commandLine({"C:\\Program Files\\a.exe", "install"}),
            "\"C:\\Program Files\\a.exe\" install");
  EXPECT_EQ(commandLine({}), "");
}

// The version becomes part of a file name, so separators, colons, control characters, wildcards,
// quotes, angle brackets and bars are refused, and so is an empty text. Dots in a row, as in
// 1.2.3-a..b, are accepted: without a separator they can't lead out of the folder.
TEST(NewFileName, OnlyTextsThatStayOneName) {
  struct Case {
    const char* version;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {"0.4.0", "vintrel-agent-0.4.0.exe"},
      {"0.4.0-rc.1", "vintrel-agent-0.4.0-rc.1.exe"},
      {"1.2.3-a..b", "vintrel-agent-1.2.3-a..b.exe"},
      {"../0.4.0", nullptr},
      {"..\\..\\Windows\\x", nullptr},
      {"0.4.0/x", nullptr},
      {"C:0.4.0", nullptr},
      {"0.4.0:stream", nullptr},
      {"", nullptr},
      {"0.4.0\x01", nullptr},
      {"0.4.0*", nullptr},
      {"0.4.0?", nullptr},
      {"0.4.0\"", nullptr},
      {"0.4.0<>|", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto r = newFileName(c.version);
    if (c.want == nullptr) {
      ASSERT_FALSE(r);
      // Only this part of the message is fixed; the words around it may change without breaking
      // the test.
      EXPECT_NE(r.error().text().find("can't be part of a file name"), std::string::npos)
          << r.error().text();
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// With VINTREL_AGENT_CONFIG pointing elsewhere, the data and update folders must still come from
// ProgramData, so a moved configuration doesn't move the update.
TEST(UpdatePlaces, AlwaysTheDefaultDataFolder) {
  config::TestDir dir;
  test::ScopedEnv data("ProgramData", dir.path("data"));
  test::ScopedEnv files("ProgramFiles", dir.path("programs"));
  test::ScopedEnv moved("VINTREL_AGENT_CONFIG", dir.path("elsewhere/config.json"));
  UpdatePlaces p = updatePlaces();
  EXPECT_EQ(p.dataDir, dir.path("data/VintrelAgent"));
  EXPECT_EQ(p.folder, dir.path("data/VintrelAgent/update"));
  // On Windows the expected path is what InstalledPath() reports; the path built from the
  // ProgramFiles variable is expected only on other hosts.
  if (config::hostPathStyle == config::PathStyle::windows) {
    EXPECT_EQ(p.installed, InstalledPath());
  } else {
    EXPECT_EQ(p.installed, dir.path("programs/VintrelAgent/vintrel-agent.exe"));
  }
}

// What a killed update left in the update folder goes at uninstall, read-only or not: the
// files, a run's own folder with its files, then the folder itself.
TEST(RemoveUpdateFolder, TakesWhatKilledUpdatesLeft) {
  config::TestDir dir;
  const std::string folder = dir.path("update");
  std::filesystem::create_directories(config::fsPath(dir.path("update/run-x1y2")));
  config::TestDir::write(dir.path("update/vintrel-agent-0.4.0.exe"), "new");
  config::TestDir::write(dir.path("update/vintrel-agent-previous.exe"), "old");
  config::TestDir::write(dir.path("update/run-x1y2/vintrel-agent-0.4.0.exe"), "new");
  // With no write permission left, this file covers the read-only case.
  std::filesystem::permissions(config::fsPath(dir.path("update/vintrel-agent-previous.exe")),
                               std::filesystem::perms::owner_read);
  removeUpdateFolder(folder);
  EXPECT_FALSE(config::TestDir::exists(folder));
  removeUpdateFolder(folder);  // gone already: nothing to do
}

// Paths as the host joins them.
std::string hostPath(std::string p) {
  if (config::hostPathStyle == config::PathStyle::windows) {
    for (char& c : p) c = c == '/' ? '\\' : c;
  }
  return p;
}

// Files in memory, every operation recorded, any of them made to fail.
struct FakeFiles {
  // Path to content. Folders have no entry here, so removing one is logged but erases nothing.
  std::map<std::string, std::string> files;
  std::vector<std::string> log;
  std::string out;
  std::map<std::string, Error> failing;         // "op path" -> its error
  std::map<std::string, std::string> stuck;     // planted files that a delete can't remove
  std::map<std::string, std::string> ranBytes;  // what each install run found at its path
  std::map<std::string, std::string> swapped;   // files replaced right after they were written

  std::optional<Error> failure(const std::string& op, const std::string& path) {
    auto it = failing.find(op + " " + path);
    if (it == failing.end()) return std::nullopt;
    return it->second;
  }

  // The closures capture this, so the result may be used only while this object lives at the same
  // address. Assigning a new FakeFiles to fs keeps that address. The file operations are logged
  // before their failure check, so a call that fails still shows in the log.
  UpdateFiles files_() {
    UpdateFiles f;
    f.lock = [this]() -> Result<InstallLock> {
      log.push_back("lock");
      if (auto e = failure("lock", "")) return base::fail(*e);
      // The unlock step is a callback, so the log shows when the lock was let go relative to the
      // other steps.
      return InstallLock([this] { log.push_back("unlock"); });
    };
    f.protectDir = [this](const std::string& p) -> Result<void> {
      log.push_back("protect " + p);
      if (auto e = failure("protect", p)) return base::fail(*e);
      return {};
    };
    f.remove = [this](const std::string& p) -> Result<void> {
      log.push_back("remove " + p);
      if (stuck.count(p)) return base::fail("couldn't delete " + p);
      files.erase(p);
      return {};
    };
    f.createNew = [this](const std::string& p, std::string_view bytes) -> Result<void> {
      log.push_back("create " + p);
      if (auto e = failure("create", p)) return base::fail(*e);
      // An existing name fails, as with an exclusive create on disk, so a leftover that wasn't
      // cleared beforehand would stop the run.
      if (files.count(p) || stuck.count(p)) return base::fail("couldn't create " + p + ": exists");
      files[p] = std::string(bytes);
      return {};
    };
    f.clear = [this](const std::string& folder) {
      log.push_back("clear " + folder);
      for (auto it = files.begin(); it != files.end();) {
        // erase returns the next valid iterator, which keeps the loop going while it deletes. The
        // prefix match also takes files in deeper folders, such as those under run-old.
        it = it->first.starts_with(folder) ? files.erase(it) : std::next(it);
      }
    };
    f.makeRunFolder = [this](const std::string& folder) -> Result<std::string> {
      log.push_back("mkrun " + folder);
      if (auto e = failure("mkrun", folder)) return base::fail(*e);
      // The fixed name run-1 lets the fixture spell out the full paths before the run.
      return hostPath(folder + "/run-1");
    };
    f.hold = [this](const std::string& p, std::string_view bytes) -> Result<std::function<void()>> {
      log.push_back("hold " + p);
      if (auto e = failure("hold", p)) return base::fail(*e);
      // What another process put there between the write and the hold.
      if (auto it = swapped.find(p); it != swapped.end()) files[p] = it->second;
      if (files[p] != bytes)
        return base::fail(p + " changed after it was written, so it wasn't run");
      return std::function<void()>([this, p] { log.push_back("release " + p); });
    };
    // A missing file is an error here; NotInstalledYetHasNoRollback relies on that to stand for a
    // machine with no version installed.
    f.read = [this](const std::string& p) -> Result<std::string> {
      log.push_back("read " + p);
      auto it = files.find(p);
      if (it == files.end()) return base::fail("couldn't read " + p);
      return it->second;
    };
    f.install = [this](const std::string& p) -> Result<void> {
      log.push_back("install " + p);
      auto it = files.find(p);
      ranBytes[p] = it == files.end() ? "<none>" : it->second;
      if (auto e = failure("install", p)) return base::fail(*e);
      return {};
    };
    f.out = [this](std::string_view s) { out += s; };
    return f;
  }
};

// Holds the paths that a run of version 0.4.0 uses and a FakeFiles with an installed version in
// it. Tests that loop over cases assign a fresh FakeFiles and add the installed file again, so
// that neither the log nor a planted fault carries over from one case to the next.
class RunUpdateTest : public testing::Test {
 protected:
  const UpdatePlaces places{hostPath("D/update"), "D", hostPath("P/vintrel-agent.exe")};
  const std::string runDir = hostPath("D/update/run-1");
  const std::string newFile = hostPath("D/update/run-1/vintrel-agent-0.4.0.exe");
  const std::string previous = hostPath("D/update/run-1/vintrel-agent-previous.exe");
  FakeFiles fs;

  void SetUp() override { fs.files[places.installed] = "current bytes"; }
  Result<void> run() { return RunUpdate("new bytes", "0.4.0", places, fs.files_()); }
  // Only the installed executable is left.
  void expectFolderEmpty() {
    EXPECT_EQ(fs.files.count(newFile), 0u);
    EXPECT_EQ(fs.files.count(previous), 0u);
    EXPECT_EQ(fs.files.count(places.installed), 1u);
  }
};

// The whole log is compared, so a change in the order of steps fails here. The lock comes before
// any change, the folder is made private and emptied before the run's own folder is made, and the
// previous copy is ready and held before the new file runs. Releases come before removals, since a
// file held on Windows can't be deleted.
TEST_F(RunUpdateTest, Success) {
  ASSERT_TRUE(run());
  EXPECT_EQ(fs.out, "");
  EXPECT_EQ(fs.ranBytes[newFile], "new bytes");
  const std::vector<std::string> want = {
      "lock",
      "protect D",
      "protect " + places.folder,
      "clear " + places.folder,
      "mkrun " + places.folder,
      "create " + newFile,
      "hold " + newFile,
      "read " + places.installed,
      "create " + previous,
      "hold " + previous,
      "install " + newFile,
      // Both files stay held until the children have ended.
      "release " + previous,
      "release " + newFile,
      "remove " + previous,
      "remove " + newFile,
      "remove " + runDir,
      "unlock",
  };
  EXPECT_EQ(fs.log, want);
  expectFolderEmpty();
}

// When the new file's install fails, the copy of the installed version is installed. The first
// error stays the result either way; a failed rollback only adds its own text after it.
TEST_F(RunUpdateTest, RollbackAndItsFailures) {
  const Error newFailed("vintrel-agent-0.4.0.exe install: exit status 1");
  const Error oldFailed("vintrel-agent-previous.exe install: exit status 2");
  struct Case {
    const char* what;
    bool rollbackFails;
    std::string want;
  };
  const Case cases[] = {
      {"the rollback works", false, newFailed.text()},
      {"the rollback fails too", true,
       newFailed.text() + "; putting the current version back failed too: " + oldFailed.text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs = FakeFiles{};
    fs.files[places.installed] = "current bytes";
    fs.failing.emplace("install " + newFile, newFailed);
    if (c.rollbackFails) fs.failing.emplace("install " + previous, oldFailed);
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // is() must match in both cases, so a caller can still recognise the first error once the
    // rollback's text has been added.
    EXPECT_TRUE(r.error().is(newFailed));
    EXPECT_EQ(fs.out, "The new version didn't install, so the current one is going back in.\n");
    EXPECT_EQ(fs.ranBytes[newFile], "new bytes");
    // These are the bytes read from the installed path before the new file ran, so the rollback
    // doesn't depend on what the failed install left there.
    EXPECT_EQ(fs.ranBytes[previous], "current bytes");
    // The rollback runs under the same lock.
    EXPECT_EQ(fs.log.front(), "lock");
    EXPECT_EQ(fs.log.back(), "unlock");
    expectFolderEmpty();
  }
}

TEST_F(RunUpdateTest, NotInstalledYetHasNoRollback) {
  // With nothing installed the read fails, which means there is no previous copy rather than an
  // error of its own. The run goes on, and the failed install is reported without a rollback or
  // the message that announces one.
  fs.files.clear();
  const Error newFailed("vintrel-agent-0.4.0.exe install: exit status 1");
  fs.failing.emplace("install " + newFile, newFailed);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(newFailed));
  EXPECT_EQ(fs.out, "");
  EXPECT_EQ(fs.ranBytes.count(previous), 0u);
  EXPECT_TRUE(fs.files.empty());
}

// What killed runs left in the update folder (or anything put there) goes before the
// run, and never runs.
TEST_F(RunUpdateTest, LeftOversGoFirstAndNeverRun) {
  // The same file name as the new one but directly in the update folder, one level above run-1, so
  // starting the wrong file would show up under this key.
  const std::string stale = hostPath("D/update/vintrel-agent-0.4.0.exe");
  const std::string staleRun = hostPath("D/update/run-old/vintrel-agent-previous.exe");
  fs.files[stale] = "planted";
  fs.files[staleRun] = "planted too";
  ASSERT_TRUE(run());
  EXPECT_EQ(fs.ranBytes.count(stale), 0u);
  EXPECT_EQ(fs.ranBytes[newFile], "new bytes");
  EXPECT_EQ(fs.files.count(stale), 0u);
  EXPECT_EQ(fs.files.count(staleRun), 0u);
}

// What runs is what was verified: a file that another process changed between the
// write and the hold is refused before anything runs, and nothing is left behind.
TEST_F(RunUpdateTest, AFileChangedAfterWritingNeverRuns) {
  // A swap of the new file is found before the previous copy exists; a swap of the previous copy
  // is found while the new file is already held. In both cases no install may have started, and
  // both files must be gone again.
  for (const std::string& at : {newFile, previous}) {
    SCOPED_TRACE(at);
    fs = FakeFiles{};
    fs.files[places.installed] = "current bytes";
    fs.swapped[at] = "planted";
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), at + " changed after it was written, so it wasn't run");
    EXPECT_TRUE(fs.ranBytes.empty());
    expectFolderEmpty();
  }
}

TEST_F(RunUpdateTest, FailuresBeforeTheRun) {
  struct Case {
    const char* what;
    std::string op;
    std::string want;
  };
  // The cases follow the order of the steps in a run. Each op is the key that failure() looks up:
  // the operation, a space, then the path. The lock has no path, so its key ends in the space.
  // Errors from protecting a folder gain a text that names the folder, while the others come
  // through unchanged.
  const Case cases[] = {
      {"the installation lock", "lock ", "denied"},
      {"data folder", "protect D", "couldn't make D private: denied"},
      {"update folder", "protect " + places.folder,
       "couldn't make " + places.folder + " private: denied"},
      {"the run's folder", "mkrun " + places.folder, "denied"},
      {"new file", "create " + newFile, "denied"},
      {"holding the new file", "hold " + newFile, "denied"},
      {"previous copy", "create " + previous, "denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs = FakeFiles{};
    fs.files[places.installed] = "current bytes";
    fs.failing.emplace(c.op, Error("denied"));
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(fs.ranBytes.empty());
    // The cleanup must also cope with steps that weren't reached, such as a new file that was
    // never created.
    expectFolderEmpty();
  }
}

// The empty log shows that the version is checked before the lock is taken, so a refused version
// leaves no trace.
TEST_F(RunUpdateTest, VersionRefusedBeforeAnythingIsTouched) {
  auto r = RunUpdate("new bytes", "..\\..\\x", places, fs.files_());
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs.log.empty());
}

#ifndef _WIN32
// The real runner natively: programs are shell scripts that log how they were run.
class RunUpdateNative : public testing::Test {
 protected:
  // Declared before the members below, which take their paths from it: members are initialised in
  // the order of their declaration.
  config::TestDir dir;
  test::ScopedEnv data{"ProgramData", dir.path("data")};
  test::ScopedEnv programs{"ProgramFiles", dir.path("programs")};
  std::string log = dir.path("log");

  // The script appends one line with its name, the number of arguments, the first argument and all
  // of its standard input, then exits with the given status. For new and 3 the line is "new 1
  // install " with nothing after the last space when the input is empty. cat reads to the end, so
  // an input left open would make the test hang.
  std::string script(const std::string& who, int status) {
    return "#!/bin/sh\necho \"" + who + " $# $1 $(cat)\" >>'" + log + "'\nexit " +
           std::to_string(status) + "\n";
  }
  void install(const std::string& bytes) {
    // The path comes from updatePlaces(), so the script lands where the run looks for the
    // installed version under the overridden ProgramFiles.
    const std::string p = updatePlaces().installed;
    std::filesystem::create_directories(config::fsPath(p).parent_path());
    config::TestDir::write(p, bytes);
    std::filesystem::permissions(config::fsPath(p), std::filesystem::perms::owner_all);
  }
  std::string updateFolder() { return dir.path("data/VintrelAgent/update"); }
};

TEST_F(RunUpdateNative, RunsTheNewFileThenTheOldOne) {
  install(script("old", 0));
  // Planted beforehand: a file at the new name and a link at the previous copy's.
  std::filesystem::create_directories(config::fsPath(updateFolder()));
  config::TestDir::write(updateFolder() + "/vintrel-agent-0.4.0.exe", script("planted", 0));
  config::TestDir::write(dir.path("target"), "keep");
  std::filesystem::create_symlink(config::fsPath(dir.path("target")),
                                  config::fsPath(updateFolder() + "/vintrel-agent-previous.exe"));

  // Status 3 makes the new install fail, so the old script runs from its copy. It exits with 0, so
  // the error names the new file alone.
  auto r = RunUpdate(script("new", 3), "0.4.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "vintrel-agent-0.4.0.exe install: exit status 3");
  // One argument each, and an empty standard input.
  EXPECT_EQ(config::TestDir::read(log), "new 1 install \nold 1 install \n");
  EXPECT_EQ(config::TestDir::read(dir.path("target")), "keep");
  // What was planted went before the run (the link itself, not what it names); the run
  // had a folder of its own, gone now.
  EXPECT_TRUE(config::TestDir::list(updateFolder()).empty());
  // The folder was there before the run, so this checks that an existing one is made private too,
  // with no rights for group or others.
  EXPECT_EQ(std::filesystem::status(config::fsPath(updateFolder())).permissions(),
            std::filesystem::perms::owner_all);
}

// Nothing is installed in this test, so there is no rollback and the failed start is the only
// error.
TEST_F(RunUpdateNative, NotStarted) {
  // The new bytes are no program: the start fails, and the file is named.
  auto r = RunUpdate("not a program", "0.4.0");
  ASSERT_FALSE(r);
  // Only the beginning is compared, since what follows is the system's own message.
  EXPECT_EQ(r.error().text().rfind("vintrel-agent-0.4.0.exe install: ", 0), 0u) << r.error().text();
  EXPECT_TRUE(config::TestDir::list(updateFolder()).empty());
}
#endif

}  // namespace
}  // namespace vintrel::service
