#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <cerrno>
#include <cstring>

#include "internal/config/protect.h"
#include "internal/service/info.h"
#include "internal/service/install.h"
#include "internal/service/session.h"
#include "internal/service/systemd.h"

namespace vintrel::service {

using base::Result;

namespace {

// There is no service control manager here.
class absentManager final : public scmManager {
 public:
  Result<void> connect() override {
    return base::fail("there's no service control manager on this system");
  }
  // Not reached through openService, which gives up when connect fails.
  std::unique_ptr<scmService> open(std::string_view) override { return nullptr; }
  Result<std::unique_ptr<scmService>> create(const createArgs&) override {
    return base::fail("there's no service control manager on this system");
  }
};

Result<void> errnoError(const std::string& what) {
  // Reads errno, so it must run before another call can change it.
  return base::fail(what + ": " + std::strerror(errno));
}

}  // namespace

void deleteAtRestart(const std::string&) {}

bool pathExists(const std::string& path) {
  struct stat st;
  // lstat doesn't follow links, so a link whose target is missing still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entriesNamed(const std::string& folder, std::string_view part) {
  std::vector<std::string> found;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name.find(part) == std::string_view::npos) continue;
    found.emplace_back(name);
  }
  ::closedir(d);
  return found;
}

Result<void> writeFile(const std::string& path, std::string_view data) {
  // Mode 0755, less the umask, makes a newly created file executable.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return errnoError("couldn't write " + path);
  while (!data.empty()) {
    // write may take only part of the data; the loop goes on with the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted by a signal before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      // The message is built before close, which could overwrite errno.
      auto r = errnoError("couldn't write " + path);
      ::close(fd);
      return r;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return errnoError("couldn't write " + path);
  return {};
}

// No registry here: nothing to start at sign-in and no event log to register with.
Result<void> setRunAtSignIn(std::string_view) { return {}; }
Result<void> removeRunAtSignIn() { return {}; }
Result<void> registerEventSource() { return {}; }

installSystem systemInstall(std::string_view tray, std::string_view) {
  return installSystem{
      .ownPath = []() -> Result<std::string> {
        char buf[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
        if (n < 0) return std::unexpected(errnoError("couldn't find the agent's own file").error());
        return std::string(buf, static_cast<std::size_t>(n));
      },
      .readFile = [](const std::string& path) { return config::readFile(path, 1 << 30); },
      .trayPayload = [tray] { return tray; },
      .installDir = [] { return installDir(); },
      // No access lists here: the folder is only made.
      .protectInstallDir = [](const std::string& dir) -> Result<void> {
        if (auto r = config::makeDirs(dir); !r) return std::unexpected(r.error());
        return {};
      },
      .manager = []() -> std::unique_ptr<scmManager> { return std::make_unique<absentManager>(); },
      .registerEventSource = registerEventSource,
      .deleteEventSource = [] {},
      .saveInfo = SaveInfo,
      .deleteInfo = [] {},
      .setRunAtSignIn = setRunAtSignIn,
      .removeRunAtSignIn = removeRunAtSignIn,
      .startAsSignedInUser = [](const std::string& p) { return startAsSignedInUser(p); },
      .files = systemFiles(),
      .clock = systemClock(),
  };
}

std::unique_ptr<scmManager> systemManager() { return std::make_unique<absentManager>(); }

// A copied program where install puts one, else the package's.
std::string InstalledPath() {
  const std::string copied(kCopiedProgram);
  return pathExists(copied) ? copied : std::string(kPackageProgram);
}

// There is no tray program on Linux, and systemd keeps the dashboard's address nowhere.
Result<InstallResult> Install(std::string_view, std::string_view, std::string_view,
                              std::string_view) {
  return installUnit(systemSystemd());
}

Result<Removed> Uninstall() { return uninstallUnit(systemSystemd()); }

std::string InstalledAgent() { return InstalledPath(); }

}  // namespace vintrel::service
