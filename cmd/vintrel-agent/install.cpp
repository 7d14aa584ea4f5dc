/*
 * Carries out the install and uninstall commands through an `InstallSystem`, whose real functions
 * `installSystem` supplies. Both check elevation before anything else and stop at the first error,
 * so success is announced only after each step that reports failure has passed. `install` takes
 * the dashboard and name from the saved configuration, so pairing has to come first.
 */
#include "cmd/vintrel-agent/install.h"

#include "internal/config/config.h"
#include "internal/embedded/embedded.h"

namespace vintrel::cmd {

using base::Result;

InstallSystem installSystem() {
  return InstallSystem{
      .install = [](std::string_view dashboard,
                    std::string_view name) -> Result<service::InstallResult> {
        const auto tray = embedded::Tray();
        return service::Install(
            dashboard, name,
            std::string_view(reinterpret_cast<const char*>(tray.data()), tray.size()));
      },
      .uninstall = service::Uninstall,
      .removeConfig = config::Remove,
      .removeDataFolders =
          [] {
            // The folders come from the default path even when VINTREL_AGENT_CONFIG points
            // elsewhere, so a configuration kept elsewhere leaves its folder in place. `update`
            // goes first: its parent isn't empty while it is there.
            const std::string folder = config::dirOf(config::DefaultPath(), config::hostPathStyle);
            const char sep = config::hostPathStyle == config::PathStyle::windows ? '\\' : '/';
            (void)config::removeDir(folder + sep + "update");
            (void)config::removeDir(folder);
          },
  };
}

Result<void> install(Platform& p, const InstallSystem& s) {
  if (auto admin = needAdmin(p, "Installing the service"); !admin) return admin;
  auto c = config::Load(configPath(p));
  if (!c) return std::unexpected(c.error());
  auto result = s.install(c->dashboard, c->name);
  if (!result) return std::unexpected(result.error());
  p.out("Installed " + std::string(kVersion) + " at " + result->Path +
        " and running: it reports to the dashboard every " + std::to_string(kFirstInterval) +
        " seconds, and starts with Windows.\n");
  // When neither flag is set, the user gets no line about an icon.
  if (result->TrayStarted) {
    p.out(
        "Its icon is in the notification area (by the clock): right-click it to stop or start "
        "reporting.\n");
  } else if (result->TrayPlaced) {
    p.out("Its icon appears in the notification area at the next sign-in (" + result->TrayProblem +
          ").\n");
  }
  return {};
}

Result<void> uninstall(Platform& p, const InstallSystem& s) {
  if (auto admin = needAdmin(p, "Removing the service"); !admin) return admin;
  // The configuration goes only once the service is gone: if this step fails, the settings and
  // token are still there and the command can be run again.
  if (auto r = s.uninstall(); !r) return r;
  if (auto r = s.removeConfig(configPath(p)); !r) return r;
  s.removeDataFolders();
  p.out(
      "Removed the service, the agent and its token. Remove the PC on the dashboard too, so its "
      "token stops working there.\n");
  return {};
}

}  // namespace vintrel::cmd
