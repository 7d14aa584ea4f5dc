// The agent's configuration: what pairing gave this PC (the dashboard's address, the
// token, the PC's name) and which local AI servers it watches, kept in one small JSON
// file that only the system, administrators and the agent's service can read.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/protect.h"

namespace vintrel::config {

// The configuration record; an empty text means "not set".
struct Config {
  std::string dashboard;  // the dashboard's base address, as Dashboard returns it
  std::string token;      // the bearer token pairing gave this PC
  std::string name;       // the name the dashboard gave this PC
  std::string ollama;     // the Ollama server to watch, as App returns it; empty: none
  std::string comfy;      // the ComfyUI server to watch; empty: none

  static void jsonFields(auto& self, auto&& field) {
    field("dashboard", self.dashboard);
    field("token", self.token);
    field("name", self.name);
    field("ollama", self.ollama);
    field("comfy", self.comfy);
  }
  bool operator==(const Config&) const = default;
};

// The error of a configuration that is missing or lacks the token or the dashboard.
// One shared value: callers tell it from the others with Error::is.
extern const base::Error errNotPaired;

// Load reads no more than this many bytes; a larger file is refused as unreadable.
inline constexpr std::size_t maxFileBytes = std::size_t{1} << 20;

// The configuration at `path`, which must be paired (token and dashboard set).
[[nodiscard]] base::Result<Config> Load(const std::string& path);

// Writes `config` to `path` atomically. Its folder is created when missing; it gets the
// private folder list only when it is the agent's own (see ownsFolder). The file gets its
// own private list before anything is written into it, so it is never seen half-written
// or readable by others. No temporary file is left behind.
[[nodiscard]] base::Result<void> Save(const std::string& path, const Config& config);

// Whether Save gives `folder` the private, inheritable folder list: only when it is the
// folder of the default path (`defaultFolder`) or when Save has just created it. Any other
// folder that a configuration path names (C:\ or / at worst) holds what is not the agent's,
// and that list would lock its users out of all of it.
bool ownsFolder(std::string_view folder, bool created, std::string_view defaultFolder,
                PathStyle style);

// The access-list steps of Save, each on a path that exists. Tests put recorders in their
// place to see which paths get a list and when (Wine accepts lists without keeping them).
struct Protection {
  std::function<base::Result<void>(const std::string& folder)> dir;
  std::function<base::Result<void>(const std::string& file)> file;
};
// The real steps: protectDir and protectFile.
const Protection& systemProtection();

// Save's file handling for content already encoded.
[[nodiscard]] base::Result<void> writePrivate(const std::string& path, std::string_view content,
                                              const Protection& protection = systemProtection());

// Deletes the configuration file, then its folder if that is empty and is the default
// path's folder: Remove cannot tell whether an earlier Save created any other folder, so it
// leaves it. A file that is already gone is no error. Gives whether a file was there.
[[nodiscard]] base::Result<bool> Remove(const std::string& path);

// The example dashboard address of every message that needs one: scheme and host only.
inline constexpr std::string_view exampleDashboard = "https://dashboard.example.com";

// The dashboard address `text` normalised to scheme and host (with port): white space
// trimmed, https only unless `allowHTTP`, no user name or password.
[[nodiscard]] base::Result<std::string> Dashboard(std::string_view text, bool allowHTTP);

// The base address of a local server: scheme, host (with port) and path without trailing
// "/". An empty text or "off" in any case gives an empty text: the server is not watched.
// A refusal shows `example` as the form to give.
[[nodiscard]] base::Result<std::string> App(std::string_view text,
                                            std::string_view example = "http://127.0.0.1:11434");

}  // namespace vintrel::config
