// sign-release: signs an agent executable for a release, and makes the key pair that
// releases are signed with. The whole program but its entry, so tests run it in their
// own process.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vintrel::signrelease {

// Where the program's lines go.
struct Output {
  std::function<void(std::string_view)> out;  // results
  std::function<void(std::string_view)> err;  // errors and the usage
};

// Runs the program with the arguments after its name; the exit status.
int run(std::span<const std::string> args, const Output& output);

}  // namespace vintrel::signrelease
