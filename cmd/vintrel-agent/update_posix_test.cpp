#include <gtest/gtest.h>

#include "cmd/vintrel-agent/fake_platform_test.h"
#include "cmd/vintrel-agent/update.h"

namespace vintrel::cmd {
namespace {

// Releases carry the Windows executable only: the Linux agent says how to update instead
// of downloading it, and before any download.
TEST(UpdatePosix, RefusesToInstallBeforeDownloading) {
  UpdateSystem s = updateSystem();
  auto refusal = s.installs();
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().text(),
            "this Linux agent can't install releases by itself yet: install the new release's "
            "package with sudo apt install ./vintrel-agent_<version>_amd64.deb");

  bool downloaded = false;
  s.latest = [](const base::StopSignal&) -> base::Result<release::Release> {
    return release::Release{.Version = "999.0.0", .Tag = "v999.0.0", .Page = "https://r/p"};
  };
  s.download = [&](const base::StopSignal&, const release::Release&) -> base::Result<std::string> {
    downloaded = true;
    return base::fail("not here");
  };
  FakePlatform f;
  f.elevated = true;
  Platform p = f.platform();
  auto r = runUpdate(p, false, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), refusal.error().text());
  EXPECT_FALSE(downloaded);
  EXPECT_EQ(f.out, "");
}

}  // namespace
}  // namespace vintrel::cmd
