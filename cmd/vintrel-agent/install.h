// Putting the agent on the machine and taking it off: `install` runs the installer with
// the paired configuration and says where the agent went and whether its tray icon is
// there; `uninstall` removes the service, the agent's files and its token.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vintrel-agent/app.h"
#include "internal/base/error.h"
#include "internal/service/install.h"
#include "internal/service/lock.h"

namespace vintrel::cmd {

// What the two commands reach of the system. Tests replace each.
struct InstallSystem {
  std::function<base::Result<service::InstallResult>(std::string_view dashboard,
                                                     std::string_view name)>
      install;
  std::function<base::Result<service::Removed>()> uninstall;
  // The machine-wide installation lock, held for the command's whole work.
  std::function<base::Result<service::InstallLock>()> lock;
  // Gives whether a configuration file was there.
  std::function<base::Result<bool>(const std::string& path)> removeConfig;
  // The update folder in the default configuration's folder, then that folder itself,
  // each only when it is empty; failures are ignored.
  std::function<void()> removeDataFolders;
  // For uninstall --from-settings: this program started again elevated with
  // `parameters`, in a window of its own (the prompt for consent shows first); reading a
  // line of standard input; and ending the process.
  std::function<base::Result<void>(std::string_view parameters)> startElevated;
  std::function<void()> readLine;
  std::function<void(int status)> exit;
};

// This program started again elevated ("runas") with `parameters`, not waited for.
[[nodiscard]] base::Result<void> startElevated(std::string_view parameters);
// Reads standard input up to the end of a line, or to its end.
void readLine();

// The real installer with the tray program this build carries, config::Remove, and the
// default data folder.
InstallSystem installSystem();

// The install command.
[[nodiscard]] base::Result<void> install(Platform& p, const InstallSystem& s = installSystem());
// The uninstall command's closing line: what it found and removed (`token`: a
// configuration file was there), or that there was nothing to remove.
std::string uninstalledText(const service::Removed& removed, bool token);
// The uninstall command with the arguments after "uninstall". Settings › Apps runs it
// with --from-settings, maybe not elevated: then it starts itself again elevated and
// ends; elevated, it uninstalls, shows the result or the error, and waits for Enter
// before its window closes (a failure then ends the process with status 1).
[[nodiscard]] base::Result<void> uninstall(Platform& p, const std::vector<std::string>& args,
                                           const InstallSystem& s = installSystem());

}  // namespace vintrel::cmd
