/*
 * Tests what holds on every platform: the access list texts, path handling, random names, file
 * operations and the rule for trusted folder owners. The path tests run Windows and POSIX cases on
 * any host, because the style is an argument and no file is touched. The FileOps tests work on
 * real files under a TestDir and check contents, FileFault values and the path in a message rather
 * than the system's wording, which differs between hosts.
 */
#include "internal/config/protect.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/config/sid.h"
#include "internal/config/testdir.h"

namespace vintrel::config {
namespace {

// An error with no FileFault becomes -1, so the test can report it instead of reading through a
// null pointer.
FileFault faultOf(const base::Error& e) {
  const FileFault* f = e.as<FileFault>();
  return f != nullptr ? *f : static_cast<FileFault>(-1);
}

// D:P marks a protected list, which takes no entries from the parent folder. The system (SY) and
// the administrators (BA) get full access, FA, and the service's SID gets read access, FR. OICI in
// the folder's text passes each entry on to files and folders made inside; a file has nothing to
// pass on, so its flags stay empty.
TEST(SDDL, Texts) {
  EXPECT_EQ(dirSDDL("S-1-5-80-1-2-3-4-5"),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;S-1-5-80-1-2-3-4-5)");
  EXPECT_EQ(fileSDDL("S-1-5-80-1-2-3-4-5"),
            "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-5-80-1-2-3-4-5)");
  // The lists the agent applies, with its own service's SID.
  EXPECT_EQ(dirSDDL(ServiceSID(serviceName)),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
            "(A;OICI;FR;;;S-1-5-80-3158493053-195112080-4293256258-336966926-2373619112)");
  EXPECT_EQ(fileSDDL(ServiceSID(serviceName)),
            "D:P(A;;FA;;;SY)(A;;FA;;;BA)"
            "(A;;FR;;;S-1-5-80-3158493053-195112080-4293256258-336966926-2373619112)");
}

// O:BA puts the administrators down as owner, ahead of the same list as above. The number says
// which parts to set: 0x80000000 for the protected list, 4 for the list and 1 for the owner add up
// to 0x80000005.
TEST(SDDL, FolderOwnerAndList) {
  const DirSecurity want{
      "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
      "(A;OICI;FR;;;S-1-5-80-3158493053-195112080-4293256258-336966926-2373619112)",
      0x80000005};
  EXPECT_EQ(dirSecurity(ServiceSID(serviceName)), want);
}

// The result is compared as exact text, so separators and letter case both count.
struct PathCase {
  PathStyle style;
  const char* in;
  const char* want;
};

// A ".." removes the element before it and stops at a root, so C:\..\..\x gives C:\x. In a
// relative path the surplus stays: in a\b\..\..\..\c two of them use up b and a, and ..\c is left.
// A drive without a separator is relative too, hence "C:." for "C:". Under POSIX a backslash is an
// ordinary character and is kept.
TEST(Paths, Clean) {
  constexpr auto W = PathStyle::windows;
  constexpr auto P = PathStyle::posix;
  const PathCase cases[] = {
      {W, "C:\\ProgramData\\VintrelAgent\\config.json",
       "C:\\ProgramData\\VintrelAgent\\config.json"},
      {W, "C:/ProgramData//VintrelAgent/./config.json",
       "C:\\ProgramData\\VintrelAgent\\config.json"},
      {W, "C:\\ProgramData\\..\\x", "C:\\x"},
      {W, "C:\\..\\..\\x", "C:\\x"},
      {W, "c:\\dir\\", "c:\\dir"},
      {W, "C:", "C:."},
      {W, "C:x\\..\\..", "C:.."},
      {W, "\\\\srv\\share\\a\\..\\b", "\\\\srv\\share\\b"},
      {W, "//srv/share/a", "\\\\srv\\share\\a"},
      {W, "\\\\srv\\share", "\\\\srv\\share"},
      {W, "\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b"},
      {W, "a\\b\\..\\..\\..\\c", "..\\c"},
      {W, "\\", "\\"},
      {W, "", "."},
      {P, "/var/lib//VintrelAgent/./config.json", "/var/lib/VintrelAgent/config.json"},
      {P, "/../x", "/x"},
      {P, "a/../../b", "../b"},
      {P, "a/b/", "a/b"},
      {P, "a\\b", "a\\b"},
      {P, "/", "/"},
      {P, "", "."},
  };
  for (const PathCase& c : cases) {
    // All cases share one EXPECT line, so the trace is what names the input that failed.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in, c.style), c.want);
  }
}

// Cuts after the last separator and cleans what is left. A path that ends in a separator therefore
// gives the folder itself, C:\a\b for C:\a\b\, and a bare name gives ".". A root keeps its
// separator.
TEST(Paths, DirOf) {
  constexpr auto W = PathStyle::windows;
  constexpr auto P = PathStyle::posix;
  const PathCase cases[] = {
      {W, "C:\\ProgramData\\VintrelAgent\\config.json", "C:\\ProgramData\\VintrelAgent"},
      {W, "C:/ProgramData/VintrelAgent/config.json", "C:\\ProgramData\\VintrelAgent"},
      {W, "C:\\config.json", "C:\\"},
      {W, "C:config.json", "C:."},
      {W, "config.json", "."},
      {W, "\\\\srv\\share\\config.json", "\\\\srv\\share\\"},
      {W, "C:\\a\\b\\", "C:\\a\\b"},
      {P, "/etc/x/config.json", "/etc/x"},
      {P, "/config.json", "/"},
      {P, "config.json", "."},
      {P, "a//b/config.json", "a/b"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dirOf(c.in, c.style), c.want);
  }
}

// An empty base selects the built-in place, and on POSIX the folder's name changes with it:
// vintrel-agent under /etc, but VintrelAgent under a given base. The result comes out cleaned, so
// D:/Data/./sub/.. counts as D:\Data.
TEST(Paths, DefaultPathUnder) {
  constexpr auto W = PathStyle::windows;
  constexpr auto P = PathStyle::posix;
  const PathCase cases[] = {
      {W, "", "C:\\ProgramData\\VintrelAgent\\config.json"},
      {W, "C:\\ProgramData", "C:\\ProgramData\\VintrelAgent\\config.json"},
      {W, "D:\\Data\\", "D:\\Data\\VintrelAgent\\config.json"},
      {W, "D:/Data/./sub/..", "D:\\Data\\VintrelAgent\\config.json"},
      {P, "", "/etc/vintrel-agent/config.json"},
      {P, "/srv/data/", "/srv/data/VintrelAgent/config.json"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(defaultPathUnder(c.in, c.style), c.want);
  }
}

// Twelve characters out of 36 allow about 4.7e18 names. A thousand names make about 500,000 pairs,
// so a repeat points to a broken generator, not to chance.
TEST(RandomName, FreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string n = randomName();
    ASSERT_EQ(n.size(), 12u);
    EXPECT_EQ(n.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

class FileOps : public testing::Test {
 protected:
  TestDir dir;
};

TEST_F(FileOps, ReadFile) {
  const std::string file = dir.path("f.txt");
  TestDir::write(file, "0123456789");
  // The limit is inclusive: ten bytes pass under 10 and fail under 9.
  EXPECT_EQ(readFile(file, 10).value_or("?"), "0123456789");
  auto tooLong = readFile(file, 9);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(faultOf(tooLong.error()), FileFault::tooLarge);

  TestDir::write(dir.path("empty"), "");
  // The "?" keeps a failed read from passing as an empty file.
  EXPECT_EQ(readFile(dir.path("empty"), 10).value_or("?"), "");

  // The second path already fails at its folder, which Windows reports with a different code; both
  // must come out as notFound.
  for (const char* missing : {"nothing", "no-folder/nothing"}) {
    SCOPED_TRACE(missing);
    auto r = readFile(dir.path(missing), 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(faultOf(r.error()), FileFault::notFound);
    EXPECT_NE(r.error().text().find(dir.path(missing)), std::string::npos) << r.error().text();
  }

  // A folder is neither missing nor forbidden: a plain read error naming the path.
  auto folder = readFile(dir.root(), 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().as<FileFault>(), nullptr) << folder.error().text();
  EXPECT_NE(folder.error().text().find(dir.root()), std::string::npos) << folder.error().text();
}

TEST_F(FileOps, NewFileIsFreshAndPrivateToItsFolder) {
  auto a = NewFile::createTemp(dir.root(), ".config-", ".json");
  auto b = NewFile::createTemp(dir.root(), ".config-", ".json");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(dirOf(a->path(), hostPathStyle), cleanPath(dir.root(), hostPathStyle));
  const std::string name = a->path().substr(a->path().find_last_of("/\\") + 1);
  EXPECT_TRUE(name.starts_with(".config-")) << name;
  EXPECT_TRUE(name.ends_with(".json")) << name;

  ASSERT_TRUE(a->write("abc"));
  ASSERT_TRUE(a->write(""));
  ASSERT_TRUE(a->write("def"));
  ASSERT_TRUE(a->close());
  // A closed file refuses further use with an error, since its old handle may by now belong to
  // something else.
  EXPECT_FALSE(a->write("more"));
  EXPECT_FALSE(a->close());
  EXPECT_EQ(TestDir::read(a->path()), "abcdef");

  // A missing folder is not a name clash, so createTemp fails at once, and it doesn't make the
  // folder.
  auto nowhere = NewFile::createTemp(dir.path("missing"), ".config-", ".json");
  EXPECT_FALSE(nowhere);
}

TEST_F(FileOps, RenameAndRemove) {
  const std::string from = dir.path("from");
  const std::string to = dir.path("to");
  TestDir::write(from, "new");
  TestDir::write(to, "old");
  ASSERT_TRUE(renameReplacing(from, to));
  EXPECT_EQ(TestDir::read(to), "new");
  EXPECT_FALSE(TestDir::exists(from));

  // A folder in the way is not replaced.
  std::filesystem::create_directory(fsPath(dir.path("folder")));
  TestDir::write(dir.path("folder/inside"), "x");
  EXPECT_FALSE(renameReplacing(to, dir.path("folder")));
  EXPECT_EQ(TestDir::read(to), "new");

  auto gone = removeFile(dir.path("nothing"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(faultOf(gone.error()), FileFault::notFound);
  // removeDir never empties a folder: it fails while the inner file is there and works once that
  // is gone.
  EXPECT_FALSE(removeDir(dir.path("folder")));
  ASSERT_TRUE(removeFile(dir.path("folder/inside")));
  EXPECT_TRUE(removeDir(dir.path("folder")));
  EXPECT_FALSE(TestDir::exists(dir.path("folder")));
}

TEST_F(FileOps, ProtectDir) {
  // Missing parents are made.
  const std::string deep = dir.path("a/b/c");
  // The call after << runs only if the first one failed, to fetch the error's text.
  ASSERT_TRUE(protectDir(deep)) << protectDir(deep).error().text();
  EXPECT_TRUE(std::filesystem::is_directory(fsPath(deep)));

  // An existing folder keeps what it holds; only its access changes.
  TestDir::write(dir.path("a/b/c/keep"), "kept");
  ASSERT_TRUE(protectDir(deep));
  EXPECT_EQ(TestDir::read(dir.path("a/b/c/keep")), "kept");

  // makeDirs tells a folder it made from one that was there, which Save must leave alone.
  EXPECT_EQ(makeDirs(dir.path("a/b/new")).value_or(false), true);
  EXPECT_EQ(makeDirs(dir.path("a/b/new")).value_or(true), false);
  EXPECT_EQ(makeDirs(dir.root()).value_or(true), false);

  // A file where a folder should be.
  TestDir::write(dir.path("file"), "x");
  EXPECT_FALSE(protectDir(dir.path("file")));
  EXPECT_FALSE(protectDir(dir.path("file/sub")));

  ASSERT_TRUE(protectFile(dir.path("a/b/c/keep")));
  EXPECT_EQ(TestDir::read(dir.path("a/b/c/keep")), "kept");
  // protectFile changes a file that exists; it doesn't create one.
  EXPECT_FALSE(protectFile(dir.path("a/b/c/missing")));
}

// A folder someone else made may come with a handle they still hold, whose rights no new
// list takes away: only the system's, the administrators' and what this process itself
// would have made are taken over.
TEST(TrustedOwner, OnlyTheSystemTheAdministratorsAndOurOwn) {
  // The shape ownOwners gives on Windows: the owner put on new objects, then the user. For an
  // elevated administrator the first is usually the Administrators group.
  const std::vector<std::string> elevated = {"S-1-5-32-544", "S-1-5-21-1-2-3-500"};
  // Neither entry is the system or the administrators, so the owner ending in 1000 can pass only
  // by being in this list.
  const std::vector<std::string> wine = {"S-1-5-21-0-0-0-513", "S-1-5-21-0-0-0-1000"};
  // sidText returns an empty string when it fails, so an unread owner could equal an unread entry
  // of our own. That match must not count as trust.
  const std::vector<std::string> none = {""};
  struct Case {
    const char* owner;
    const std::vector<std::string>& ours;
    bool trusted;
  } cases[] = {
      {"S-1-5-18", elevated, true},
      {"S-1-5-32-544", elevated, true},
      {"S-1-5-21-1-2-3-500", elevated, true},    // the administrator running this
      {"S-1-5-21-0-0-0-1000", wine, true},       // what we make is ours
      {"S-1-5-21-1-2-3-1001", elevated, false},  // an ordinary user
      {"S-1-5-32-545", elevated, false},         // the Users group
      {"S-1-1-0", elevated, false},              // Everyone
      {"S-1-5-11", elevated, false},             // Authenticated Users
      {"", none, false},                         // no owner read
      {"S-1-5-32-5440", elevated, false},        // not a prefix match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    EXPECT_EQ(trustedOwner(c.owner, c.ours), c.trusted);
  }
  // The message shows the owner's readable name, which adoptDir takes from ownerOf, and not the
  // SID.
  EXPECT_EQ(foreignOwner("C:\\ProgramData\\VintrelAgent", "PC\\bob").text(),
            "C:\\ProgramData\\VintrelAgent belongs to PC\\bob, not to the administrators, so "
            "the agent won't use it: delete that folder (with what is in it), then run this "
            "again");
}

}  // namespace
}  // namespace vintrel::config
