/*
 * Switches the process's time zone through TZ, calling _tzset after each change so that the
 * runtime takes it up.
 */
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "internal/logx/logx_test.h"

namespace vintrel::logx {
namespace {

// Copied as a string, since changing the environment can invalidate getenv's pointer.
const std::optional<std::string> startTZ = [] {
  const char* tz = std::getenv("TZ");
  return tz ? std::optional<std::string>(tz) : std::nullopt;
}();

}  // namespace

void setTimeZone(const char* tz) {
  _putenv_s("TZ", tz);
  _tzset();
}

void restoreTimeZone() {
  // An empty value removes the variable.
  _putenv_s("TZ", startTZ ? startTZ->c_str() : "");
  _tzset();
}

}  // namespace vintrel::logx
