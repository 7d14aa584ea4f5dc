/*
 * Does the POSIX side of the work on files and folders: makes folders, closes them to others, and
 * reads and replaces files. Access is plain mode bits here, 0700 for a folder and 0600 for a file,
 * so the access lists and DirSecurity values passed in are ignored. A file is replaced in a fixed
 * order: createTemp, write, close, which flushes it to the disk, then renameReplacing. Failed
 * system calls go through errnoError, which builds the text from errno and adds a FileFault for a
 * missing or forbidden path.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/config/protect.h"
#include "internal/config/sid.h"

namespace vintrel::config {

using base::Error;
using base::fail;
using base::Result;

const PathStyle hostPathStyle = PathStyle::posix;

std::string onlyAdminsRead(const std::string& path) {
  return "only root can read " + path + ": run it with sudo";
}

namespace {

// The system's text for an errno value, starting in lower case like every error here.
std::string errnoText(int err) {
  std::string s = ::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// ENOTDIR counts as not found because a path that runs through a plain file, such as file/sub,
// names nothing. Other codes carry no FileFault, so as<FileFault>() gives null for them.
Error errnoError(const std::string& context, int err) {
  std::string text = context + ": " + errnoText(err);
  if (err == ENOENT || err == ENOTDIR) return Error::withDetail(text, FileFault::notFound);
  if (err == EACCES || err == EPERM) return Error::withDetail(text, FileFault::accessDenied);
  return Error(text);
}

}  // namespace

// True only when this call made the last folder itself. With only a present, a/b/c recurses up to
// a, which returns false, then b and c are made on the way back.
Result<bool> makeDirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    return fail(errnoError("couldn't create " + path, ENOTDIR));
  }
  std::string parent = dirOf(path, PathStyle::posix);
  // Without this check a path that is its own parent would recurse for ever.
  if (parent != path && parent != cleanPath(path, PathStyle::posix)) {
    if (auto r = makeDirs(parent); !r) return fail(r.error());
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Saved first, as the stat below may overwrite errno.
    int err = errno;
    // Someone else made it in the meantime: it is theirs, not ours.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    return fail(errnoError("couldn't create " + path, err));
  }
  return true;
}

// Makes the last folder only, so its parent must exist. The mode goes to mkdir itself, which
// leaves no moment with wider access: a umask can only take bits away. False means something was
// there already and was left unchanged.
Result<bool> createPrivateDir(const std::string& path, const DirSecurity& /*security*/) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  int err = errno;
  struct stat st;
  // A link in its place is left to adoptDir, which refuses it.
  if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 &&
      (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
    return false;
  }
  return fail(errnoError("couldn't create " + path, err));
}

// The uid as decimal text, the same form ownOwners returns, so the two can be compared. lstat
// reports a link's own owner, not its target's.
Result<Owner> ownerOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(errnoError("couldn't read " + path, errno));
  const std::string id = std::to_string(st.st_uid);
  return Owner{id, "user " + id};
}

Result<std::vector<std::string>> ownOwners() {
  return std::vector<std::string>{std::to_string(::geteuid())};
}

// setDirSecurity refuses a folder another user owns.
Result<void> adoptDir(const std::string& path, const DirSecurity& security) {
  return setDirSecurity(path, security);
}

Result<void> setDACL(const std::string& path, const std::string& /*sddl*/) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(errnoError("couldn't find " + path, errno));
  // A folder needs the execute bit as well, or its owner could not enter it.
  mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (::chmod(path.c_str(), mode) != 0) {
    return fail(errnoError("couldn't set the permissions of " + path, errno));
  }
  return {};
}

// The owner check and the mode change go through one descriptor, so both apply to the same folder
// even if the path is replaced meanwhile.
Result<void> setDirSecurity(const std::string& path, const DirSecurity& /*security*/) {
  // The folder itself, never what a link points to.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat st;
    // With O_DIRECTORY and O_NOFOLLOW together, Linux reports a link as ENOTDIR rather than ELOOP,
    // so lstat settles it.
    if (err == ELOOP || (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      return fail(Error(path + " is a link or junction, not a folder of its own"));
    }
    return fail(errnoError("couldn't open " + path, err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A folder another user made stays theirs whatever its mode: they could open it up
  // again at any time. Only root's or the caller's own is made private.
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errnoError("couldn't read the owner of " + path, errno));
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return fail(Error(path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                      "), so the token can't be kept private there: delete it, then run this "
                      "again"));
  }
  // A caller without root's rights gets this far with a folder of root's, but the kernel then
  // refuses the change with EPERM.
  if (::fchmod(fd, 0700) != 0) {
    return fail(errnoError("couldn't set the permissions of " + path, errno));
  }
  return {};
}

Result<std::string> readFile(const std::string& path, std::size_t limit) {
  // Non-blocking, so a FIFO put in the file's place cannot hold the caller up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errnoError("couldn't read " + path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errnoError("couldn't read " + path, errno));
  // Opening a folder for reading succeeds, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) return fail(errnoError("couldn't read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error("couldn't read " + path + ": not a regular file"));

  std::string data;
  char buf[16384];
  while (data.size() <= limit) {
    // Asks for one byte past the limit, to tell a full file from one too long. For ten bytes under
    // limit 9, want is 10, data reaches 10 and the loop ends. Under limit 10, want is 11, then 1,
    // and that second read returns 0.
    std::size_t want = std::min(sizeof buf, limit + 1 - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("couldn't read " + path, errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return fail(Error::withDetail("the file is larger than " + std::to_string(limit) + " bytes",
                                FileFault::tooLarge));
}

Result<NewFile> NewFile::createTemp(const std::string& folder, std::string_view prefix,
                                    std::string_view suffix) {
  for (int attempt = 0;; ++attempt) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += prefix;
    path += randomName();
    path += suffix;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return NewFile(std::move(path), fd);
    int err = errno;
    // Only a name clash is tried again, with a new random name; the 101st clash in a row is
    // returned as the error.
    if (err != EEXIST || attempt >= 100) {
      return fail(errnoError("couldn't create a temporary file in " + folder, err));
    }
  }
}

// Closes the descriptor only; the file stays on the disk. The -1 makes a second call harmless.
void NewFile::drop() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<void> NewFile::write(std::string_view data) {
  if (handle_ < 0) return fail(Error("couldn't write " + path_ + ": the file is closed"));
  // write may take fewer bytes than it is offered, so the rest goes round again. After a failure,
  // part of the data may already be in the file.
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("couldn't write " + path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> NewFile::close() {
  if (handle_ < 0) return fail(Error("couldn't close " + path_ + ": the file is closed"));
  // Cleared before anything can fail, so no later close or drop hits a descriptor number the
  // system has since given to another file.
  int fd = static_cast<int>(std::exchange(handle_, -1));
  // On the disk before the rename, so a crash cannot leave an empty file under the name.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errnoError("couldn't write " + path_, err));
  }
  if (::close(fd) != 0) return fail(errnoError("couldn't close " + path_, errno));
  return {};
}

// The name changes over in one step, so a reader finds the old file or the new one. Both paths
// must be on one file system, which a temporary file in the target's folder ensures.
Result<void> renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(errnoError("couldn't rename " + from + " to " + to, errno));
  }
  return {};
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(errnoError("couldn't delete " + path, errno));
  return {};
}

// rmdir takes an empty folder only; anything left inside makes it fail.
Result<void> removeDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail(errnoError("couldn't delete " + path, errno));
  return {};
}

}  // namespace vintrel::config
