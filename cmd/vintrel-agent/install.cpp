/*
 * Puts the agent on the machine and takes it off, reaching the system through the functions in
 * InstallSystem. Both commands check for elevation before anything else, then take the
 * installation lock into a local, which gives it back on every return. The first step that fails
 * ends the work and its error goes to the caller; the result text is written only once the steps
 * before it have succeeded. Uninstalling from Settings wraps the same removal in a window that
 * stays open until Enter, or hands it to an elevated copy.
 */
#include "cmd/vintrel-agent/install.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cmd/vintrel-agent/words.h"
#include "internal/base/flags.h"
#include "internal/base/quote.h"
#include "internal/config/config.h"
#include "internal/embedded/embedded.h"
#include "internal/service/eventlog.h"
#include "internal/service/update.h"

namespace vintrel::cmd {

using base::Result;

InstallSystem installSystem() {
  return InstallSystem{
      .install = [](std::string_view dashboard,
                    std::string_view name) -> Result<service::InstallResult> {
        const auto tray = embedded::Tray();
        return service::Install(
            dashboard, name,
            std::string_view(reinterpret_cast<const char*>(tray.data()), tray.size()), kVersion);
      },
      .uninstall = service::Uninstall,
      .lock = [] { return service::HoldInstallLock(); },
      .removeConfig = config::Remove,
      .removeDataFolders =
          [] {
            // Built from the default path, not from VINTREL_AGENT_CONFIG, so the folder of a
            // configuration kept elsewhere is left alone. The update folder goes first: while it
            // is there, its parent isn't empty and stays.
            const std::string folder = config::dirOf(config::DefaultPath(), config::hostPathStyle);
            const char sep = config::hostPathStyle == config::PathStyle::windows ? '\\' : '/';
            // What a killed update left there goes too.
            service::removeUpdateFolder(folder + sep + "update");
            (void)config::removeDir(folder);
          },
      .startElevated = startElevated,
      .readLine = readLine,
      .exit = [](int status) { std::exit(status); },
  };
}

Result<void> install(Platform& p, const InstallSystem& s) {
  if (auto admin = needAdmin(p, "Installing the service"); !admin) return admin;
  // The service never sees this console's environment: it would look for its token in
  // the default place, and never start.
  if (const std::string path = configPath(p), fixed = config::DefaultPath();
      !config::samePath(path, fixed, config::hostPathStyle)) {
    return base::fail("VINTREL_AGENT_CONFIG names " + path + ", but the service reads only " +
                      fixed + ": unset VINTREL_AGENT_CONFIG, pair again, then install");
  }
  // Taken before the configuration is read: an uninstall deletes that file under the same lock, so
  // it can't do so between Load and the installer.
  auto lock = s.lock();
  if (!lock) return std::unexpected(lock.error());
  auto c = config::Load(configPath(p));
  if (!c) return std::unexpected(c.error());
  auto result = s.install(c->dashboard, c->name);
  if (!result) return std::unexpected(result.error());
  // The dashboard sets the pace, and may change it with every answer.
  p.out("Installed " + std::string(kVersion) + " at " + result->Path +
        " and running: it reports to the dashboard at the pace the dashboard sets, and starts "
        "with " +
        std::string(words().startsWith) + ".\n");
  // The other program's command line may hold control characters; escaped, a line break in it
  // prints as \n and the message stays on one line.
  if (!result->TookOver.empty()) {
    p.out("The service " + std::string(service::kServiceName) + " ran another program before (" +
          base::escapeControls(result->TookOver) + "): it runs this agent now.\n");
  }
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

std::string uninstalledText(const service::Removed& removed, bool token) {
  std::vector<std::string> gone;
  if (removed.Service) gone.emplace_back("the service");
  if (removed.Files) gone.emplace_back("the agent");
  // "its" needs the service or the agent named before it; a token alone is "the token".
  if (token) gone.emplace_back(gone.empty() ? "the token" : "its token");
  if (gone.empty()) {
    return "Nothing to remove: the service isn't installed here, and this PC has no token.\n";
  }
  std::string list = gone[0];
  // With three entries, i = 1 is joined by a comma and i = 2, the last, by "and": "the service,
  // the agent and its token".
  for (std::size_t i = 1; i < gone.size(); ++i) {
    list += (i + 1 == gone.size() ? " and " : ", ") + gone[i];
  }
  std::string t = removed.Service ? "Removed " + list + "."
                                  : "The service wasn't installed here; removed " + list + ".";
  if (token) t += " Remove the PC on the dashboard too, so its token stops working there.";
  return t + "\n";
}

void readLine() {
  char buf[256];
  // A line longer than 255 characters arrives in several pieces; only the piece with the line
  // break ends the wait, as does the end of input.
  while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
    if (std::string_view(buf).find('\n') != std::string_view::npos) return;
  }
}

namespace {

Result<void> removeAll(Platform& p, const InstallSystem& s) {
  if (auto admin = needAdmin(p, "Removing the service"); !admin) return admin;
  auto lock = s.lock();
  if (!lock) return std::unexpected(lock.error());
  auto removed = s.uninstall();
  if (!removed) return std::unexpected(removed.error());
  // Reached only when the uninstaller succeeded, so a failed removal leaves the PC paired. The
  // folders come after it because the file would keep its folder from being empty.
  auto token = s.removeConfig(configPath(p));
  if (!token) return std::unexpected(token.error());
  s.removeDataFolders();
  p.out(uninstalledText(*removed, *token));
  return {};
}

}  // namespace

Result<void> uninstall(Platform& p, const std::vector<std::string>& args, const InstallSystem& s) {
  base::FlagSet flags("uninstall");
  bool fromSettings = false;
  flags.addBool(std::string(service::kFromSettingsFlag), "started by Settings \u203a Apps",
                fromSettings);
  if (auto positional = parse(flags, args); !positional) {
    return std::unexpected(positional.error());
  }
  if (!fromSettings) return removeAll(p, s);
  Result<void> r;
  if (!(p.elevated && p.elevated())) {
    r = s.startElevated("uninstall --" + std::string(service::kFromSettingsFlag));
    // The elevated one shows the result in its own window.
    if (r) return r;
    r = base::fail(base::wrap("couldn't start the agent as administrator", r.error()));
  } else {
    // The lock is given back when this returns, so a window left waiting for Enter doesn't block
    // another install.
    r = removeAll(p, s);
  }
  // Shown here because the caller gets the error only after Enter, when the window is about to
  // close.
  if (!r) p.err("error: " + r.error().text() + "\n");
  p.out("\nPress Enter to close this window.");
  s.readLine();
  if (!r) {
    s.exit(1);
    return r;  // only when exit returns, as a test's does
  }
  return {};
}

}  // namespace vintrel::cmd
