// devdash's local releases, read by the agent's own release checker.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/net/http.h"
#include "internal/release/release.h"
#include "internal/release/test_keys.h"
#include "tools/devdash/dashboard.h"
#include "tools/devdash/releases.h"
#include "tools/devdash/server.h"
#include "tools/devdash/store.h"

namespace vintrel::devdash {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Binary mode keeps the bytes exactly as given, since the tests compare a downloaded executable
// and its size with what was written here. Missing parent folders are made first, so a first
// publish also creates the releases folder itself.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs a real dashboard over loopback HTTP for each test, with its database and its releases in
// one temporary folder that TearDown deletes.
class LocalReleases : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "devdash-releases-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer rather than a constant
    // string.
    dir = mkdtemp(tmpl.data());
    auto store = Store::open((dir / "devdash.db").string());
    ASSERT_TRUE(store) << store.error().text();
    Options o;
    // The folder is only named here, not created: until the first publish the dashboard runs with
    // a releases path that doesn't exist.
    o.releases = (dir / "releases").string();
    dashboard = std::make_unique<Dashboard>(std::move(*store), o);
    server = std::make_unique<Server>(*dashboard);
    // Port 0 takes any free port, so repo() and get() are usable only once the real one is stored
    // below.
    auto p = server->start({"127.0.0.1", 0});
    ASSERT_TRUE(p) << p.error().text();
    port = *p;
  }
  void TearDown() override {
    // The server was built on the dashboard, so it goes first; the folder goes last because the
    // store's database lies in it.
    server.reset();
    dashboard.reset();
    fs::remove_all(dir);
  }

  // A release folder with the executable and its signature by the test key; `age` makes
  // its files (and so the folder) that much older.
  void publish(const std::string& tag, const std::string& exe, std::chrono::seconds age,
               std::string releaseJSON = "") {
    fs::path folder = dir / "releases" / tag;
    writeFile(folder / "vintrel-agent.exe", exe);
    // The signature covers exactly the bytes of `exe`, so Download with testKey() accepts the
    // pair.
    writeFile(folder / "vintrel-agent.exe.sig", release::testing::signTest(exe));
    if (!releaseJSON.empty()) writeFile(folder / "release.json", releaseJSON);
    auto when = fs::file_time_type::clock::now() - age;
    for (const auto& f : fs::directory_iterator(folder)) fs::last_write_time(f.path(), when);
    // Creating files in a folder renews its modification time, so this must follow the last write.
    fs::last_write_time(folder, when);
  }

  std::string repo() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/vintrel/vintrel-agent";
  }
  release::Checker checker() const { return release::Checker{repo(), nullptr}; }

  // A failed request is recorded as a test failure and yields a default response, so callers can
  // read the result without checking it first.
  net::Response get(const std::string& path) {
    net::Client c;
    net::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    auto r = c.send(base::StopSignal().withTimeout(10s), req, 1 << 20);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(net::Response{});
  }

  fs::path dir;
  std::unique_ptr<Dashboard> dashboard;
  std::unique_ptr<Server> server;
  int port = 0;
};

// The folders go from oldest to newest, but the two newest don't count: v0.6.0 (50 s old) is a
// draft and v0.5.0-rc.1 (100 s) a prerelease. That leaves v0.4.0 (200 s) ahead of v0.3.0 (300 s),
// which also shows that a folder without release.json does no harm.
TEST_F(LocalReleases, TheNewestPublishedFolderIsTheLatestAndItsDownloadVerifies) {
  base::StopSignal ctx;
  auto none = checker().Latest(ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no release found at " + repo() + " (is the repo public?)");

  publish("v0.3.0", "MZ 0.3.0", 300s);
  publish("v0.4.0", "MZ 0.4.0", 200s, R"({"name": "Vintrel 0.4.0", "body": "Faster."})");
  publish("v0.5.0-rc.1", "MZ 0.5.0-rc.1", 100s, R"({"prerelease": true})");
  publish("v0.6.0", "MZ 0.6.0", 50s, R"({"draft": true})");

  auto latest = checker().Latest(ctx);
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->Version, "0.4.0");
  EXPECT_EQ(latest->Page, repo() + "/releases/tag/v0.4.0");
  EXPECT_EQ(latest->ExecutableURL, repo() + "/releases/download/v0.4.0/vintrel-agent.exe");
  EXPECT_EQ(latest->SignatureURL, repo() + "/releases/download/v0.4.0/vintrel-agent.exe.sig");
  auto exe = checker().Download(ctx, release::testing::testKey(), *latest);
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_EQ(*exe, "MZ 0.4.0");

  // What a real Gitea says about it, the count of downloads included.
  auto answer = get("/api/v1/repos/vintrel/vintrel-agent/releases/latest");
  EXPECT_EQ(answer.status, 200);
  // The size is 8 because "MZ 0.4.0" has eight bytes, and the count is 1 because of the one
  // Download above, so this check has to come after it. Each string must appear verbatim,
  // including the order of its members.
  for (std::string member :
       {R"("name":"Vintrel 0.4.0")", R"("body":"Faster.")", R"("draft":false)",
        R"("tarball_url":")", R"("author":{"id":1,"login":"vintrel")",
        R"("name":"vintrel-agent.exe","size":8,"download_count":1,)", R"("uuid":")"}) {
    EXPECT_NE(answer.body.find(member), std::string::npos) << member << " in " << answer.body;
  }

  // A newer folder becomes the latest.
  publish("v0.4.1", "MZ 0.4.1", 10s);
  // The same running server sees the new folder without a restart. Tag keeps the leading "v" that
  // Version drops.
  latest = checker().Latest(ctx);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Tag, "v0.4.1");
}

TEST_F(LocalReleases, OnlyTheFolderItselfIsServed) {
  publish("v0.4.0", "MZ 0.4.0", 10s);
  // Both files really exist, one beside the releases folder and one inside it under a dotted name,
  // so a 404 for them means a refusal and not a missing file. From v0.4.0, two steps up lead to
  // this one.
  writeFile(dir / "secret.txt", "not a release");
  writeFile(dir / "releases" / ".hidden" / "vintrel-agent.exe", "hidden");
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/vintrel/vintrel-agent/releases/download/v0.4.0/vintrel-agent.exe", 200},
      {"/vintrel/vintrel-agent/releases/download/v0.4.0/missing.exe", 404},
      {"/vintrel/vintrel-agent/releases/download/v0.4.0/..%2F..%2Fsecret.txt", 404},
      {"/vintrel/vintrel-agent/releases/download/..%2F/secret.txt", 404},
      {"/vintrel/vintrel-agent/releases/download/../../secret.txt", 404},
      {"/vintrel/vintrel-agent/releases/download/.hidden/vintrel-agent.exe", 404},
      {"/vintrel/vintrel-agent/releases/download/v0.4.0/.", 404},
      {"/someone/else/releases/download/v0.4.0/vintrel-agent.exe", 404},
      {"/api/v1/repos/someone/else/releases/latest", 404},
  };
  // The first case's 200 shows that the route works, which gives the 404s after it their meaning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(get(c.path).status, c.status);
  }
}

TEST_F(LocalReleases, ABrokenReleaseFileIsAServerError) {
  // Here "draft" is a string, not a boolean. The folder isn't skipped as if it were absent: the
  // whole request fails, and the checker reports the status.
  publish("v0.4.0", "MZ 0.4.0", 10s, R"({"draft": "no"})");
  auto latest = checker().Latest(base::StopSignal());
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().text(), "Gitea answered HTTP 500");
}

}  // namespace
}  // namespace vintrel::devdash
