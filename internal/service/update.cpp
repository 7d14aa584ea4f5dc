#include "internal/service/update.h"

#include <optional>
#include <utility>

#include "internal/base/env.h"
#include "internal/base/quote.h"
#include "internal/base/stdstreams.h"
#include "internal/config/protect.h"
#include "internal/config/sid.h"
#include "internal/service/install.h"
#include "internal/service/interrupts.h"

namespace vintrel::service {

using base::Error;
using base::fail;
using base::Result;

namespace {

std::string joinPath(std::string_view dir, std::string_view name) {
  const char sep = config::hostPathStyle == config::PathStyle::windows ? '\\' : '/';
  std::string p(dir);
  p += sep;
  p += name;
  return config::cleanPath(p, config::hostPathStyle);
}

// Deletes the file it names when it goes, whatever happened; a failure is left alone.
class RemoveOnExit {
 public:
  RemoveOnExit(const UpdateFiles& files, std::string path)
      : files_(files), path_(std::move(path)) {}
  ~RemoveOnExit() { (void)files_.remove(path_); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  const UpdateFiles& files_;
  std::string path_;
};

// Calls the release it holds when it goes.
class Released {
 public:
  explicit Released(std::function<void()> release) : release_(std::move(release)) {}
  Released(Released&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  Released& operator=(Released&&) = delete;
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

}  // namespace

UpdateFiles platformFiles() {
  UpdateFiles f;
  f.lock = [] { return HoldInstallLock(true); };
  f.protectDir = [](const std::string& folder) { return config::protectDir(folder); };
  f.remove = removeAny;
  f.createNew = createNew;
  f.clear = clearUpdateFolder;
  f.makeRunFolder = makeRunFolder;
  f.hold = holdVerified;
  f.read = [](const std::string& path) { return config::readFile(path, 64 << 20); };
  f.install = runInstall;
  f.out = base::writeOut;
  return f;
}

UpdatePlaces updatePlaces() {
  UpdatePlaces p;
  p.dataDir = config::dirOf(config::DefaultPath(), config::hostPathStyle);
  p.folder = joinPath(p.dataDir, "update");
  if (config::hostPathStyle == config::PathStyle::windows) {
    p.installed = InstalledAgent();
  } else {
    // The installer's paths follow the Windows rules, which name no place here.
    std::string programFiles = base::lookupEnv("ProgramFiles").value_or("");
    if (programFiles.empty()) programFiles = "/opt";
    p.installed = joinPath(joinPath(programFiles, "VintrelAgent"), "vintrel-agent.exe");
  }
  return p;
}

Result<std::string> makeRunFolder(const std::string& folder) {
  const config::DirSecurity security = config::dirSecurity(config::ServiceSID(config::serviceName));
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path = joinPath(folder, "run-" + config::randomName());
    auto created = config::createPrivateDir(path, security);
    if (!created) return fail(created.error());
    if (*created) return path;
  }
  return fail("couldn't make a new folder in " + folder);
}

void removeUpdateFolder(const std::string& folder) {
  clearUpdateFolder(folder);
  (void)config::removeDir(folder);
}

void clearUpdateFolder(const std::string& folder) {
  for (const std::string& name : entriesNamed(folder, "")) {
    const std::string path = joinPath(folder, name);
    if (removeAny(path)) continue;
    // A run's own folder: its files first.
    for (const std::string& inner : entriesNamed(path, "")) (void)removeAny(joinPath(path, inner));
    (void)removeAny(path);
  }
}

Result<std::string> newFileName(std::string_view version) {
  bool fits = !version.empty();
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7f ||
        std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      fits = false;
    }
  }
  if (!fits) {
    return fail("the release's version " + base::quote(version) +
                " can't be part of a file name, so it wasn't installed");
  }
  return "vintrel-agent-" + std::string(version) + ".exe";
}

Result<void> RunUpdate(std::string_view executable, std::string_view version) {
  return RunUpdate(executable, version, updatePlaces(), platformFiles());
}

Result<void> RunUpdate(std::string_view executable, std::string_view version,
                       const UpdatePlaces& places, const UpdateFiles& files) {
  auto name = newFileName(version);
  if (!name) return fail(name.error());
  auto lock = files.lock();
  if (!lock) return fail(lock.error());
  // The data folder first: whoever owns it could swap the update folder inside it.
  if (auto r = files.protectDir(places.dataDir); !r) {
    return fail(base::wrap("couldn't make " + places.dataDir + " private", r.error()));
  }
  if (auto r = files.protectDir(places.folder); !r) {
    return fail(base::wrap("couldn't make " + places.folder + " private", r.error()));
  }
  // A folder of this run's own, under a name nobody knows in advance, made private as it
  // is made: nothing can be waiting in it, and nobody can open its files before the
  // runner has them.
  // Whatever is in it now was left by a killed run or put there: none of it runs.
  files.clear(places.folder);
  auto run = files.makeRunFolder(places.folder);
  if (!run) return fail(run.error());
  const std::string newFile = joinPath(*run, *name);
  const std::string previous = joinPath(*run, kPreviousName);
  // Destroyed in reverse: the holds go first, then the previous copy, the new file and
  // the run's folder.
  RemoveOnExit dropRun(files, *run);
  RemoveOnExit dropNew(files, newFile);
  RemoveOnExit dropPrevious(files, previous);
  if (auto r = files.createNew(newFile, executable); !r) return fail(r.error());
  // Held with read sharing only until the children have ended: nobody can write, rename
  // or delete the file that runs, and what runs is what was verified.
  auto heldNew = files.hold(newFile, executable);
  if (!heldNew) return fail(heldNew.error());
  Released releaseNew(std::move(*heldNew));

  bool havePrevious = false;
  std::optional<Released> releasePrevious;
  if (auto current = files.read(places.installed); current) {
    if (auto r = files.createNew(previous, *current); !r) return fail(r.error());
    auto heldPrevious = files.hold(previous, *current);
    if (!heldPrevious) return fail(heldPrevious.error());
    releasePrevious.emplace(std::move(*heldPrevious));
    havePrevious = true;
  }

  // The new version's install and the rollback run to their end: an interrupt half-way
  // would leave no agent, or the wrong one.
  HeldInterrupts held;
  auto installed = files.install(newFile);
  if (installed) return {};
  if (!havePrevious) return installed;
  files.out("The new version didn't install, so the current one is going back in.\n");
  auto back = files.install(previous);
  if (!back) {
    return fail(Error(installed.error().text() +
                          "; putting the current version back failed too: " + back.error().text(),
                      installed.error()));
  }
  return installed;
}

std::string commandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    line += quoteArg(a);
  }
  return line;
}

}  // namespace vintrel::service
