// The agent as the systemd unit vintrel-agent.service on Linux: the unit's text, its
// install and removal, its state and its restart. Every path lies under a root folder
// ("/" for the machine) and systemctl is reached through one function, so tests install
// into a folder of their own and record the calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/service/install.h"
#include "internal/service/state.h"

namespace vintrel::service {

inline constexpr std::string_view kUnitName = "vintrel-agent.service";
// Where the package puts the program and its unit, and where install puts a copied one.
inline constexpr std::string_view kPackageProgram = "/usr/bin/vintrel-agent";
inline constexpr std::string_view kPackageUnit = "/lib/systemd/system/vintrel-agent.service";
inline constexpr std::string_view kCopiedProgram = "/usr/local/bin/vintrel-agent";
inline constexpr std::string_view kCopiedUnit = "/etc/systemd/system/vintrel-agent.service";
// The configuration the unit hands the service, the only file of root's it can read.
inline constexpr std::string_view kUnitConfig = "/etc/vintrel-agent/config.json";

// The unit for the program at `program`.
std::string unitText(std::string_view program);

// What a systemctl run gave: its exit status and standard output.
struct Ran {
  int status = 0;
  std::string out;
};

// The folder, only root's, that holds an update's package while it is installed.
inline constexpr std::string_view kUpdateFolder = "/var/lib/vintrel-agent/update";

struct systemdSystem {
  std::string root = "/";
  // Runs systemctl with `args`; an error when it couldn't be run at all.
  std::function<base::Result<Ran>(const std::vector<std::string>& args)> systemctl;
  // Runs the package tools (dpkg, dpkg-deb) the same way.
  std::function<base::Result<Ran>(const std::string& program,
                                  const std::vector<std::string>& args)>
      run;
  // This process's standard output.
  std::function<void(std::string_view)> out;
  std::function<base::Result<std::string>()> ownPath;  // the running program's file
  std::function<base::Result<std::string>(const std::string& path)> readFile;
  waitClock clock;
};
// The machine's own.
systemdSystem systemSystemd();

// Installs or updates the unit (and, for a copied program, the program and a unit of its
// own in /etc) and starts it. The package's program is used where it lies.
[[nodiscard]] base::Result<InstallResult> installUnit(const systemdSystem& sys);
// Stops and disables the unit, and removes a copied program and its unit. A unit that
// isn't there is no error.
[[nodiscard]] base::Result<Removed> uninstallUnit(const systemdSystem& sys);
// Installs `package`, a signed release package, the way this
// agent was installed: through dpkg -i when it is the package's program, else by putting
// the package's program over the copied one (written beside it, then renamed) and
// restarting the unit, and putting the previous program back when the new one doesn't
// start. `accept` judges the version the package says it is (absent: it says none), and
// its error refuses the package before anything changes.
[[nodiscard]] base::Result<void> updateUnit(
    const systemdSystem& sys, std::string_view package,
    const std::function<base::Result<void>(const std::optional<std::string>& carried)>& accept);
// The unit's state; canControl when the caller is root.
Queried queryUnit(const systemdSystem& sys, bool root);
// Restarts the unit when it is installed.
Restarted restartUnit(const systemdSystem& sys);

// The systemctl state text (is-active) as the agent's state.
State stateOfUnit(std::string_view active);

}  // namespace vintrel::service
