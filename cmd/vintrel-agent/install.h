// Putting the agent on the machine and taking it off: `install` runs the installer with
// the paired configuration and says where the agent went and whether its tray icon is
// there; `uninstall` removes the service, the agent's files and its token.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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
};

// The real installer with the tray program this build carries, config::Remove, and the
// default data folder.
InstallSystem installSystem();

// The install command.
[[nodiscard]] base::Result<void> install(Platform& p, const InstallSystem& s = installSystem());
// The uninstall command's closing line: what it found and removed (`token`: a
// configuration file was there), or that there was nothing to remove.
std::string uninstalledText(const service::Removed& removed, bool token);
// The uninstall command.
[[nodiscard]] base::Result<void> uninstall(Platform& p, const InstallSystem& s = installSystem());

}  // namespace vintrel::cmd
