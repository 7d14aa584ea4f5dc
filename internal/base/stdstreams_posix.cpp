/*
 * Writes a whole text to a descriptor, looping over partial writes and giving up silently on
 * errors.
 */
#include <unistd.h>

#include <cerrno>

#include "internal/base/stdstreams.h"

namespace vintrel::base {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // Interrupted before any byte was written, so the same text is tried again.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void writeOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void writeErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace vintrel::base
