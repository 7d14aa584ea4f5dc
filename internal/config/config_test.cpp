#include "internal/config/config.h"

#include <gtest/gtest.h>

#include "internal/config/protect.h"
#include "internal/config/testdir.h"
#include "tests/support/env.h"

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
    bool isDefault;                  // the folder is the default path's
    std::vector<const char*> files;  // made before Remove
    bool ok;
    std::vector<const char*> left;  // what is still there afterwards
    const char* at = "VintrelAgent/config.json";
  };
  const Case cases[] = {
      {"file and empty folder go", true, {"VintrelAgent/config.json"}, true, {}},
      {"a folder with more in it stays",
       true,
       {"VintrelAgent/config.json", "VintrelAgent/other"},
       true,
       {"VintrelAgent", "VintrelAgent/other"}},
      {"already gone, empty folder goes", true, {}, true, {}},
      {"the default folder written another way",
       true,
       {"VintrelAgent/config.json"},
       true,
       {},
       "VintrelAgent/./config.json"},
      {"a folder in the file's place is an error",
       true,
       {"VintrelAgent/config.json/inside"},
       false,
       {"VintrelAgent", "VintrelAgent/config.json", "VintrelAgent/config.json/inside"}},
      // Remove cannot tell whether an earlier Save made another folder, so it keeps it.
      {"another folder stays even when empty",
       false,
       {"VintrelAgent/config.json"},
       true,
       {"VintrelAgent"}},
      {"another folder keeps what else it holds",
       false,
       {"VintrelAgent/config.json", "VintrelAgent/other"},
       true,
       {"VintrelAgent", "VintrelAgent/other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir d;
    test::ScopedEnv data("ProgramData", c.isDefault ? d.root() : d.path("elsewhere"));
    std::filesystem::create_directories(fsPath(d.path("VintrelAgent")));
    for (const char* f : c.files) {
      std::filesystem::create_directories(fsPath(dirOf(d.path(f), hostPathStyle)));
      TestDir::write(d.path(f), "x");
    }
    auto r = Remove(d.path(c.at));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
    EXPECT_FALSE(c.ok && TestDir::exists(d.path("VintrelAgent/config.json")));
    for (const char* l : c.left) EXPECT_TRUE(TestDir::exists(d.path(l))) << l;
    if (c.left.empty()) {
      EXPECT_EQ(TestDir::list(d.root()), Names{});
    }
  }
  // Nothing at all there, not even the folder.
  auto none = Remove(dir.path("nowhere/config.json"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(SaveRules, OnlyTheAgentsOwnFolderIsMadePrivate) {
  constexpr auto W = PathStyle::windows;
  constexpr auto P = PathStyle::posix;
  const std::string winDefault = "C:\\ProgramData\\VintrelAgent";
  const std::string posixDefault = "/var/lib/VintrelAgent";
  struct Case {
    PathStyle style;
    const char* folder;
    bool created;
    bool want;
  };
  const Case cases[] = {
      {W, "C:\\ProgramData\\VintrelAgent", false, true},
      {W, "c:/programdata/VINTRELAGENT/", false, true},
      {W, "C:\\ProgramData\\Other\\..\\VintrelAgent", false, true},
      // The worst a configuration path can name, and its near misses.
      {W, "C:\\", false, false},
      {W, "C:", false, false},
      {W, "C:\\ProgramData", false, false},
      {W, "C:\\ProgramData\\VintrelAgent\\sub", false, false},
      {W, "D:\\ProgramData\\VintrelAgent", false, false},
      {W, "\\\\srv\\share", false, false},
      {W, "C:\\Users\\me\\Desktop", false, false},
      {W, ".", false, false},
      {W, "C:\\Users\\me\\Agent", true, true},
      {P, "/var/lib/VintrelAgent", false, true},
      {P, "/var/lib//VintrelAgent/.", false, true},
      {P, "/", false, false},
      {P, "/var/lib", false, false},
      {P, "/var/lib/vintrelagent", false, false},  // another folder here
      {P, "/home/me", false, false},
      {P, "/home/me/agent", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + (c.created ? " (created)" : ""));
    EXPECT_EQ(ownsFolder(c.folder, c.created, c.style == W ? winDefault : posixDefault, c.style),
              c.want);
  }
}

// Which paths Save hands to the access-list steps, and when: the real steps run behind a
// recorder, so the calls are the ones Windows would see.
class SaveLists : public testing::Test {
 protected:
  struct Call {
    char kind;  // 'd' for the folder list, 'f' for the file list
    std::string path;
    std::string content;  // the file's content when its list was set
  };

  Protection recorder(const Protection& inner = systemProtection()) {
    return Protection{
        [this, inner](const std::string& folder) {
          calls.push_back({'d', folder, ""});
          return inner.dir(folder);
        },
        [this, inner](const std::string& file) {
          calls.push_back({'f', file, TestDir::read(file)});
          return inner.file(file);
        },
    };
  }

  TestDir dir;
  test::ScopedEnv data{"ProgramData", dir.path("data")};
  std::vector<Call> calls;
};

TEST_F(SaveLists, FolderListOnlyForTheAgentsOwnFolder) {
  const bool win = hostPathStyle == PathStyle::windows;
  struct Case {
    const char* what;
    std::string path;
    std::vector<const char*> before;  // files there before Save
    std::string protectedDir;         // the folder that gets the folder list, if any
  };
  const Case cases[] = {
      {"the default folder, missing", DefaultPath(), {}, dir.path("data/VintrelAgent")},
      {"the default folder, holding more",
       DefaultPath(),
       {"data/VintrelAgent/other"},
       dir.path("data/VintrelAgent")},
      {"the default folder written another way",
       dir.path(win ? "DATA/vintrelagent/./config.json" : "data//VintrelAgent/./config.json"),
       {"data/VintrelAgent/other"},
       dir.path(win ? "DATA/vintrelagent" : "data/VintrelAgent")},
      {"a new folder, only the last one made",
       dir.path("new/deeper/config.json"),
       {},
       dir.path("new/deeper")},
      {"an existing folder holding more",
       dir.path("shared/config.json"),
       {"shared/notes.txt", "shared/sub/deep.txt"},
       ""},
      {"an existing, empty folder", dir.path("empty/config.json"), {"empty/"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    for (const char* b : c.before) {
      const std::string p = dir.path(b);
      std::filesystem::create_directories(fsPath(dirOf(p, hostPathStyle)));
      if (!std::string_view(b).ends_with('/')) TestDir::write(p, b);
    }
    ASSERT_TRUE(writePrivate(c.path, "token\n", recorder()));
    EXPECT_EQ(TestDir::read(c.path), "token\n");

    // The folder's list first, if it gets one, then the temporary file's, still empty.
    ASSERT_EQ(calls.size(), c.protectedDir.empty() ? 1u : 2u);
    if (!c.protectedDir.empty()) {
      EXPECT_EQ(calls[0].kind, 'd');
      EXPECT_TRUE(samePath(calls[0].path, c.protectedDir, hostPathStyle)) << calls[0].path;
    }
    const Call& file = calls.back();
    EXPECT_EQ(file.kind, 'f');
    EXPECT_EQ(dirOf(file.path, hostPathStyle), dirOf(c.path, hostPathStyle));
    EXPECT_NE(file.path, c.path);
    EXPECT_EQ(file.content, "");
    for (const char* b : c.before) {
      if (!std::string_view(b).ends_with('/')) {
        EXPECT_EQ(TestDir::read(dir.path(b)), b);
      }
    }
    std::filesystem::remove_all(fsPath(dir.path("data")));
  }
}

TEST_F(SaveLists, FailedListWritesNothing) {
  const std::string path = dir.path("data/VintrelAgent/config.json");
  const auto refuse = [](const std::string&) -> base::Result<void> {
    return base::fail(base::Error("access is denied"));
  };
  struct Case {
    const char* what;
    Protection inner;
    std::string prefix;  // of the error
  };
  const Case cases[] = {
      {"the folder's", Protection{refuse, protectFile},
       "couldn't make " + dir.path("data/VintrelAgent") + " private: access is denied"},
      {"the file's", Protection{protectDir, refuse}, "access is denied"},
  };
  std::filesystem::create_directories(fsPath(dir.path("data/VintrelAgent")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir::write(path, "old\n");
    calls.clear();
    auto r = writePrivate(path, "new\n", recorder(c.inner));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.prefix);
    EXPECT_EQ(TestDir::read(path), "old\n");
    EXPECT_EQ(TestDir::list(dir.path("data/VintrelAgent")), Names{"config.json"});
    // Nothing was written into a file that is not private.
    for (const Call& call : calls) EXPECT_EQ(call.content, "") << call.path;
  }
}

Config sample() {
  return Config{"https://dash.example.com", "tok<en>&", "PC \"one\"", "http://127.0.0.1:11434", ""};
}

TEST_F(SaveFiles, SaveWritesTheExactFormat) {
  const std::string path = dir.path("VintrelAgent/config.json");
  ASSERT_TRUE(Save(path, sample()));
  EXPECT_EQ(TestDir::read(path),
            "{\n"
            "  \"dashboard\": \"https://dash.example.com\",\n"
            "  \"token\": \"tok\\u003cen\\u003e\\u0026\",\n"
            "  \"name\": \"PC \\\"one\\\"\",\n"
            "  \"ollama\": \"http://127.0.0.1:11434\",\n"
            "  \"comfy\": \"\"\n"
            "}\n");
  EXPECT_EQ(TestDir::list(dir.path("VintrelAgent")), Names{"config.json"});
  EXPECT_EQ(Load(path).value_or(Config{}), sample());

  // Every key is written even when empty, and a second Save replaces the first.
  ASSERT_TRUE(Save(path, Config{}));
  EXPECT_EQ(TestDir::read(path),
            "{\n  \"dashboard\": \"\",\n  \"token\": \"\",\n  \"name\": \"\",\n"
            "  \"ollama\": \"\",\n  \"comfy\": \"\"\n}\n");
  EXPECT_EQ(TestDir::list(dir.path("VintrelAgent")), Names{"config.json"});
}

TEST_F(SaveFiles, SaveFailureNamesTheFolder) {
  TestDir::write(dir.path("blocked"), "x");
  auto r = Save(dir.path("blocked/config.json"), sample());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("couldn't make " + dir.path("blocked") + " private: "))
      << r.error().text();
  EXPECT_EQ(TestDir::read(dir.path("blocked")), "x");
}

class LoadFiles : public testing::Test {
 protected:
  TestDir dir;
  std::string path = dir.path("config.json");
};

TEST_F(LoadFiles, Loads) {
  struct Case {
    const char* what;
    std::string content;
    Config want;
  };
  const Case cases[] = {
      {"as written by Save",
       "{\n  \"dashboard\": \"https://d.example.com\",\n  \"token\": \"t\",\n  \"name\": \"pc\",\n"
       "  \"ollama\": \"\",\n  \"comfy\": \"http://127.0.0.1:8188\"\n}\n",
       {"https://d.example.com", "t", "pc", "", "http://127.0.0.1:8188"}},
      {"extra keys and capitals",
       R"({"TOKEN":"t","Dashboard":"https://d","NAME":"pc","extra":{"a":[1,2]},)"
       R"("Ollama":"http://127.0.0.1:11434","comfy":null})",
       {"https://d", "t", "pc", "http://127.0.0.1:11434", ""}},
      {"missing keys stay empty", R"({"dashboard":"https://d","token":"t"})", {"https://d", "t"}},
      {"escapes",
       R"({"dashboard":"https://d","token":"\u003c\u00e9\ud83d\ude00"})",
       {"https://d", "<\xc3\xa9\xf0\x9f\x98\x80"}},
      {"saved by Notepad, with a byte-order mark",
       "\xEF\xBB\xBF{\"dashboard\":\"https://d\",\"token\":\"t\"}\r\n",
       {"https://d", "t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir::write(path, c.content);
    auto r = Load(path);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(LoadFiles, Errors) {
  const std::string unreadable = path + " isn't readable: ";
  const std::string padded = R"({"dashboard":"https://d","token":"t"})";
  struct Case {
    const char* what;
    std::string content;  // what the file holds
    bool notPaired;       // the shared not-paired error
    std::string prefix;   // otherwise the start of the error text
  };
  const Case cases[] = {
      {"not JSON", "{token: t}", false, unreadable},
      {"half an object", R"({"dashboard":"https://d","token":)", false, unreadable},
      {"a list", R"([{"dashboard":"https://d","token":"t"}])", false, unreadable},
      {"a number for the token", R"({"dashboard":"https://d","token":5})", false, unreadable},
      {"a number", "42", false, unreadable},
      {"two values", R"({"dashboard":"https://d","token":"t"} {})", false, unreadable},
      {"empty", "", false, unreadable},
      {"only a byte-order mark", "\xEF\xBB\xBF", false, unreadable},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", false, unreadable},
      {"huge", padded + std::string(maxFileBytes, ' '), false,
       unreadable + "the file is larger than 1048576 bytes"},
      {"token without dashboard", R"({"dashboard":"","token":"t"})", true, ""},
      {"dashboard without token", R"({"dashboard":"https://d"})", true, ""},
      {"an empty object", "{}", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir::write(path, c.content);
    auto r = Load(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().is(errNotPaired), c.notPaired) << r.error().text();
    if (c.notPaired) {
      EXPECT_EQ(r.error().text(),
                "this PC isn't paired yet: run vintrel-agent pair <dashboard> <code> first");
    } else {
      EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
      // The reader's own error stays reachable behind the text.
      EXPECT_NE(r.error().cause(), nullptr);
    }
  }

  // Right at the limit still loads.
  std::string full = padded + std::string(maxFileBytes - padded.size(), ' ');
  TestDir::write(path, full);
  EXPECT_TRUE(Load(path));
}

TEST_F(LoadFiles, MissingOrNotAFile) {
  for (const std::string& p : {path, dir.path("no-folder/config.json")}) {
    SCOPED_TRACE(p);
    auto r = Load(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errNotPaired));
  }
  // A folder in the file's place is some other read failure, told as it is.
  std::filesystem::create_directory(fsPath(path));
  auto r = Load(path);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(errNotPaired));
  EXPECT_TRUE(r.error().text().starts_with("couldn't read " + path + ": ")) << r.error().text();
}

struct AddressCase {
  std::string in;
  bool allowHTTP;
  std::string want;  // the address, or the error text when `ok` is false
  bool ok;
};

TEST(Addresses, Dashboard) {
  const std::string like =
      " isn't the dashboard's address: give it like https://dashboard.example.com";
  const std::string plain =
      " is http, so the PC's token would cross the network unencrypted: use the dashboard's "
      "https address (or add --allow-http if you mean it)";
  const std::string noUser = "the dashboard's address can't hold a name or password";
  const AddressCase cases[] = {
      {"https://dashboard.example.com", false, "https://dashboard.example.com", true},
      // Spaces, a port, a path, a query and a fragment: only scheme, host and port stay.
      {"  https://dash.example.com:8443/app/page?x=1#top \t\n", false,
       "https://dash.example.com:8443", true},
      {"HTTPS://Dash.Example.com", false, "https://Dash.Example.com", true},
      {"https://[::1]:3000/", false, "https://[::1]:3000", true},
      {"https://[fe80::1%25eth0]:3000/x", false, "https://[fe80::1%25eth0]:3000", true},
      {"http://dash.lan:3000/x", true, "http://dash.lan:3000", true},
      {"HTTP://dash.lan", true, "http://dash.lan", true},
      {"http://dash.lan:3000/x", false, "dash.lan:3000" + plain, false},
      {"http://dash.lan", false, "dash.lan" + plain, false},
      {"dashboard.example.com", false, "\"dashboard.example.com\"" + like, false},
      {"dashboard.example.com:443", false, "\"dashboard.example.com:443\"" + like, false},
      {" ftp://dash.example.com ", false, "\"ftp://dash.example.com\"" + like, false},
      {"https://", false, "\"https://\"" + like, false},
      {"https:dash.example.com", false, "\"https:dash.example.com\"" + like, false},
      {"https://bad host", false, "\"https://bad host\"" + like, false},
      {"", false, "\"\"" + like, false},
      {"https://a\x01"
       "b",
       false, "\"https://a\\x01b\"" + like, false},
      {"https://user@dash.example.com", false, noUser, false},
      {"https://user:pw@dash.example.com", true, noUser, false},
      {"http://user:pw@dash.lan", true, noUser, false},
      {"https://@dash.example.com", false, noUser, false},
      // Refused before its user information is looked at: the password still never shows.
      {"https://user:s3cret@bad host", false, "\"https://user:xxxxx@bad host\"" + like, false},
      // White space beyond ASCII in the host, as it is or escaped: the end of a host
      // followed by U+2004 would be trimmed off when the address is read again.
      {"https://dash.example.com\u2004/", false, "\"https://dash.example.com\\u2004/\"" + like,
       false},
      {"https://dash%C2%A0example.com", false, "\"https://dash%C2%A0example.com\"" + like, false},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Dashboard(c.in, c.allowHTTP);
    if (c.ok) {
      EXPECT_EQ(r.value_or("error: " + (r ? "" : r.error().text())), c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

TEST(Addresses, App) {
  const std::string like = " isn't an address like http://127.0.0.1:11434 (or off)";
  const AddressCase cases[] = {
      {"", false, "", true},
      {"   ", false, "", true},
      {"off", false, "", true},
      {" off\t", false, "", true},
      {"http://127.0.0.1:11434", false, "http://127.0.0.1:11434", true},
      {" http://127.0.0.1:11434/ ", false, "http://127.0.0.1:11434", true},
      {"https://gpu.lan/comfy///", false, "https://gpu.lan/comfy", true},
      {"http://gpu.lan:8188/base/path/?q=1#x", false, "http://gpu.lan:8188/base/path", true},
      {"HTTP://GPU.lan:8188/A", false, "http://GPU.lan:8188/A", true},
      {"http://[::1]:11434/", false, "http://[::1]:11434", true},
      {"http://gpu.lan/a%20b/", false, "http://gpu.lan/a%20b", true},
      {"OFF", false, "", true},
      {" Off ", false, "", true},
      {"oFf", false, "", true},
      {"off/", false, "\"off/\"" + like, false},
      {"127.0.0.1:11434", false, "\"127.0.0.1:11434\"" + like, false},
      {"localhost", false, "\"localhost\"" + like, false},
      {"ftp://gpu.lan", false, "\"ftp://gpu.lan\"" + like, false},
      {"http://", false, "\"http://\"" + like, false},
      // A password in a refused address never shows.
      {"http://u:p@gpu.lan", false, "\"http://u:xxxxx@gpu.lan\"" + like, false},
      {"http://u:s3cret@gpu lan", false, "\"http://u:xxxxx@gpu lan\"" + like, false},
      {"http://gpu lan", false, "\"http://gpu lan\"" + like, false},
      // A zone stays escaped as written, so the address parses again.
      {"http://[fe80::1%25eth0]:11434/", false, "http://[fe80::1%25eth0]:11434", true},
      {"http://gpu.lan\u2004/comfy", false, "\"http://gpu.lan\\u2004/comfy\"" + like, false},
      {"http://gpu%E3%80%80lan", false, "\"http://gpu%E3%80%80lan\"" + like, false},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = App(c.in);
    if (c.ok) {
      EXPECT_EQ(r.value_or("error: " + (r ? "" : r.error().text())), c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

// A refusal shows the form of the server it is for.
TEST(Addresses, AppRefusalShowsTheExampleGiven) {
  auto r = App("localhost:8188", "http://127.0.0.1:8188");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "\"localhost:8188\" isn't an address like http://127.0.0.1:8188 (or off)");
}

// What either rule gives back is an address it takes again unchanged: it is stored, read
// back and checked again by the next pair or config command.
TEST(Addresses, NormalFormIsStable) {
  const char* inputs[] = {
      "http://[fe80::1%25eth0]:11434",
      "https://[FE80::1%25Ethernet%202]:8443/api/",  // a zone with an escaped space
      "http://[fe80::1%25eth%2D0]",                  // an escaped byte a zone may hold
      "http://[::1]:11434///",
      "http://[::ffff:127.0.0.1]:80/x",
      "HTTPS://Dash.Example.COM:8443/Path/?q=1#f",
      "http://%C3%A9cole.lan:3000/",  // escaped bytes in the host
      "http://%c3%a9cole.lan",        // the same in lower case
      "http://\xc3\xa9"
      "cole.lan/",                  // and written plainly
      "http://gpu.lan:/",           // a colon with no port
      "http://a!$&'()*+,;=b.lan/",  // a host's sub-delimiters
      "http://gpu.lan/a%2Fb/",      // an escaped slash in the path
      "http://gpu.lan/%7Euser/caf\xc3\xa9/",
      "http://gpu.lan/a%20b//c/",
      "http://gpu.lan?x#y",
      " \thttp://127.0.0.1:11434/comfy/ \n",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    auto app = App(in);
    ASSERT_TRUE(app) << app.error().text();
    auto again = App(*app);
    EXPECT_EQ(again.value_or("error: " + (again ? "" : again.error().text())), *app);

    auto dash = Dashboard(in, true);
    ASSERT_TRUE(dash) << dash.error().text();
    auto dashAgain = Dashboard(*dash, true);
    EXPECT_EQ(dashAgain.value_or("error: " + (dashAgain ? "" : dashAgain.error().text())), *dash);
    // The dashboard's address is the app's without the path.
    EXPECT_TRUE(app->starts_with(*dash)) << *app << " vs " << *dash;
  }
}

}  // namespace
}  // namespace vintrel::config
