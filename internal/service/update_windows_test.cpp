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

}  // namespace
}  // namespace vintrel::service
