// sign-release: signs an agent executable for a release (see README.md).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/sign-release/sign_release.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto write = [](std::FILE* f) {
    return [f](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), f);
      std::fflush(f);
    };
  };
  return vintrel::signrelease::run(args, {write(stdout), write(stderr)});
}
