// The update runner: puts a downloaded, verified agent executable in a private folder
// and lets it install itself with its own `install` command, keeping a copy of the
// installed executable to install back when the new one fails. The two files live only
// while an update runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/service/lock.h"

namespace vintrel::service {

// The previous copy's file name in the update folder.
inline constexpr std::string_view kPreviousName = "vintrel-agent-previous.exe";

// Where an update's files go and what it replaces.
struct UpdatePlaces {
  std::string folder;     // the update folder
  std::string dataDir;    // the agent's data folder, which holds it
  std::string installed;  // the installed executable
};

// "update" in the folder of the default configuration file (never the one that
// VINTREL_AGENT_CONFIG names, which an ordinary user may choose), and the installed
// executable under ProgramFiles.
UpdatePlaces updatePlaces();

// "vintrel-agent-" + version + ".exe", or an error when the version text cannot stand
// inside one file name (a separator, a drive or stream colon, a name of its own such as
// "..", or a character Windows refuses in file names).
[[nodiscard]] base::Result<std::string> newFileName(std::string_view version);

// The file operations of an update, each on one path. The real ones are the platform's;
// the tests put failures in between.
struct UpdateFiles {
  // The machine-wide installation lock, held for the whole update with its `install`
  // children working under it.
  std::function<base::Result<InstallLock>()> lock;
  // Creates the folder and its parents and makes it private, owned by the administrators.
  std::function<base::Result<void>(const std::string& folder)> protectDir;
  // Deletes whatever stands at `path`; an error only when something is left there.
  std::function<base::Result<void>(const std::string& path)> remove;
  // Creates `path` anew (it must not exist) with `bytes`, private to its folder's list.
  std::function<base::Result<void>(const std::string& path, std::string_view bytes)> createNew;
  // Deletes what stands in the update folder (what killed runs left, or anything put
  // there); failures are ignored.
  std::function<void(const std::string& folder)> clear;
  // Makes a new folder in the update folder, named at random and private from its
  // creation (it must not exist yet); gives its path.
  std::function<base::Result<std::string>(const std::string& folder)> makeRunFolder;
  // Opens `path` again with read sharing only, checks through that handle that it holds
  // exactly `bytes`, and keeps it open until the release it gives is called.
  std::function<base::Result<std::function<void()>>(const std::string& path,
                                                    std::string_view bytes)>
      hold;
  // The installed executable's bytes.
  std::function<base::Result<std::string>(const std::string& path)> read;
  // runInstall.
  std::function<base::Result<void>(const std::string& path)> install;
  // This process's standard output.
  std::function<void(std::string_view)> out;
};
UpdateFiles platformFiles();

// The platform's own remove, createNew, makeRunFolder and hold of UpdateFiles.
[[nodiscard]] base::Result<void> removeAny(const std::string& path);
[[nodiscard]] base::Result<void> createNew(const std::string& path, std::string_view bytes);
[[nodiscard]] base::Result<std::string> makeRunFolder(const std::string& folder);
[[nodiscard]] base::Result<std::function<void()>> holdVerified(const std::string& path,
                                                               std::string_view bytes);
// The refusal of hold when the file no longer holds what was written.
inline constexpr std::string_view kChangedAfterWriting =
    " changed after it was written, so it wasn't run";

// Empties the update folder: what killed updates left there (files, and the folders of
// single runs with their files). Failures are ignored.
void clearUpdateFolder(const std::string& folder);
// clearUpdateFolder, then the folder itself.
void removeUpdateFolder(const std::string& folder);

// Installs `executable`, the bytes of version `version`, by running its `install`, and
// rolls back to the installed executable when that fails. The caller is elevated; both
// files are gone again on every way out.
[[nodiscard]] base::Result<void> RunUpdate(std::string_view executable, std::string_view version);
[[nodiscard]] base::Result<void> RunUpdate(std::string_view executable, std::string_view version,
                                           const UpdatePlaces& places, const UpdateFiles& files);

// Runs the program at `path` with the one argument "install", its standard output and
// error those of this process and no standard input, and waits for it. An error names
// the file: "vintrel-agent-0.4.0.exe install: exit status 1".
[[nodiscard]] base::Result<void> runInstall(const std::string& path);

// The arguments, each quoted by quoteArg (install.h), joined by single spaces.
std::string commandLine(const std::vector<std::string>& args);

}  // namespace vintrel::service
