// Platform halves of the console logger's tests: setting the time zone of this
// process, and catching what goes to standard output and standard error.
#pragma once

#include <functional>
#include <string>

namespace vintrel::logx {

// Sets TZ for this process and makes the C library read it again.
void setTimeZone(const char* tz);
// Puts back the TZ the process started with.
void restoreTimeZone();

struct Captured {
  std::string out;
  std::string err;
};
// Runs `fn` with standard output and standard error sent to pipes, and returns what
// each received.
Captured captureStandardStreams(const std::function<void()>& fn);

}  // namespace vintrel::logx
