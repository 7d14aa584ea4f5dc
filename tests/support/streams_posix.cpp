#include <unistd.h>

#include <thread>

#include "tests/support/streams.h"

namespace vintrel::test {
namespace {

// Reads everything from `fd` until the writing end is closed.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return s;
}

}  // namespace

Captured captureStandardStreams(const std::function<void()>& fn) {
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0) return {};
  if (::pipe(errPipe) != 0) return {};
  int savedOut = ::dup(STDOUT_FILENO);
  int savedErr = ::dup(STDERR_FILENO);
  ::dup2(outPipe[1], STDOUT_FILENO);
  ::dup2(errPipe[1], STDERR_FILENO);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Readers on their own threads, so a large write cannot fill a pipe and block.
  Captured c;
  std::thread outReader([&] { c.out = drain(outPipe[0]); });
  std::thread errReader([&] { c.err = drain(errPipe[0]); });
  fn();
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  outReader.join();
  errReader.join();
  return c;
}

}  // namespace vintrel::test
