#include "internal/service/update.h"

#include <utility>

#include "internal/base/env.h"
#include "internal/base/quote.h"
#include "internal/base/stdstreams.h"
#include "internal/config/protect.h"
#include "internal/service/install.h"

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

}  // namespace

UpdateFiles platformFiles() {
  UpdateFiles f;
  f.lock = [] { return HoldInstallLock(true); };
  f.protectDir = [](const std::string& folder) { return config::protectDir(folder); };
  f.remove = removeAny;
  f.createNew = createNew;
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
  const std::string newFile = joinPath(places.folder, *name);
  const std::string previous = joinPath(places.folder, kPreviousName);
  // Destroyed in reverse: the previous copy goes first, then the new file.
  RemoveOnExit dropNew(files, newFile);
  RemoveOnExit dropPrevious(files, previous);
  // Whatever stands at the two names now was not written by this update and never runs:
  // each file is created anew, and creating fails when something is still there.
  (void)files.remove(previous);
  (void)files.remove(newFile);
  if (auto r = files.createNew(newFile, executable); !r) return fail(r.error());

  bool havePrevious = false;
  if (auto current = files.read(places.installed); current) {
    if (auto r = files.createNew(previous, *current); !r) return fail(r.error());
    havePrevious = true;
  }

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
