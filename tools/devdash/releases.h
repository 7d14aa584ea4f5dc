// Local releases: a folder that devdash serves as a Gitea repository's releases, so a
// person trying the agent (a test build) can publish a release by copying two files.
//
//   RELEASES/v0.4.0/vintrel-agent.exe
//   RELEASES/v0.4.0/vintrel-agent.exe.sig
//   RELEASES/v0.4.0/release.json     optional: {"name", "body", "draft", "prerelease"}
//
// Each folder is a release whose tag is the folder's name; its files are the assets.
// The latest release is the one Gitea would name: of those neither draft nor
// pre-release, the most recently changed folder (the name decides a tie).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vintrel::devdash {

struct LocalAsset {
  std::string name;
  std::filesystem::path path;
  std::int64_t size = 0;
};

struct LocalRelease {
  std::int64_t id = 0;  // 1 for the oldest folder, and on
  std::string tag;
  std::string name;
  std::string body;
  bool draft = false;
  bool prerelease = false;
  std::string created;             // the folder's time of change, RFC 3339 in UTC
  std::vector<LocalAsset> assets;  // by name
};

// Every release in the folder, oldest first. A missing folder holds none; a
// release.json that isn't one is an error.
[[nodiscard]] base::Result<std::vector<LocalRelease>> readReleases(
    const std::filesystem::path& folder);
// The latest release as above, or none.
std::optional<LocalRelease> latest(const std::vector<LocalRelease>& releases);

}  // namespace vintrel::devdash
