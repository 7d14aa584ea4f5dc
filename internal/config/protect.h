// Private storage for the configuration: the protected access lists that keep the file
// and its folder from ordinary users, the file's default place, and the few file
// operations whose failures Windows and the native build report differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vintrel::config {

// The name the agent's service is installed under; its service SID is named in the lists.
inline constexpr std::string_view serviceName = "VintrelAgent";

// The access lists in SDDL: LocalSystem and Administrators full control, the service with
// SID `sid` read-only, nothing inherited from above. The folder's entries are inherited by
// what is created in it; the file's are not.
std::string dirSDDL(std::string_view sid);
std::string fileSDDL(std::string_view sid);

// The parts of a security descriptor a call sets (Windows' SECURITY_INFORMATION bits).
inline constexpr std::uint32_t kOwnerInfo = 0x1;                 // OWNER_SECURITY_INFORMATION
inline constexpr std::uint32_t kDaclInfo = 0x4;                  // DACL_SECURITY_INFORMATION
inline constexpr std::uint32_t kProtectedDaclInfo = 0x80000000;  // PROTECTED_DACL_...

// What protectDir gives a folder: the Administrators group as its owner (whoever made
// the folder could otherwise rewrite its list at any time) and the folder list, as one
// SDDL text, with the parts of the descriptor that are set.
struct DirSecurity {
  std::string sddl;
  std::uint32_t info = 0;
  bool operator==(const DirSecurity&) const = default;
};
DirSecurity dirSecurity(std::string_view sid);

// Makes `folder` private: its missing parents are created as usual, the folder itself
// with the owner and list of dirSecurity given at creation (createPrivateDir), so there is
// no moment in which it has the rights it would inherit. A folder that is there already
// is adopted (adoptDir). On the native build that is owner-only permission bits (0700).
[[nodiscard]] base::Result<void> protectDir(const std::string& folder);
// protectDir with another owner and list.
[[nodiscard]] base::Result<void> protectDirWith(const std::string& folder,
                                                const DirSecurity& security);
// Creates the one folder `path` (its parent must exist) with the owner and list of
// `security` as its security descriptor. True when it was created, false when a folder
// stood there already (which is left as it is).
[[nodiscard]] base::Result<bool> createPrivateDir(const std::string& path,
                                                  const DirSecurity& security);
// Takes over the existing folder `path`: refused when its owner is neither the system,
// the administrators nor the owner this process gives what it creates (someone else made
// it, and may hold a handle to it that keeps its rights whatever list it gets); else
// setDirSecurity with `security`.
[[nodiscard]] base::Result<void> adoptDir(const std::string& path, const DirSecurity& security);

// Whose folders are taken over: the system's, the Administrators group's, and this
// process's own (the owner its token gives what it creates, and its user: an elevated
// administrator's token names the Administrators group as owner, Wine's a group of its
// own while the files it makes belong to its user).
inline constexpr std::string_view kSystemSID = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSID = "S-1-5-32-544";
// Whether a folder owned by `owner` may be adopted, `ours` being this process's own ids.
bool trustedOwner(std::string_view owner, const std::vector<std::string>& ours);
// The refusal of adoptDir, naming the folder and its owner.
base::Error foreignOwner(std::string_view path, std::string_view ownerName);
// The owner of the file or folder `path` itself (a link is not followed): its SID (or,
// natively, its user id) as text, and a name for messages.
struct Owner {
  std::string id;
  std::string name;
};
[[nodiscard]] base::Result<Owner> ownerOf(const std::string& path);
// This process's own ids as ownerOf gives them: its token's default owner and its user
// (natively its effective user id).
[[nodiscard]] base::Result<std::vector<std::string>> ownOwners();
// Applies the owner and the protected list of `security` to the folder `path` through
// one handle to the folder itself. A link or junction is refused rather than followed:
// the list would land on whatever it points to. When the folder's owner or list keeps
// the caller out (another user made it in advance), the take-ownership, backup and
// restore privileges are enabled for this call only, on the calling thread.
[[nodiscard]] base::Result<void> setDirSecurity(const std::string& path,
                                                const DirSecurity& security);
