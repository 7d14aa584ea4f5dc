#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/config/config.h"
#include "internal/config/protect.h"
#include "internal/config/testdir.h"
#include "tests/support/env.h"

namespace vintrel::config {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ProtectPosix, OwnerOnlyModes) {
  TestDir dir;
  const std::string folder = dir.path("made/here");
  ASSERT_TRUE(protectDir(folder));
  EXPECT_EQ(modeOf(folder), 0700u);

  // An existing, open folder is closed down; so is a file.
  const std::string open = dir.path("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_TRUE(protectDir(open));
  EXPECT_EQ(modeOf(open), 0700u);

  const std::string file = dir.path("open/file");
  TestDir::write(file, "x");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_TRUE(protectFile(file));
  EXPECT_EQ(modeOf(file), 0600u);

  // setDACL picks the mode by what the path is, whichever list it is given.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_TRUE(setDACL(open, fileSDDL("S-1-5-80-1-2-3-4-5")));
  EXPECT_EQ(modeOf(open), 0700u);
}

// A folder made in advance as a link to another folder: the link is refused, and what it
// points to keeps its mode.
TEST(ProtectPosix, LinkInPlaceOfTheFolderIsRefused) {
  TestDir dir;
  const std::string target = dir.path("target");
  const std::string link = dir.path("VintrelAgent");
  ASSERT_EQ(::mkdir(target.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto r = protectDir(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), link + " is a link or junction, not a folder of its own");
  EXPECT_EQ(modeOf(target), 0777u);
  // Only the last element is looked at: a link further up is for the caller to refuse, as
  // the update runner does by protecting the data folder before the one inside it.
  EXPECT_TRUE(protectDir(link + "/update"));
  EXPECT_FALSE(setDirSecurity(link, dirSecurity("S-1-5-80-1-2-3-4-5")));
}

TEST(ProtectPosix, NewFileIsOwnerOnly) {
  TestDir dir;
  const mode_t old = ::umask(0);
  auto f = NewFile::createTemp(dir.root(), ".config-", ".json");
  ::umask(old);
  ASSERT_TRUE(f);
  EXPECT_EQ(modeOf(f->path()), 0600u);
}

TEST(ProtectPosix, ReadFileRefusesAFifoWithoutWaiting) {
  TestDir dir;
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = readFile(fifo, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as<FileFault>(), nullptr);
}

TEST(ProtectPosix, DefaultPathInEtcUnlessProgramDataMovesIt) {
  const char* saved = ::getenv("ProgramData");
  const std::string keep = saved != nullptr ? saved : "";
  ::setenv("ProgramData", "/srv/data", 1);
  EXPECT_EQ(DefaultPath(), "/srv/data/VintrelAgent/config.json");
  ::setenv("ProgramData", "", 1);
  EXPECT_EQ(DefaultPath(), "/etc/vintrel-agent/config.json");
  ::unsetenv("ProgramData");
  EXPECT_EQ(DefaultPath(), "/etc/vintrel-agent/config.json");
  if (saved != nullptr) ::setenv("ProgramData", keep.c_str(), 1);
}

// A folder someone else made is never adopted: its owner could open it up again.
TEST(ProtectPosix, RefusesAFolderAnotherUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TestDir dir;
  const std::string theirs = dir.path("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  auto r = protectDir(theirs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), theirs +
                                  " belongs to another user (uid 4242), so the token can't be "
                                  "kept private there: delete it, then run this again");
  struct stat st;
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u) << "left as it was";

  // Save into the default folder someone else made writes nothing.
  test::ScopedEnv data("ProgramData", dir.path("data"));
  const std::string folder = dir.path("data/VintrelAgent");
  ASSERT_EQ(::mkdir(dir.path("data").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
  auto saved = Save(DefaultPath(), Config{.dashboard = "https://d", .token = "t"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "couldn't make " + folder + " private: " + folder +
                                      " belongs to another user (uid 4242), so the token "
                                      "can't be kept private there: delete it, then run this "
                                      "again");
  EXPECT_FALSE(::access((folder + "/config.json").c_str(), F_OK) == 0);

  // Root's own folder, and the caller's, are made private.
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  ASSERT_TRUE(Save(DefaultPath(), Config{.dashboard = "https://d", .token = "t"}));
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The folder itself is made with its private mode at once, whatever the umask lets
// through; its missing parents are made as usual.
TEST(ProtectPosix, MadePrivateAtCreation) {
  TestDir dir;
  const mode_t old = ::umask(0);
  auto created = createPrivateDir(dir.path("fresh"), dirSecurity("S-1-5-80-1-2-3-4-5"));
  ::umask(old);
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  EXPECT_EQ(modeOf(dir.path("fresh")), 0700u);
  auto again = createPrivateDir(dir.path("fresh"), dirSecurity("S-1-5-80-1-2-3-4-5"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace vintrel::config
