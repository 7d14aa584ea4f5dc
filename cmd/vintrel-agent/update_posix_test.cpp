/*
 * Runs the Linux update against a local release server, then checks the version rule by itself.
 * The first test keeps the real check, download and signature steps from updateSystem and replaces
 * only the install hook, so what reaches the runner can be recorded without installing a package.
 */
#include <gtest/gtest.h>

#include "cmd/vintrel-agent/fake_platform_test.h"
#include "cmd/vintrel-agent/update.h"
#include "internal/release/key.h"
#include "internal/release/test_keys.h"
#include "tests/support/env.h"
#include "tests/support/release_peer.h"

namespace vintrel::cmd {
namespace {

using test::ReleasePeer;
using Asset = ReleasePeer::Asset;

// The Linux agent takes the release's package, checked against the built-in key like the
// Windows executable, and hands it to the runner, which asks the package its version; a
// package whose signature doesn't match never reaches the runner.
TEST(UpdatePosix, InstallsOnlyTheReleasesSignedPackage) {
  // The test assets are signed with a test key, which only a test build accepts.
  if (!release::isTestBuild()) GTEST_SKIP() << "a release build's key signs no test release";
  const std::string exe = "MZ the Windows agent";
  const std::string deb = "!<arch>\ndebian-binary the Linux agent";
  // Published in each case, so the row without a package also shows that the Windows executable is
  // not taken in its place.
  const Asset exeAssets[] = {{"vintrel-agent.exe", exe},
                             {"vintrel-agent.exe.sig", release::testing::signTest(exe)}};
  // The second row carries a signature made with the right key but over the executable's bytes, so
  // it must fail for the package.
  struct Case {
    const char* what;
    std::vector<Asset> package;  // beside the Windows assets
    std::string error;         // empty: installed
  } cases[] = {
      {"signed",
       {{"vintrel-agent_amd64.deb", deb},
        {"vintrel-agent_amd64.deb.sig", release::testing::signTest(deb)}},
       ""},
      {"signed as the executable",
       {{"vintrel-agent_amd64.deb", deb},
        {"vintrel-agent_amd64.deb.sig", release::testing::signTest(exe)}},
       "the download's signature doesn't match the agent's key, so it wasn't installed"},
      {"no package", {}, "release v999.0.0 has no signed vintrel-agent_amd64.deb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReleasePeer peer;
    ReleasePeer::Published r;
    r.tag = "v999.0.0";
    r.assets = {exeAssets[0], exeAssets[1]};
    r.assets.insert(r.assets.end(), c.package.begin(), c.package.end());
    peer.publish(r);
    // Points the checker at the local server, so it has to be set before runUpdate asks for the
    // latest release.
    test::ScopedEnv env(std::string(release::kTestRepoVariable), peer.repoURL());

    UpdateSystem s = updateSystem();
    EXPECT_TRUE(s.installs());
    // Absent here, so runUpdate skips its own version check and leaves that to the runner.
    EXPECT_FALSE(s.versionOf);
    std::vector<std::string> installed;
    // Records the version and the exact bytes, so the test can tell that the package arrived
    // unchanged.
    s.install = [&](std::string_view package, std::string_view version) -> base::Result<void> {
      installed.push_back(std::string(version) + ": " + std::string(package));
      return {};
    };
    FakePlatform f;
    // Without this the update would stop at the administrator check, before any download.
    f.elevated = true;
    Platform p = f.platform();
    auto got = runUpdate(p, false, s);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // The tag v999.0.0 arrives as version 999.0.0, without the v, and the runner was called
      // exactly once.
      EXPECT_EQ(installed, std::vector<std::string>{"999.0.0: " + deb});
      EXPECT_EQ(f.out,
                "Downloading 999.0.0\u2026\nIts signature matches. Installing it\u2026\n"
                "Updated to 999.0.0.\n");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      // An error alone is not enough: the runner must not have been called at all.
      EXPECT_TRUE(installed.empty());
    }
  }
}

// The runner's judge of the package's version: the release's version and no other.
TEST(UpdatePosix, ThePackageMustSayTheReleasesVersion) {
  // A newer version is turned down just like an older one, and so is 0.4.0-1, whose suffix makes
  // it a different version from 0.4.0.
  struct Case {
    std::optional<std::string> carried;
    std::string error;  // empty: accepted
  } cases[] = {
      {"0.4.0", ""},
      {"0.3.9", "the download is version 0.3.9, not 0.4.0, so it wasn't installed"},
      {"0.4.1", "the download is version 0.4.1, not 0.4.0, so it wasn't installed"},
      {std::nullopt, "the download doesn't say which version it is, so it wasn't installed"},
      {"0.4.0-1", "the download is version 0.4.0-1, not 0.4.0, so it wasn't installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.carried.value_or("none"));
    auto r = sameVersion(c.carried, "0.4.0");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vintrel::cmd
