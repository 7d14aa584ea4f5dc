// A private, empty folder for one test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/config/protect.h"

namespace vintrel::config {

// Paths in the tests are UTF-8 texts, as in the agent.
inline std::filesystem::path fsPath(const std::string& p) {
  return std::filesystem::path(std::u8string(p.begin(), p.end()));
}

class TestDir {
 public:
  TestDir() : root_(testing::TempDir() + "vintrel-config-" + randomName()) {
    std::filesystem::create_directories(fsPath(root_));
  }
  ~TestDir() {
    std::error_code ec;
    // Owner-only modes do not stop the owner from removing the tree, but a folder with
    // no bits at all would.
    for (auto it = std::filesystem::recursive_directory_iterator(fsPath(root_), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(fsPath(root_), ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& root() const { return root_; }
  // `rel` (written with "/") under the root, with the platform's separators.
  std::string path(std::string_view rel) const {
    std::string p = root_;
    const char sep = hostPathStyle == PathStyle::windows ? '\\' : '/';
    p += sep;
    for (char c : rel) p += c == '/' ? sep : c;
    return p;
  }

  static void write(const std::string& path, std::string_view content) {
    std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << path;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(fsPath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names in a folder, sorted.
  static std::vector<std::string> list(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fsPath(folder), ec)) {
      auto u = e.path().filename().u8string();
      names.emplace_back(u.begin(), u.end());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(fsPath(path), ec);
  }

 private:
  std::string root_;
};

}  // namespace vintrel::config
