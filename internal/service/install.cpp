#include "internal/service/install.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "internal/base/env.h"
#include "internal/base/unicode.h"
#include "internal/base/utf.h"
#include "internal/config/protect.h"
#include "internal/service/eventlog.h"
#include "internal/service/interrupts.h"

namespace vintrel::service {

using base::Result;

namespace {

// Windows path rules in every build, whatever system this is compiled on.
constexpr config::PathStyle kWin = config::PathStyle::windows;

// Cleaning the joined text removes a doubled separator: "D:\Apps\" and "VintrelAgent" give
// "D:\Apps\VintrelAgent".
std::string join(std::string_view folder, std::string_view name) {
  std::string p(folder);
  p += '\\';
  p += name;
  return config::cleanPath(p, kWin);
}

// Each character's simple upper case: the full mapping where it gives one character,
// else the character itself.
std::string simpleUpper(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    base::Decoded d = base::decodeUTF8(s);
    if (!d.valid) {
      // Bytes that aren't valid UTF-8 are kept as they are, so that such paths can still be
      // compared.
      out.append(s.substr(0, d.size));
    } else {
      std::string up;
      base::appendUpper(up, d.rune);
      // True when the first character of the mapping is all of it. The sharp s maps to "SS", where
      // the first takes 1 byte of 2, so it stays itself.
      if (base::decodeUTF8(up).size == up.size()) {
        out += up;
      } else {
        base::appendUTF8(out, d.rune);
      }
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool notFound(const base::Error& e) {
  // An error without a FileFault counts as something else, so uninstall tries that file again.
  const config::FileFault* f = e.as<config::FileFault>();
  return f != nullptr && *f == config::FileFault::notFound;
}

std::string serviceCommandLine(std::string_view path, bool alwaysQuoted) {
  std::string line;
  // D:\Apps\a.exe becomes "D:\Apps\a.exe" run when always quoted, and D:\Apps\a.exe run otherwise;
  // a path with a space is quoted either way.
  if (alwaysQuoted) {
    line += '"';
    line += path;
    line += '"';
  } else {
    line = quoteArg(path);
  }
  line += " run";
  return line;
}

// Holds what the install steps opened, so that each goes on every way out, the service
// before the manager.
struct opened {
  // Both pointers start null. A null service after openService succeeded means that the agent
  // isn't installed.
  std::unique_ptr<scmManager> manager;
  std::unique_ptr<scmService> service;
  ~opened() { service.reset(); }
};

// Connects to the service manager and opens the agent's service when it is there.
Result<void> openService(const installSystem& sys, opened& h) {
  // Stored before connecting, so that a failed connect still releases the manager through `h`.
  h.manager = sys.manager();
  if (auto r = h.manager->connect(); !r) {
    return base::fail(base::wrap(
        "couldn't reach the service manager (run PowerShell as administrator)", r.error()));
  }
  h.service = h.manager->open(kServiceName);
  return {};
}

}  // namespace

std::string installDirUnder(std::string_view programFiles) {
  return join(programFiles.empty() ? std::string_view("C:\\Program Files") : programFiles,
              "VintrelAgent");
}

// A variable that isn't set is treated like an empty one and leads to the default folder.
std::string installDir() { return installDirUnder(base::lookupEnv("ProgramFiles").value_or("")); }

std::string TrayPath() { return join(installDir(), "vintrel-agent-tray.exe"); }

bool samePath(std::string_view a, std::string_view b) {
  return simpleUpper(config::cleanPath(a, kWin)) == simpleUpper(config::cleanPath(b, kWin));
}

std::string quoteArg(std::string_view arg) {
  // An empty argument needs its quotes, or it would vanish from the command line. A newline or
  // vertical tab calls for them too.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  // Backslashes are counted and held back, because how many to write depends on the character
  // after them.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Two backslashes before a quote become five: four that read as two, and one that escapes
      // the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Without the doubling, a trailing backslash would escape the closing quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

Result<void> place(std::string_view contents, const std::string& path, const fileSystem& fs) {
  if (auto r = fs.makeDirs(config::dirOf(path, kWin)); !r) return r;
  // Written in the same folder, so that going live is a mere rename. Until then the file at `path`
  // is untouched.
  const std::string fresh = path + ".new";
  if (auto r = fs.write(fresh, contents); !r) return r;
  // Stays empty when there was no old file; the steps below take that as nothing to put back or
  // delete.
  std::string aside;
  if (fs.exists(path)) {
    // The time keeps the names of repeated runs apart, and ".old" is what uninstall later finds
    // them by.
    aside = path + ".old-" + std::to_string(fs.now());
    if (auto r = fs.rename(path, aside); !r) {
      (void)fs.remove(fresh);
      return r;
    }
  }
  // Between the two renames nothing stands at `path`, so a failure here has to bring the old file
  // back.
  if (auto r = fs.rename(fresh, path); !r) {
    (void)fs.remove(fresh);
    if (aside.empty()) return r;
    if (auto back = fs.rename(aside, path); !back) {
      return base::fail(base::Error(r.error().text() +
                                        "; putting the old file back failed too, it is " + aside +
                                        ": " + back.error().text(),
                                    r.error()));
    }
    return r;
  }
  if (!aside.empty()) {
    // The new file is already in place, so a failure to delete the old one doesn't fail the call.
    if (auto r = fs.remove(aside); !r) fs.deleteAtRestart(aside);
  }
  return {};
}

std::vector<AppsValue> appsEntry(std::string_view agentPath, std::string_view version,
                                 std::uint64_t bytes) {
  const std::string agent = config::cleanPath(agentPath, kWin);
  const std::uint64_t kib =
      std::min<std::uint64_t>(bytes / 1024 + (bytes % 1024 != 0), 0xFFFFFFFFu);
  return {
      {"DisplayName", std::string(kDisplayName), std::nullopt},
      {"DisplayVersion", std::string(version), std::nullopt},
      {"Publisher", "Vintrel", std::nullopt},
      {"EstimatedSize", "", static_cast<std::uint32_t>(kib)},
      {"InstallLocation", config::dirOf(agent, kWin), std::nullopt},
      {"DisplayIcon", agent, std::nullopt},
      {"UninstallString", quoteArg(agent) + " uninstall --" + std::string(kFromSettingsFlag),
       std::nullopt},
      {"NoModify", "", 1u},
      {"NoRepair", "", 1u},
  };
}

Result<void> letUsersStartAndStop(scmService& s) { return s.setDACL(kServiceSDDL); }

bool ownsInstallDir(std::string_view dir) {
  const std::string clean = config::cleanPath(dir, kWin);
  const std::size_t sep = clean.find_last_of('\\');
  const std::string_view last =
      sep == std::string::npos ? std::string_view(clean) : std::string_view(clean).substr(sep + 1);
  return simpleUpper(last) == "VINTRELAGENT";
}

std::string programOf(std::string_view commandLine) {
  std::size_t i = commandLine.find_first_not_of(" \t");
  if (i == std::string_view::npos) return {};
  commandLine.remove_prefix(i);
  if (commandLine.front() == '"') {
    commandLine.remove_prefix(1);
    return std::string(commandLine.substr(0, commandLine.find('"')));
  }
  return std::string(commandLine.substr(0, commandLine.find_first_of(" \t")));
}

std::optional<std::string> agentFolderOf(std::string_view commandLine) {
  const std::string program = programOf(commandLine);
  if (program.empty()) return std::nullopt;
  const std::string folder = config::dirOf(program, kWin);
  if (folder == "." || !samePath(program, join(folder, "vintrel-agent.exe"))) return std::nullopt;
  return folder;
}

Result<InstallResult> install(const installSystem& sys, std::string_view dashboard,
                              std::string_view name) {
  auto own = sys.ownPath();
  if (!own) return std::unexpected(own.error());
  std::string dir = sys.installDir();
  InstallResult result;

  opened h;
  if (auto r = openService(sys, h); !r) return std::unexpected(r.error());
  const bool present = h.service != nullptr;
  bool wasRunning = false;
  if (present) {
    // The installation is where the service runs it from, whatever ProgramFiles says now;
    // a service of this name that runs another program is taken over, and said so.
    if (auto line = h.service->commandLine(); line) {
      if (auto folder = agentFolderOf(*line)) {
        dir = *folder;
      } else {
        result.TookOver = *line;
      }
    }
    if (auto state = h.service->state(); state) {
      wasRunning = *state == win::kRunning || *state == win::kStartPending;
    }
    if (auto r = stopAndWait(*h.service, kStopLimit, sys.clock); !r) {
      return std::unexpected(r.error());
    }
  }
  const std::string agentPath = join(dir, "vintrel-agent.exe");
  const std::string trayPath = join(dir, "vintrel-agent-tray.exe");
  result.Path = agentPath;

  auto rest = [&]() -> Result<InstallResult> {
    if (ownsInstallDir(dir)) {
      if (auto r = sys.protectInstallDir(dir); !r) {
        return base::fail(base::wrap("couldn't give " + dir + " its access list", r.error()));
      }
    }
    // Until both programs are in place, an interrupt would leave the service without
    // its program.
    std::optional<HeldInterrupts> held;
    held.emplace();
    if (!samePath(*own, agentPath)) {
      auto bytes = sys.readFile(*own);
      if (!bytes) return std::unexpected(bytes.error());
      if (auto r = place(*bytes, agentPath, sys.files); !r) {
        return base::fail(base::wrap("couldn't copy the agent to " + agentPath, r.error()));
      }
    }
    if (const std::string_view tray = sys.trayPayload(); !tray.empty()) {
      if (auto r = place(tray, trayPath, sys.files); !r) {
        return base::fail(base::wrap("couldn't copy the tray app to " + trayPath, r.error()));
      }
      result.TrayPlaced = true;
    }
    held.reset();
    // What interrupted swaps left behind: deleted now, or at the next restart when in use.
    for (const std::string& p : sys.files.oldFiles(dir)) {
      if (auto r = sys.files.remove(p); !r && !notFound(r.error())) sys.files.deleteAtRestart(p);
    }

    if (!present) {
      auto created = h.manager->create(createArgs{
          .name = std::string(kServiceName),
          .displayName = std::string(kDisplayName),
          .access = win::kServiceAllAccess,
          .type = win::kOwnProcess,
          .start = win::kAutoStart,
          .errorControl = win::kErrorNormal,
          .commandLine = serviceCommandLine(agentPath, false),
          .account = std::string(kAccount),
      });
      if (!created) return base::fail(base::wrap("couldn't create the service", created.error()));
      h.service = std::move(*created);
      Result<void> r = h.service->setSidType(win::kSidUnrestricted);
      if (r) r = h.service->setDescription(kDescription);
      if (!r) {
        (void)h.service->remove();
        h.service.reset();
        return base::fail(base::wrap("couldn't create the service", r.error()));
      }
    } else {
      Result<void> r = h.service->changeConfig(changeArgs{
          .type = win::kOwnProcess,
          .start = win::kAutoStart,
          .errorControl = win::kErrorNormal,
          .commandLine = serviceCommandLine(agentPath, true),
          .account = std::string(kAccount),
          .displayName = std::string(kDisplayName),
      });
      if (r) r = h.service->setSidType(win::kSidUnrestricted);
      if (r) r = h.service->setDelayedAutoStart(false);
      if (r) r = h.service->setDescription(kDescription);
      if (!r) return base::fail(base::wrap("couldn't update the service", r.error()));
    }

    if (auto r = letUsersStartAndStop(*h.service); !r) {
      return base::fail(
          base::wrap("couldn't let signed-in users start and stop the service", r.error()));
    }
    if (auto r = h.service->setFailureActions(kFailureResetSeconds, kFailureActions); !r) {
      return base::fail(base::wrap("couldn't set the service to restart itself", r.error()));
    }
    if (auto r = sys.registerEventSource(); !r) {
      return base::fail(base::wrap("couldn't register with the Event Log", r.error()));
    }
    if (auto r = sys.saveInfo(dashboard, name); !r) return std::unexpected(r.error());
    if (result.TrayPlaced) {
      if (auto r = sys.setRunAtSignIn("\"" + trayPath + "\""); !r) {
        return base::fail(base::wrap("couldn't start the tray app at sign-in", r.error()));
      }
    }
    // Every way the start fails points to where the service says why.
    const std::string notStarted =
        "installed, but it didn't start (see Event Viewer \u203a Windows Logs \u203a "
        "Application, source " +
        std::string(kServiceName) + ")";
    if (auto r = h.service->start(); !r) return base::fail(base::wrap(notStarted, r.error()));
    if (auto r = waitForStart(*h.service, kStartLimit, sys.clock); !r) {
      return base::fail(base::wrap(notStarted, r.error()));
    }
    if (result.TrayPlaced) {
      if (auto r = sys.startAsSignedInUser(trayPath); r) {
        result.TrayStarted = true;
      } else {
        result.TrayProblem = r.error().text();
      }
    }
    return result;
  };
  auto done = rest();
  // A failed install doesn't leave the service it stopped stopped.
  if (!done && wasRunning && h.service) (void)h.service->start();
  return done;
}

Result<Removed> uninstall(const installSystem& sys) {
  Removed done;
  (void)sys.removeRunAtSignIn();
  std::string dir = sys.installDir();
  {
    opened h;
    if (auto r = openService(sys, h); !r) return std::unexpected(r.error());
    if (h.service) {
      // Its files are where the service ran them from.
      if (auto line = h.service->commandLine(); line) {
        if (auto folder = agentFolderOf(*line)) dir = *folder;
      }
      if (auto r = stopAndWait(*h.service, kStopLimit, sys.clock); !r) {
        return std::unexpected(r.error());
      }
      Result<void> removed = h.service->remove();
      h.service.reset();
      if (!removed) return base::fail(base::wrap("couldn't remove the service", removed.error()));
      done.Service = true;
    }
  }
  sys.deleteEventSource();
  sys.deleteInfo();

  const auto own = sys.ownPath();
  std::vector<std::string> files;
  for (const std::string& p :
       {join(dir, "vintrel-agent.exe"), join(dir, "vintrel-agent-tray.exe")}) {
    if (!own || !samePath(*own, p)) files.push_back(p);
  }
  for (std::string& p : sys.files.oldFiles(dir)) files.push_back(std::move(p));

  const auto deadline = sys.clock.now() + kReleaseLimit;
  for (;;) {
    std::vector<std::string> kept;
    for (std::string& p : files) {
      auto r = sys.files.remove(p);
      if (r) {
        done.Files = true;
      } else if (!notFound(r.error())) {
        kept.push_back(std::move(p));
      }
    }
    files = std::move(kept);
    if (files.empty() || sys.clock.now() > deadline) break;
    sys.clock.sleep(kReleaseRetry);
  }
  for (const std::string& p : files) {
    sys.files.deleteAtRestart(p);
    done.Files = true;
  }
  (void)sys.files.removeDir(dir);
  return done;
}

const fileSystem& systemFiles() {
  // Never deleted, so it stays usable while other static objects are destroyed.
  static const fileSystem* fs = new fileSystem{
      .makeDirs = [](const std::string& folder) -> Result<void> {
        if (auto r = config::makeDirs(folder); !r) return std::unexpected(r.error());
        return {};
      },
      .write = writeFile,
      .exists = pathExists,
      .rename = config::renameReplacing,
      .remove = config::removeFile,
      .removeDir = config::removeDir,
      .deleteAtRestart = deleteAtRestart,
      .oldFiles =
          [](const std::string& folder) {
            std::vector<std::string> found = entriesNamed(folder, ".old");
            // entriesNamed gives bare names, while remove needs the whole path.
            for (std::string& name : found) name = join(folder, name);
            return found;
          },
      .now =
          [] {
            return static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count());
          },
  };
  return *fs;
}

}  // namespace vintrel::service
