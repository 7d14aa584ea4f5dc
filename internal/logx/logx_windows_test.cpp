#include <stdlib.h>
#include <time.h>
#include <windows.h>

#include <optional>
#include <string>
#include <thread>

#include "internal/logx/logx_test.h"

namespace vintrel::logx {
namespace {

const std::optional<std::string> startTZ = [] {
  const char* tz = std::getenv("TZ");
  return tz ? std::optional<std::string>(tz) : std::nullopt;
}();

std::string drain(HANDLE h) {
  std::string s;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
  ::CloseHandle(h);
  return s;
}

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

Captured captureStandardStreams(const std::function<void()>& fn) {
  HANDLE outRead, outWrite, errRead, errWrite;
  if (!::CreatePipe(&outRead, &outWrite, nullptr, 0)) return {};
  if (!::CreatePipe(&errRead, &errWrite, nullptr, 0)) return {};
  HANDLE savedOut = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE savedErr = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, outWrite);
  ::SetStdHandle(STD_ERROR_HANDLE, errWrite);
  Captured c;
  std::thread outReader([&] { c.out = drain(outRead); });
  std::thread errReader([&] { c.err = drain(errRead); });
  fn();
  ::SetStdHandle(STD_OUTPUT_HANDLE, savedOut);
  ::SetStdHandle(STD_ERROR_HANDLE, savedErr);
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
  outReader.join();
  errReader.join();
  return c;
}

}  // namespace vintrel::logx
