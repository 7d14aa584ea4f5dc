#include <windows.h>

#include <thread>

#include "tests/support/streams.h"

namespace vintrel::test {
namespace {

std::string drain(HANDLE h) {
  std::string s;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
  ::CloseHandle(h);
  return s;
}

}  // namespace

// The process's standard handles are replaced; the C runtime's own streams keep the
// handles they were given at start, so what goes through them is not caught.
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

}  // namespace vintrel::test
