/*
 * Switches the process's time zone through TZ, calling tzset after each change so that the C
 * library takes it up.
 */
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/logx/logx_test.h"

namespace vintrel::logx {
namespace {

// Copied during static initialization, before a test changes TZ; nullopt means it was unset.
const std::optional<std::string> startTZ = [] {
  const char* tz = std::getenv("TZ");
  return tz ? std::optional<std::string>(tz) : std::nullopt;
}();

}  // namespace

void setTimeZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

void restoreTimeZone() {
  if (startTZ) {
    ::setenv("TZ", startTZ->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace vintrel::logx
