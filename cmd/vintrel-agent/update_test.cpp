/*
 * Runs the update command against fakes, so no real server is asked and nothing is installed. A
 * test sets the answers in a FakeUpdate, passes its system() to update together with a fake
 * platform, then compares the result, the printed text and the log of calls. The expected order is
 * check, download, read the version the download carries, install; a failure at one step must keep
 * the later ones out of the log. The tests go from the plain outcomes to error identity, the waits
 * of --from-tray and the shared time limit.
 */
#include "cmd/vintrel-agent/update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/vintrel-agent/fake_platform_test.h"
#include "cmd/vintrel-agent/words_test.h"

namespace vintrel::cmd {
namespace {

using base::Error;
using base::Result;

// Has to stay above kVersion: the default fake counts on it being offered as an update.
const std::string kNewer = "999.0.0";
const std::string kPage = "https://gitea.example.com/vintrel/vintrel-agent/releases/tag/v999.0.0";

// A release server, key and runner that record what reached them.
struct FakeUpdate {
  Result<release::Release> latest = release::Release{kNewer, "v" + kNewer, kPage, "x", "y"};
  // These bytes are both the program and a marker: the log's "versionOf new bytes" and "install
  // new bytes 999.0.0" show that the downloaded data itself reached both steps.
  Result<std::string> download = std::string("new bytes");
  // The version read out of the downloaded program, apart from the one the release claims; nullopt
  // means it carries none.
  std::optional<std::string> carried = kNewer;
  Result<void> installed;
  std::vector<std::string> calls;
  // Empty until the step runs, so a test can tell a step that was not reached from one with a
  // deadline.
  std::optional<base::StopSignal::Clock::time_point> latestDeadline, downloadDeadline;

