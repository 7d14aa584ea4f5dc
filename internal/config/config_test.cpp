#include "internal/config/config.h"

#include <gtest/gtest.h>

#include "internal/config/protect.h"
#include "internal/config/testdir.h"

namespace vintrel::config {
namespace {

using Names = std::vector<std::string>;

class SaveFiles : public testing::Test {
 protected:
  TestDir dir;
};

TEST_F(SaveFiles, CreatesTheFolderAndLeavesOneFile) {
  // Also a folder name beyond ASCII, which must reach Windows as UTF-16 intact.
  for (const char* folder : {"ProgramData/VintrelAgent",
                             "Pr\xc3\xbc"
                             "fung/VintrelAgent"}) {
    SCOPED_TRACE(folder);
    const std::string path = dir.path(std::string(folder) + "/config.json");
    ASSERT_TRUE(writePrivate(path, "first\n"));
    EXPECT_EQ(TestDir::read(path), "first\n");
    EXPECT_EQ(TestDir::list(dir.path(folder)), Names{"config.json"});

    // A second write replaces the file whole.
    ASSERT_TRUE(writePrivate(path, "second, longer\n"));
    EXPECT_EQ(TestDir::read(path), "second, longer\n");
    EXPECT_EQ(TestDir::list(dir.path(folder)), Names{"config.json"});
  }
}

TEST_F(SaveFiles, FailedRenameLeavesNoTemporaryFile) {
  // A folder where the file should go cannot be replaced by a file.
  const std::string path = dir.path("VintrelAgent/config.json");
  std::filesystem::create_directories(fsPath(path));
  TestDir::write(dir.path("VintrelAgent/config.json/inside"), "x");
  auto r = writePrivate(path, "content\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(TestDir::list(dir.path("VintrelAgent")), Names{"config.json"});
  EXPECT_EQ(TestDir::list(path), Names{"inside"});
}

TEST_F(SaveFiles, FolderThatCannotBeMadeLeavesNothing) {
  // The folder's place is taken by a file, so neither the folder nor a temporary file
  // can be made there.
  TestDir::write(dir.path("blocked"), "not a folder");
  const std::string folder = dir.path("blocked/VintrelAgent");
  auto r = writePrivate(folder + (hostPathStyle == PathStyle::windows ? "\\" : "/") + "config.json",
                        "content\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("couldn't make " + folder + " private: "))
      << r.error().text();
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(TestDir::list(dir.root()), Names{"blocked"});
  EXPECT_EQ(TestDir::read(dir.path("blocked")), "not a folder");
}

TEST_F(SaveFiles, Remove) {
  struct Case {
    const char* what;
    std::vector<const char*> files;  // made before Remove
    bool ok;
    std::vector<const char*> left;  // what is still there afterwards
  };
  const Case cases[] = {
      {"file and empty folder go", {"VintrelAgent/config.json"}, true, {}},
      {"a folder with more in it stays",
       {"VintrelAgent/config.json", "VintrelAgent/other"},
       true,
       {"VintrelAgent", "VintrelAgent/other"}},
      {"already gone, empty folder goes", {}, true, {}},
      {"a folder in the file's place is an error",
       {"VintrelAgent/config.json/inside"},
       false,
       {"VintrelAgent", "VintrelAgent/config.json", "VintrelAgent/config.json/inside"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir d;
    std::filesystem::create_directories(fsPath(d.path("VintrelAgent")));
    for (const char* f : c.files) {
      std::filesystem::create_directories(fsPath(dirOf(d.path(f), hostPathStyle)));
      TestDir::write(d.path(f), "x");
    }
    auto r = Remove(d.path("VintrelAgent/config.json"));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
    for (const char* l : c.left) EXPECT_TRUE(TestDir::exists(d.path(l))) << l;
    if (c.left.empty()) EXPECT_EQ(TestDir::list(d.root()), Names{});
  }
  // Nothing at all there, not even the folder.
  EXPECT_TRUE(Remove(dir.path("nowhere/config.json")));
}

}  // namespace
}  // namespace vintrel::config
