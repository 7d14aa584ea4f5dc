#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace vintrel::config
