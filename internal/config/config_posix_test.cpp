#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/config/config.h"
#include "internal/config/testdir.h"
#include "tests/support/env.h"

namespace vintrel::config {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SavePosix, DefaultFolderIsMadePrivate) {
  TestDir dir;
  test::ScopedEnv data("ProgramData", dir.path("data"));
  const std::string path = DefaultPath();
  const std::string folder = dir.path("data/VintrelAgent");
  ASSERT_EQ(dirOf(path, hostPathStyle), folder);
  ASSERT_TRUE(writePrivate(path, "one\n"));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);

  // The agent's own folder is made private again, whatever happened to it since; the new
  // file had its mode before it took the name.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(writePrivate(path, "two\n"));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(TestDir::read(path), "two\n");
}

TEST(SavePosix, NewFolderIsMadePrivate) {
  TestDir dir;
  ASSERT_EQ(::chmod(dir.root().c_str(), 0755), 0);
  const std::string folder = dir.path("made/here");
  ASSERT_TRUE(Save(folder + "/config.json", Config{"https://d.example.com", "t"}));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder + "/config.json"), 0600u);
  EXPECT_EQ(modeOf(dir.root()), 0755u);
}

// A configuration path may name any folder (/ at worst): one that was there before is
// shared with other files and keeps its mode and theirs.
TEST(SavePosix, ExistingFolderIsLeftAsItIs) {
  TestDir dir;
  const std::string folder = dir.path("shared");
  struct Entry {
    const char* rel;
    mode_t mode;
    bool isDir;
  };
  const Entry entries[] = {
      {"shared", 0755, true},     {"shared/notes.txt", 0644, false}, {"shared/run.sh", 0755, false},
      {"shared/sub", 0750, true}, {"shared/sub/deep", 0664, false},
  };
  for (const Entry& e : entries) {
    const std::string p = dir.path(e.rel);
    if (e.isDir) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    } else {
      TestDir::write(p, e.rel);
    }
    ASSERT_EQ(::chmod(p.c_str(), e.mode), 0) << p;
  }
  auto unchanged = [&] {
    for (const Entry& e : entries) {
      SCOPED_TRACE(e.rel);
      EXPECT_EQ(modeOf(dir.path(e.rel)), e.mode);
      if (!e.isDir) {
        EXPECT_EQ(TestDir::read(dir.path(e.rel)), e.rel);
      }
    }
  };

  const std::string path = folder + "/config.json";
  ASSERT_TRUE(Save(path, Config{"https://d.example.com", "t"}));
  unchanged();
  EXPECT_EQ(modeOf(path), 0600u);

  // A second Save gives the new file its own mode again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(Save(path, Config{"https://d.example.com", "t2"}));
  unchanged();
  EXPECT_EQ(modeOf(path), 0600u);

  auto removed = Remove(path);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(TestDir::exists(path));
  unchanged();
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

TEST(LoadPosix, RefusedRightsAskForRoot) {
  TestDir dir;
  // Others may pass through the folder but not read the file.
  ASSERT_EQ(::chmod(dir.root().c_str(), 0755), 0);
  const std::string path = dir.path("config.json");
  TestDir::write(path, R"({"dashboard":"https://d","token":"t"})");
  ASSERT_EQ(::chmod(path.c_str(), ::geteuid() == 0 ? 0600 : 0000), 0);
  std::string text = loadWithoutRights(path);
  if (text == "couldn't become nobody") GTEST_SKIP() << "this process cannot drop its rights";
  EXPECT_EQ(text, "only root can read " + path + ": run it with sudo");
}

}  // namespace
}  // namespace vintrel::config
