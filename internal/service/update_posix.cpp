/*
 * Gives an update its POSIX file and process steps: deleting a path, creating a fresh executable,
 * comparing a file's bytes while keeping it open, and running it with the single argument install.
 * The steps share no state but the file system and the descriptor that holdVerified hands back
 * inside a closure. Failures come back as texts that name the path or the program.
 */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/service/update.h"

extern char** environ;

namespace vintrel::service {

using base::Error;
using base::fail;
using base::Result;

namespace {

std::string fileName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error errnoError(const std::string& context, int err) {
  return Error(context + ": " + ::strerror(err));
}

}  // namespace

Result<void> removeAny(const std::string& path) {
  std::error_code ec;
  // remove_all reports no error for a path that doesn't exist, so deleting something already gone
  // succeeds; a symbolic link is removed itself, not its target.
  std::filesystem::remove_all(path, ec);
  if (ec) return fail("couldn't delete " + path + ": " + ec.message());
  return {};
}

// No share modes here: the file is held open and checked, and its folder is the
// runner's alone.
Result<std::function<void()>> holdVerified(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("couldn't open " + path, errno));
  struct stat st;
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[65536];
  std::string_view left = bytes;
  while (same) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file and keeps the match so far; a read error counts as a mismatch.
      same = n == 0;
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    if (got > left.size() || std::string_view(buf, got) != left.substr(0, got)) {
      same = false;
    } else {
      left.remove_prefix(got);
    }
  }
  // Bytes still left mean the file is too short: three read of five expected leave two.
  if (!same || !left.empty()) {
    ::close(fd);
    return fail(path + std::string(kChangedAfterWriting));
  }
  // The closure now owns the descriptor and is to be called once: a second call could close a
  // reused number.
  return std::function<void()>([fd] { ::close(fd); });
}

Result<void> createNew(const std::string& path, std::string_view bytes) {
  // With O_EXCL an existing name fails, even a dangling link; 0700 lets the owner run the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail(errnoError("couldn't create " + path, errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the write's error is kept first.
      int err = errno;
      ::close(fd);
      return fail(errnoError("couldn't write " + path, err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(errnoError("couldn't write " + path, errno));
  return {};
}

Result<void> runInstall(const std::string& path) {
  const std::string name = fileName(path) + " install";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string arg0 = path;
  std::string arg1 = "install";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return fail(errnoError(name, rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errnoError(name, errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return fail(name + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return fail(name + ": signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace vintrel::service
