// The update command: whether a newer release exists, and unless only that was asked,
// its download, signature check and installation through the update runner. The tray
// program starts it as `update --from-tray` in a window of its own and judges it by
// the exit status.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vintrel-agent/app.h"
#include "internal/base/error.h"
#include "internal/base/stop.h"
#include "internal/release/release.h"

namespace vintrel::cmd {

// What update reaches beyond the Platform. Tests replace each.
struct UpdateSystem {
  // The latest release of the built-in repository.
  std::function<base::Result<release::Release>(const base::StopSignal&)> latest;
  // The release's executable, its signature checked with the release key.
  std::function<base::Result<std::string>(const base::StopSignal&, const release::Release&)>
      download;
  // The version text the executable's version resource carries, if any. Absent: the
  // runner asks the download itself, through sameVersion.
  std::function<std::optional<std::string>(std::string_view executable)> versionOf;
  // Whether this platform installs releases itself; absent: it does. Asked before the
  // download.
  std::function<base::Result<void>()> installs;
  // The update runner.
  std::function<base::Result<void>(std::string_view executable, std::string_view version)> install;
  // Waits for a line on standard input, or its end.
  std::function<void()> readLine;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Ends the process.
  std::function<void(int status)> exit;
  // Bounds the check and the download together; the installation is not bounded.
  std::chrono::milliseconds limit{std::chrono::seconds(300)};
  // How long the tray's window stays after a success.
  std::chrono::milliseconds trayPause{std::chrono::seconds(3)};
};

// The real checker, key, runner, console and process.
UpdateSystem updateSystem();
// installs of the real system: no error.
[[nodiscard]] base::Result<void> installsReleases();
// What differs on this platform: on Linux the release's package is downloaded and the
// systemd runner installs it; Windows keeps the executable and its runner.
void platformUpdate(UpdateSystem& s);
// The version a download says it is (absent: none) must be `version`.
[[nodiscard]] base::Result<void> sameVersion(const std::optional<std::string>& carried,
                                             std::string_view version);

// The update command with the arguments after "update". With --from-tray a failure is
// shown, waits for Enter and ends the process with status 1.
[[nodiscard]] base::Result<void> update(Platform& p, const std::vector<std::string>& args,
                                        const UpdateSystem& s = updateSystem());
[[nodiscard]] base::Result<void> runUpdate(Platform& p, bool checkOnly, const UpdateSystem& s);

}  // namespace vintrel::cmd
