#include <windows.h>
// After windows.h:
#include <gtest/gtest.h>
#include <shellapi.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/utf.h"
#include "internal/config/testdir.h"
#include "internal/service/update.h"

namespace vintrel::service {
namespace {

// What a Windows program reads back from the command line the runner writes.
TEST(CommandLine, ReadsBackAsGiven) {
  const std::vector<std::string> args = {
      "C:\\Program Files\\VintrelAgent\\vintrel-agent.exe",
      "install",
      "",
      "a\"b",
      "a\\\"b",
      "trailing \\",
      "trailing \\\\",
      "\\\\server\\share\\x y\\",
      "tab\there",
      "\"quoted\"",
  };
  // The first element is read by other rules (the program's name): start with a plain one.
  std::vector<std::string> all = {"prog"};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring line = base::widen(commandLine(all));
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> got;
  for (int i = 1; i < n; ++i) got.push_back(base::narrow(argv[i]));
  LocalFree(argv);
  EXPECT_EQ(got, args) << commandLine(all);
}

// The stand-in program is copied under the names an update uses, into a folder with a
// space in its path.
class RunInstallWindows : public testing::Test {
 protected:
  config::TestDir dir;
  std::string place(const std::string& name) {
    const std::string folder = dir.path("with space");
    std::filesystem::create_directories(config::fsPath(folder));
    const std::string to = folder + "\\" + name;
    EXPECT_TRUE(
        CopyFileW(base::widen(VINTREL_INSTALL_CHILD).c_str(), base::widen(to).c_str(), FALSE))
        << GetLastError();
    return to;
  }
};

TEST_F(RunInstallWindows, OneArgumentNoInputAndTheExitStatus) {
  const std::string ok = place("vintrel-agent-0.4.0.exe");
  ASSERT_TRUE(runInstall(ok));
  EXPECT_EQ(config::TestDir::read(ok + ".log"), "argc=2\narg=install\nstdin=empty\n");

  const std::string failing = place("vintrel-agent-exit3.exe");
  auto r = runInstall(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "vintrel-agent-exit3.exe install: exit status 3");

  auto missing = runInstall(dir.path("with space\\missing.exe"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("missing.exe install: ", 0), 0u) << missing.error().text();
}

// While the runner holds the file it is about to run, nobody can write, rename or
// delete it; reading (and running) stays possible. A file whose bytes differ from the
// verified ones is refused.
TEST(HoldVerified, NobodyChangesTheFileThatRuns) {
  config::TestDir dir;
  auto run = makeRunFolder(dir.root());
  ASSERT_TRUE(run) << run.error().text();
  const std::string file = *run + "\\vintrel-agent-0.4.0.exe";
  ASSERT_TRUE(createNew(file, "verified bytes"));
  auto held = holdVerified(file, "verified bytes");
  ASSERT_TRUE(held) << held.error().text();
  const std::wstring w = base::widen(file);
  HANDLE writer = ::CreateFileW(w.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(::MoveFileExW(w.c_str(), (w + L".x").c_str(), 0));
  EXPECT_FALSE(::DeleteFileW(w.c_str()));
  HANDLE reader = ::CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
  (*held)();
  EXPECT_TRUE(::DeleteFileW(w.c_str()));

  ASSERT_TRUE(createNew(file, "planted"));
  auto refused = holdVerified(file, "verified bytes");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), file + " changed after it was written, so it wasn't run");
  auto longer = holdVerified(file, "plan");
  EXPECT_FALSE(longer);
}

}  // namespace
}  // namespace vintrel::service
