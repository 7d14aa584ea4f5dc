/*
 * Reads a folder of local releases, where each subfolder is a release named by its tag and the
 * files in it are the assets. The list runs from the oldest change to the newest, and latest()
 * depends on that order, as it walks from the end. A missing folder gives an empty list, while one
 * malformed release.json fails the whole read.
 */
#include "tools/devdash/releases.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"

namespace vintrel::devdash {

namespace fs = std::filesystem;

namespace {

struct ReleaseFile {
  // Optional, so that a missing name, which leaves the tag as the title, differs from an empty
  // one.
  std::optional<std::string> name;
  std::string body;
  bool draft = false;
  bool prerelease = false;
  static void jsonFields(auto& self, auto&& field) {
    field("name", self.name);
    field("body", self.body);
    field("draft", self.draft);
    field("prerelease", self.prerelease);
  }
};

std::string rfc3339(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  // Converted to UTC below, which the fixed Z in the format requires; fractions of a second are
  // dropped.
  std::time_t secs = std::chrono::system_clock::to_time_t(sys);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// Names a release or asset may have: nothing hidden, nothing that leaves the folder.
bool plainName(const std::string& n) { return !n.empty() && n[0] != '.'; }

}  // namespace

base::Result<std::vector<LocalRelease>> readReleases(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::vector<LocalRelease>{};
  struct Found {
    fs::file_time_type changed;
    LocalRelease release;
  };
  std::vector<Found> found;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string tag = entry.path().filename().string();
    if (!entry.is_directory(ec) || !plainName(tag)) continue;
    Found f;
    f.changed = entry.last_write_time(ec);
    f.release.tag = tag;
    f.release.name = tag;
    for (const auto& file : fs::directory_iterator(entry.path(), ec)) {
      std::string name = file.path().filename().string();
      if (!file.is_regular_file(ec) || !plainName(name)) continue;
      // A file added to the folder is a change to the release.
      f.changed = std::max(f.changed, file.last_write_time(ec));
      // Describes the release and isn't offered as an asset, though its time has already counted
      // as a change above.
      if (name == "release.json") {
        std::ifstream in(file.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        ReleaseFile r;
        if (auto d = base::json::decode(text.str(), r); !d) {
          return std::unexpected(base::Error(file.path().string() + ": " + d.error().text()));
        }
        if (r.name) f.release.name = *r.name;
        f.release.body = r.body;
        f.release.draft = r.draft;
        f.release.prerelease = r.prerelease;
        continue;
      }
      f.release.assets.push_back(
          {name, file.path(), static_cast<std::int64_t>(file.file_size(ec))});
    }
    // Directory order is unspecified; sorting keeps the asset ids, which the routes number by
    // position, the same between requests.
    std::sort(f.release.assets.begin(), f.release.assets.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    f.release.created = rfc3339(f.changed);
    found.push_back(std::move(f));
  }
  // Equal times are settled by the tag, compared as text, so v0.10.0 comes before v0.9.0.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.changed != b.changed ? a.changed < b.changed : a.release.tag < b.release.tag;
  });
  std::vector<LocalRelease> out;
  for (auto& f : found) {
    // The id is just the position: touching the oldest of three releases moves it from 1 to 3 on
    // the next read.
    f.release.id = static_cast<std::int64_t>(out.size()) + 1;
    out.push_back(std::move(f.release));
  }
  return out;
}

std::optional<LocalRelease> latest(const std::vector<LocalRelease>& releases) {
  for (auto it = releases.rbegin(); it != releases.rend(); ++it) {
    if (!it->draft && !it->prerelease) return *it;
  }
  // Reached for an empty list and for one with only drafts and prereleases.
  return std::nullopt;
}

}  // namespace vintrel::devdash