  // The functions hold this object's address and read its fields when called, so the FakeUpdate
  // must outlive the system it returns. The limit is left at UpdateSystem's own default.
  UpdateSystem system() {
    UpdateSystem s;
    s.latest = [this](const base::StopSignal& stop) {
      calls.push_back("latest");
      latestDeadline = stop.deadline();
      return latest;
    };
    s.download = [this](const base::StopSignal& stop, const release::Release& r) {
      calls.push_back("download " + r.Tag);
      downloadDeadline = stop.deadline();
      return download;
    };
    s.versionOf = [this](std::string_view exe) {
      calls.push_back("versionOf " + std::string(exe));
      return carried;
    };
    s.install = [this](std::string_view exe, std::string_view version) {
      calls.push_back("install " + std::string(exe) + " " + std::string(version));
      return installed;
    };
    s.readLine = [this] { calls.push_back("readLine"); };
    s.sleep = [this](std::chrono::milliseconds d) {
      calls.push_back("sleep " + std::to_string(d.count()));
    };
    // Returns, unlike a real exit, so update runs on past it and the test can look at the log.
    s.exit = [this](int status) { calls.push_back("exit " + std::to_string(status)); };
    return s;
  }
};

// A std::string, so that + joins it to literals. kVersion lives in another object but is
// constant-initialised from a literal, so it is ready before this copy is made.
const std::string kVersionText(kVersion);

TEST(Update, Outcomes) {
  const Error downloadFailed(
      "the download's signature doesn't match the agent's key, so it wasn't installed");
  const Error installFailed("vintrel-agent-999.0.0.exe install: exit status 1");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool elevated = true;
    std::function<void(FakeUpdate&)> setup;
    std::string out;
    std::string error;  // empty: success
    std::vector<std::string> calls;
  };
  const std::string downloading = "Downloading " + kNewer + "\u2026\n";
  const std::string matches = "Its signature matches. Installing it\u2026\n";
  // Each calls list is complete, so it also proves what did not happen. Rights matter only once
  // there is something to install: up to date succeeds without them, while a newer release stops
  // after "latest". Versions are compared by meaning, so v999.00.0 passes for 999.0.0, but
  // 999.0.0-rc.1 does not.
  const Case cases[] = {
      {"check, newer",
       {"--check"},
       false,
       nullptr,
       kNewer + " is available (this is " + kVersionText + "): " + kPage +
           "\n" WORDS_UPDATE_HOW "\n",
       "",
       {"latest"}},
      {"up to date, not elevated",
       {},
       false,
       [](FakeUpdate& f) { f.latest->Version = kVersionText; },
       "Up to date: this is " + kVersionText + ", and the latest release is " + kVersionText +
           ".\n",
       "",
       {"latest"}},
      {"older release",
       {},
       true,
       [](FakeUpdate& f) { f.latest->Version = "0.0.1"; },
       "Up to date: this is " + kVersionText + ", and the latest release is 0.0.1.\n",
       "",
       {"latest"}},
      {"newer, not elevated",
       {},
       false,
       nullptr,
       "",
       "Installing an update" WORDS_NEEDS_ADMIN,
       {"latest"}},
      {"check fails",
       {},
       true,
       [](FakeUpdate& f) { f.latest = base::fail("Gitea answered HTTP 500"); },
       "",
       "couldn't check for updates: Gitea answered HTTP 500",
       {"latest"}},
      {"download fails",
       {},
       true,
       [&](FakeUpdate& f) { f.download = base::fail(downloadFailed); },
       downloading,
       downloadFailed.text(),
       {"latest", "download v999.0.0"}},
      {"an old build under the new tag",
       {},
       true,
       [](FakeUpdate& f) { f.carried = "0.2.0"; },
       downloading,
       "the download is version 0.2.0, not 999.0.0, so it wasn't installed",
       {"latest", "download v999.0.0", "versionOf new bytes"}},
      {"a download that carries no version",
       {},
       true,
       [](FakeUpdate& f) { f.carried = std::nullopt; },
       downloading,
       "the download doesn't say which version it is, so it wasn't installed",
       {"latest", "download v999.0.0", "versionOf new bytes"}},
      {"install fails",
       {},
       true,
       [&](FakeUpdate& f) { f.installed = base::fail(installFailed); },
       downloading + matches,
       installFailed.text(),
       {"latest", "download v999.0.0", "versionOf new bytes", "install new bytes 999.0.0"}},
      {"installed",
       {"extra", "words"},
       true,
       nullptr,
       downloading + matches + "Updated to 999.0.0.\n",
       "",
       {"latest", "download v999.0.0", "versionOf new bytes", "install new bytes 999.0.0"}},
      {"the same version written otherwise",
       {},
       true,
       [](FakeUpdate& f) { f.carried = "v999.00.0"; },
       downloading + matches + "Updated to 999.0.0.\n",
       "",
       {"latest", "download v999.0.0", "versionOf new bytes", "install new bytes 999.0.0"}},
      {"a label differs",
       {},
       true,
       [](FakeUpdate& f) { f.carried = "999.0.0-rc.1"; },
       downloading,
       "the download is version 999.0.0-rc.1, not 999.0.0, so it wasn't installed",
       {"latest", "download v999.0.0", "versionOf new bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fp;
    fp.elevated = c.elevated;
    FakeUpdate f;
    // A nullptr setup makes an empty std::function, which would throw if called.
    if (c.setup) c.setup(f);
    Platform p = fp.platform();
    auto r = update(p, c.args, f.system());
    // Success is compared as an empty text, so an unexpected failure prints its own words.
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
    EXPECT_EQ(fp.out, c.out);
    // Without --from-tray the error is handed back to the caller and not printed here.
    EXPECT_EQ(fp.err, "");
    EXPECT_EQ(f.calls, c.calls);
  }
}

// Outcomes compares words; this asks is(), which callers need to recognise a cause. The check's
// error gains a "couldn't check for updates" prefix and must still match the original.
TEST(Update, ErrorsPassThroughUnchanged) {
  const Error signature("the download's signature doesn't match the agent's key");
  FakePlatform fp;
  FakeUpdate f;
  f.download = base::fail(signature);
  Platform p = fp.platform();
  auto r = update(p, {}, f.system());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(signature));
  const Error refused("down");
  // Clears the failed download and the old log, so that only the check can fail in the second run.
  f = FakeUpdate{};
  f.latest = base::fail(refused);
  r = update(p, {}, f.system());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(refused));
}

// With --from-tray a good end pauses for 3000 ms, while a failure prints its error, waits for a
// line and exits with 1. The result is dropped because these cases judge the output and the calls.
TEST(Update, FromTray) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(FakeUpdate&)> setup;
    std::string out, err;
    std::vector<std::string> tail;  // the last calls
  };
  const Case cases[] = {
      {"success waits 3 s",
       {"--from-tray"},
       nullptr,
       "Downloading 999.0.0\u2026\nIts signature matches. Installing it\u2026\nUpdated to "
       "999.0.0.\n",
       "",
       {"install new bytes 999.0.0", "sleep 3000"}},
      {"up to date waits 3 s",
       {"--from-tray"},
       [](FakeUpdate& f) { f.latest->Version = kVersionText; },
       "Up to date: this is " + kVersionText + ", and the latest release is " + kVersionText +
           ".\n",
       "",
       {"latest", "sleep 3000"}},
      {"failure waits for Enter",
       {"--from-tray"},
       [](FakeUpdate& f) {
         f.download = base::fail("release v999.0.0 has no signed vintrel-agent.exe");
       },
       "Downloading 999.0.0\u2026\n\nPress Enter to close this window.",
       "error: release v999.0.0 has no signed vintrel-agent.exe\n",
       {"download v999.0.0", "readLine", "exit 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fp;
    FakeUpdate f;
    if (c.setup) c.setup(f);
    Platform p = fp.platform();
    (void)update(p, c.args, f.system());
    EXPECT_EQ(fp.out, c.out);
    EXPECT_EQ(fp.err, c.err);
    // Guards the subtraction below: going back further than the log is long would step before its
    // beginning.
    ASSERT_GE(f.calls.size(), c.tail.size());
    // In the success case the log has five calls and the tail two, so the comparison starts at
    // index 3, the install.
    EXPECT_EQ(std::vector<std::string>(f.calls.end() - static_cast<std::ptrdiff_t>(c.tail.size()),
                                       f.calls.end()),
              c.tail);
  }

  // A flag that does not exist fails at once, with no wait.
  FakePlatform fp;
  FakeUpdate f;
  Platform p = fp.platform();
  // The good flag comes first, to show that having read --from-tray does not bring in the wait for
  // Enter when a later flag is unknown.
  auto r = update(p, {"--from-tray", "--nope"}, f.system());
  ASSERT_FALSE(r);
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(fp.out, "");
}

TEST(Update, OneLimitForTheCheckAndTheDownload) {
  FakePlatform fp;
  FakeUpdate f;
  Platform p = fp.platform();
  // Taken before the run, so the deadline must lie between this time plus 300 s and the time after
  // the run plus 300 s, however slow the machine is.
  const auto before = base::StopSignal::Clock::now();
  ASSERT_TRUE(update(p, {}, f.system()));
  ASSERT_TRUE(f.latestDeadline && f.downloadDeadline);
  // Equal to the tick: the limit is set once for both steps, and a slow check leaves less time for
  // the download.
  EXPECT_EQ(*f.latestDeadline, *f.downloadDeadline);
  EXPECT_GE(*f.latestDeadline, before + std::chrono::seconds(300));
  EXPECT_LE(*f.latestDeadline, base::StopSignal::Clock::now() + std::chrono::seconds(300));

  // A check that outlives the limit ends with the signal's error.
  UpdateSystem s = f.system();
  // Short, so the test waits 50 ms and not the default 300 s.
  s.limit = std::chrono::milliseconds(50);
  // Blocks until the deadline passes, after which err() holds the reason that is dereferenced
  // here.
  s.latest = [](const base::StopSignal& stop) -> Result<release::Release> {
    stop.wait();
    return base::fail(*stop.err());
  };
  auto r = update(p, {}, s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::errDeadlineExceeded)) << r.error().text();
}

}  // namespace
}  // namespace vintrel::cmd
