#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/config/config.h"
#include "internal/config/testdir.h"

namespace vintrel::config {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SavePosix, OwnerOnlyModes) {
  TestDir dir;
  const std::string folder = dir.path("VintrelAgent");
  const std::string path = folder + "/config.json";
  ASSERT_TRUE(writePrivate(path, "one\n"));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);

  // Whatever happened to the modes since, a second write makes both private again: the
  // new file had its mode before it took the name.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(writePrivate(path, "two\n"));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(TestDir::read(path), "two\n");
}

TEST(SavePosix, WriteFailureKeepsTheOldFile) {
  TestDir dir;
  const std::string path = dir.path("VintrelAgent/config.json");
  const Config old{"https://old.example.com", "old-token"};
  ASSERT_TRUE(Save(path, old));
  const std::string before = TestDir::read(path);

  // A child whose files may not grow past a few bytes: writing the new file fails
  // half-way, after the temporary file exists.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      16, 16
    };
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
    auto r = Save(path, Config{"https://new.example.com", std::string(4096, 't')});
    ::_exit(!r && r.error().text().starts_with("couldn't write ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(TestDir::read(path), before);
  EXPECT_EQ(TestDir::list(dir.path("VintrelAgent")), std::vector<std::string>{"config.json"});
}

// The text Load gives for `path`, from a process without the rights to read it. Root
// reads everything, so as root the load runs in a child that has become "nobody".
std::string loadWithoutRights(const std::string& path) {
  if (::geteuid() != 0) {
    auto r = Load(path);
    return r ? "loaded" : r.error().text();
  }
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = "couldn't become nobody";
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto r = Load(path);
      text = r ? "loaded" : r.error().text();
    }
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST(LoadPosix, RefusedRightsAskForAnAdministrator) {
  TestDir dir;
  // Others may pass through the folder but not read the file.
  ASSERT_EQ(::chmod(dir.root().c_str(), 0755), 0);
  const std::string path = dir.path("config.json");
  TestDir::write(path, R"({"dashboard":"https://d","token":"t"})");
  ASSERT_EQ(::chmod(path.c_str(), ::geteuid() == 0 ? 0600 : 0000), 0);
  std::string text = loadWithoutRights(path);
  if (text == "couldn't become nobody") GTEST_SKIP() << "this process cannot drop its rights";
  EXPECT_EQ(text, "only administrators can read " + path + ": run PowerShell as administrator");
}

}  // namespace
}  // namespace vintrel::config
