// The configuration reader on any file. A file that loads saves and loads again as the
// same configuration; the address checks of pairing and of the local servers give
// addresses that pass them again unchanged, and never show a password in their words.
// The input's first NUL-separated part is the file; the second is checked as an address.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/url.h"
#include "internal/config/config.h"

using namespace vintrel;

namespace {

std::string folder() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    std::string d = t + "/vintrel-config-fuzz-" + std::to_string(::getpid());
    std::string cmd = "mkdir -p '" + d + "'";
    fuzz::check(std::system(cmd.c_str()) == 0, "no scratch folder");
    return d;
  }();
  return dir;
}

// The written password of `text` when it is an address with one long enough to look for.
std::string passwordOf(std::string_view text) {
  auto u = base::parseURL(text);
  if (!u || !u->user || !u->user->hasPassword || u->user->password.size() < 6) return {};
  std::string written = base::UserInfo{"", u->user->password, true}.toString().substr(1);
  std::size_t first = text.find(written);
  if (first == std::string_view::npos || text.find(written, first + 1) != std::string_view::npos) {
    return {};
  }
  return written;
}

void checkAddress(std::string_view text) {
  std::string password = passwordOf(text);
  auto words = [&](const base::Error& e) {
    fuzz::check(password.empty() || e.text().find(password) == std::string::npos,
                "an error shows the password: " + e.text());
  };
  for (bool allowHTTP : {false, true}) {
    auto d = config::Dashboard(text, allowHTTP);
    if (!d) {
      words(d.error());
      continue;
    }
    auto again = config::Dashboard(*d, allowHTTP);
    fuzz::check(again && *again == *d, "the dashboard " + *d + " changes when checked again");
  }
  auto a = config::App(text);
  if (!a) {
    words(a.error());
    return;
  }
  auto again = config::App(*a);
  fuzz::check(again && *again == *a, "the server " + *a + " changes when checked again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> parts = fuzz::split(fuzz::bytes(data, size), 2);
  const std::string path = folder() + "/config.json";
  const std::string copy = folder() + "/copy.json";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(parts[0].data(), static_cast<std::streamsize>(parts[0].size()));
    fuzz::check(f.good(), "could not write the scratch file");
  }
  auto c = config::Load(path);
  if (c) {
    fuzz::check(!c->token.empty() && !c->dashboard.empty(), "loaded without being paired");
    auto saved = config::Save(copy, *c);
    fuzz::check(saved.has_value(),
                "a loaded configuration does not save: " + (saved ? "" : saved.error().text()));
    auto again = config::Load(copy);
    fuzz::check(again && *again == *c, "a saved configuration loads differently");
  } else {
    // The file's words say what was wrong with it, never what it holds: not the token.
    const std::string& words = c.error().text();
    fuzz::check(!words.empty(), "an error without words");
    nlohmann::json doc = nlohmann::json::parse(parts[0], nullptr, false);
    if (doc.is_object()) {
      for (auto& [name, value] : doc.items()) {
        if (value.is_string() && value.get_ref<const std::string&>().size() >= 8) {
          fuzz::check(words.find(value.get_ref<const std::string&>()) == std::string::npos,
                      "an error shows the value of " + name + ": " + words);
        }
      }
    }
  }
  if (parts.size() == 2) checkAddress(parts[1]);
  return 0;
}
