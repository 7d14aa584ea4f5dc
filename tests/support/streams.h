// Catching what a test's code writes to the process's standard output and standard
// error, at the level of the operating system's handles, so every way of writing to
// them is seen.
#pragma once

#include <functional>
#include <string>

namespace vintrel::test {

struct Captured {
  std::string out;
  std::string err;
};
// Runs `fn` with standard output and standard error sent to pipes, and returns the bytes
// each received.
Captured captureStandardStreams(const std::function<void()>& fn);

}  // namespace vintrel::test