// Gives the existing file `path` the file list (natively: mode 0600).
[[nodiscard]] base::Result<void> protectFile(const std::string& path);
// Applies the SDDL access list `sddl` to a file or folder as a protected list. The native
// build has no access lists: there it makes the path owner-only, 0700 for a folder and
// 0600 for anything else, whatever the list says.
[[nodiscard]] base::Result<void> setDACL(const std::string& path, const std::string& sddl);

// The error text for a configuration file that only administrators (root) may read.
std::string onlyAdminsRead(const std::string& path);

// Creates the folder and every missing parent (owner-only where the platform has such
// modes); a folder that is already there is fine, a file in its place is not. True when
// this call created `path` itself, false when it was there already (even if another
// process made it a moment ago).
[[nodiscard]] base::Result<bool> makeDirs(const std::string& path);

// The configuration file's default path: config.json in the folder VintrelAgent under
// the folder named by the environment variable ProgramData. When that is empty or unset:
// under C:\ProgramData on Windows, and /etc/vintrel-agent/config.json on Linux.
std::string DefaultPath();

// Paths as text, for either platform's rules, so both are tested everywhere.
enum class PathStyle {
  windows,  // "\" and "/" both separate; a drive "C:" or a share "\\host\share" leads
  posix,
};
// The platform this build runs on.
extern const PathStyle hostPathStyle;

// The shortest equivalent path by lexical processing alone: repeated separators and "."
// elements go, ".." removes the element before it (and is dropped right after a root),
// Windows paths use "\" throughout. An empty path cleans to ".".
std::string cleanPath(std::string_view path, PathStyle style);
// Whether two paths name the same place by their text alone: equal once cleaned, and on
// Windows regardless of ASCII case. Links and other names for a place are not followed.
bool samePath(std::string_view a, std::string_view b, PathStyle style);
// All but the last element of `path`, cleaned: the folder a file lies in ("." for a bare
// name).
std::string dirOf(std::string_view path, PathStyle style);
// DefaultPath's rule for a given value of ProgramData.
std::string defaultPathUnder(std::string_view programData, PathStyle style);

// File operations. Errors that callers answer in their own words carry a FileFault
// (found with Error::as<FileFault>()).
enum class FileFault {
  notFound,      // the file, or a folder on its path, does not exist
  accessDenied,  // the caller lacks the rights
  tooLarge,      // the file holds more than the reader's limit
};

// The whole content of the regular file `path` when it holds at most `limit` bytes; never
// reads more than limit + 1 bytes.
[[nodiscard]] base::Result<std::string> readFile(const std::string& path, std::size_t limit);

// A file made for writing, closed (errors ignored) when dropped. Move-only.
class NewFile {
 public:
  // Creates a file that did not exist before in `folder`, named `prefix`, a random middle
  // and `suffix`.
  [[nodiscard]] static base::Result<NewFile> createTemp(const std::string& folder,
                                                        std::string_view prefix,
                                                        std::string_view suffix);
  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&& o) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  const std::string& path() const { return path_; }
  // Writes all of `data`.
  [[nodiscard]] base::Result<void> write(std::string_view data);
  // Flushes the data to the disk and closes the file; afterwards only path() is of use.
  [[nodiscard]] base::Result<void> close();

 private:
  NewFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  void drop();

  std::string path_;
  std::intptr_t handle_ = -1;  // a file descriptor or a HANDLE; -1 when closed
};

// Renames `from` to `to`, replacing a file that `to` names.
[[nodiscard]] base::Result<void> renameReplacing(const std::string& from, const std::string& to);
// Deletes a file, read-only or not; a file that does not exist gives an error with
// FileFault::notFound.
[[nodiscard]] base::Result<void> removeFile(const std::string& path);
// Deletes an empty folder.
[[nodiscard]] base::Result<void> removeDir(const std::string& path);

// A random text of lower-case letters and digits for temporary names.
std::string randomName();

}  // namespace vintrel::config
