#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/config/protect.h"
#include "internal/config/sid.h"

namespace vintrel::config {

using base::Error;
using base::fail;
using base::Result;
using base::widen;

const PathStyle hostPathStyle = PathStyle::windows;

std::string onlyAdminsRead(const std::string& path) {
  return "only administrators can read " + path + ": run PowerShell as administrator";
}

namespace {

// "context: <Windows' text>", with the Win32 code kept and a FileFault where one fits.
Error fileError(const std::string& context, DWORD code) {
  Error e = base::win32Error(context, code);
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Error::withDetail(e.text(), FileFault::notFound, e);
    case ERROR_ACCESS_DENIED:
      return Error::withDetail(e.text(), FileFault::accessDenied, e);
    default:
      return e;
  }
}

bool isDir(const std::wstring& w) {
  DWORD a = ::GetFileAttributesW(w.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Result<bool> makeDirs(const std::string& path) {
  std::wstring w = widen(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    return fail(fileError("couldn't create " + path, ERROR_DIRECTORY));
  }
  std::string parent = dirOf(path, PathStyle::windows);
  if (parent != path && parent != cleanPath(path, PathStyle::windows)) {
    if (auto r = makeDirs(parent); !r) return fail(r.error());
  }
  if (!::CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    // Someone else made it in the meantime: it is theirs, not ours.
    if (code == ERROR_ALREADY_EXISTS && isDir(w)) return false;
    return fail(fileError("couldn't create " + path, code));
  }
  return true;
}

Result<bool> createPrivateDir(const std::string& path, const DirSecurity& security) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(security.sddl).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr)) {
    return fail(base::lastError());
  }
  base::UniqueLocal held(sd);
  // The descriptor's list is protected ("D:P"), so nothing of the parent's is inherited,
  // not even for a moment.
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::wstring w = widen(path);
  if (::CreateDirectoryW(w.c_str(), &sa)) return true;
  DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS && isDir(w)) return false;
  return fail(fileError("couldn't create " + path, code));
}

namespace {

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  base::UniqueLocal held(text);
  return base::narrow(text);
}

// "DOMAIN\name" of a SID, or its text when it has no name here.
std::string sidName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLen = 256;
  DWORD domainLen = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
    return sidText(sid);
  }
  std::string out = base::narrow(domain);
  if (!out.empty()) out += '\\';
  out += base::narrow(name);
  return out;
}

}  // namespace

Result<Owner> ownerOf(const std::string& path) {
  base::UniqueFile h(::CreateFileW(
      widen(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return fail(fileError("couldn't open " + path, ::GetLastError()));
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                               nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return fail(base::win32Error("couldn't read the owner of " + path, rc));
  base::UniqueLocal held(sd);
  if (owner == nullptr)
    return fail(base::win32Error("couldn't read the owner of " + path, ERROR_INVALID_OWNER));
  return Owner{sidText(owner), sidName(owner)};
}

Result<void> adoptDir(const std::string& path, const DirSecurity& security) {
  auto owner = ownerOf(path);
  if (!owner) return fail(owner.error());
  auto ours = ownOwners();
  if (!ours) return fail(ours.error());
  if (!trustedOwner(owner->id, *ours)) return fail(foreignOwner(path, owner->name));
  return setDirSecurity(path, security);
}

Result<std::vector<std::string>> ownOwners() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return fail(base::lastError("couldn't read this process's token"));
  }
  base::UniqueHandle owned(token);
  std::vector<std::string> ids;
  for (TOKEN_INFORMATION_CLASS kind : {TokenOwner, TokenUser}) {
    DWORD size = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<unsigned char> buf(size == 0 ? 1 : size);
    if (!::GetTokenInformation(token, kind, buf.data(), size, &size)) {
      return fail(base::lastError("couldn't read this process's token"));
    }
    // TOKEN_OWNER and TOKEN_USER both begin with the SID's pointer.
    PSID sid = kind == TokenOwner ? reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner
                                  : reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    ids.push_back(sidText(sid));
  }
  return ids;
}

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

Result<void> setDACL(const std::string& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1,
                                                              &sd, nullptr)) {
    return fail(base::lastError());
  }
  base::UniqueLocal owner(sd);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return fail(base::lastError());
  }
  // A missing list, and a null one (which would let everyone in), are both refused.
  if (!present || dacl == nullptr) return fail(base::win32Error(ERROR_OBJECT_NOT_FOUND));
  std::wstring w = widen(path);
  DWORD rc = ::SetNamedSecurityInfoW(
      w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return fail(base::win32Error(rc));
  return {};
}

static_assert(kOwnerInfo == OWNER_SECURITY_INFORMATION);
static_assert(kDaclInfo == DACL_SECURITY_INFORMATION);
static_assert(kProtectedDaclInfo == PROTECTED_DACL_SECURITY_INFORMATION);

namespace {

// While it lives, the calling thread acts with a copy of the process token in which
// the take-ownership, backup and restore privileges are enabled (as far as the token
// holds them); the process token itself is never changed.
class OwnerPrivileges {
 public:
  OwnerPrivileges() {
    if (!::ImpersonateSelf(SecurityImpersonation)) return;
    impersonating_ = true;
    HANDLE token = nullptr;
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE,
                           &token)) {
      return;
    }
    base::UniqueHandle owned(token);
    for (const wchar_t* name : {SE_TAKE_OWNERSHIP_NAME, SE_BACKUP_NAME, SE_RESTORE_NAME}) {
      TOKEN_PRIVILEGES tp{};
      tp.PrivilegeCount = 1;
      tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
      if (::LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
        // A privilege the token doesn't hold is simply not enabled.
        ::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
      }
    }
  }
  ~OwnerPrivileges() {
    if (impersonating_) ::RevertToSelf();
  }
  OwnerPrivileges(const OwnerPrivileges&) = delete;
  OwnerPrivileges& operator=(const OwnerPrivileges&) = delete;

 private:
  bool impersonating_ = false;
};

// Opens the folder itself (not what a link points to) for changing its owner and list,
// and sets them; the Win32 code of the failure, or an error of its own for a link.
Result<void> setThroughHandle(const std::string& path, DWORD info, PSID owner, PACL dacl,
                              DWORD& code) {
  code = ERROR_SUCCESS;
  // Backup semantics opens a folder, and with the privileges enabled they grant the
  // rights whatever the list says: restore the rights to change its owner and list,
  // backup the right to read them (READ_CONTROL), which restore alone does not give.
  base::UniqueFile h(
      ::CreateFileW(widen(path).c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    code = ::GetLastError();
    return fail(fileError("couldn't open " + path, code));
  }
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!::GetFileInformationByHandle(h.get(), &fi)) {
    code = ::GetLastError();
    return fail(fileError("couldn't read " + path, code));
  }
  if ((fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(Error(path + " is a link or junction, not a folder of its own"));
  }
  if ((fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    code = ERROR_DIRECTORY;
    return fail(fileError(path, code));
  }
  code = ::SetSecurityInfo(h.get(), SE_FILE_OBJECT, info, owner, nullptr, dacl, nullptr);
  if (code != ERROR_SUCCESS) return fail(base::win32Error(code));
  return {};
}

}  // namespace

Result<void> setDirSecurity(const std::string& path, const DirSecurity& security) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(security.sddl).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr)) {
    return fail(base::lastError());
  }
  base::UniqueLocal held(sd);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
      !::GetSecurityDescriptorOwner(sd, &owner, &defaulted)) {
    return fail(base::lastError());
  }
  // Each part that is to be set must be in the text; a null list would let everyone in.
  if ((security.info & kDaclInfo) != 0 && (!present || dacl == nullptr)) {
    return fail(base::win32Error(ERROR_OBJECT_NOT_FOUND));
  }
  if ((security.info & kOwnerInfo) != 0 && owner == nullptr) {
    return fail(base::win32Error(ERROR_INVALID_OWNER));
  }
  DWORD code = ERROR_SUCCESS;
  auto r = setThroughHandle(path, security.info, owner, dacl, code);
  if (r || (code != ERROR_ACCESS_DENIED && code != ERROR_INVALID_OWNER &&
            code != ERROR_PRIVILEGE_NOT_HELD)) {
    return r;
  }
  // Someone else's folder: take it over with the privileges an administrator holds.
  OwnerPrivileges privileges;
  return setThroughHandle(path, security.info, owner, dacl, code);
}

Result<std::string> readFile(const std::string& path, std::size_t limit) {
  std::wstring w = widen(path);
  base::UniqueFile f(::CreateFileW(w.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) {
    DWORD code = ::GetLastError();
    // Windows refuses to open a folder as a file with "access denied", which is not a
    // question of rights.
    if (code == ERROR_ACCESS_DENIED && isDir(w)) {
      return fail(Error("couldn't read " + path + ": it's a folder"));
    }
    return fail(fileError("couldn't read " + path, code));
  }
  if (::GetFileType(f.get()) != FILE_TYPE_DISK) {
    return fail(Error("couldn't read " + path + ": not a regular file"));
  }
  std::string data;
  char buf[16384];
  while (data.size() <= limit) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit + 1 - data.size()));
    DWORD got = 0;
    if (!::ReadFile(f.get(), buf, want, &got, nullptr)) {
      return fail(fileError("couldn't read " + path, ::GetLastError()));
    }
    if (got == 0) return data;
    data.append(buf, got);
  }
  return fail(Error::withDetail("the file is larger than " + std::to_string(limit) + " bytes",
                                FileFault::tooLarge));
}

Result<NewFile> NewFile::createTemp(const std::string& folder, std::string_view prefix,
                                    std::string_view suffix) {
  for (int attempt = 0;; ++attempt) {
    std::string path = folder;
    if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '\\';
    path += prefix;
    path += randomName();
    path += suffix;
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE)
      return NewFile(std::move(path), reinterpret_cast<std::intptr_t>(h));
    DWORD code = ::GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt >= 100) {
      return fail(fileError("couldn't create a temporary file in " + folder, code));
    }
  }
}

void NewFile::drop() {
  if (handle_ != -1) ::CloseHandle(asHandle(handle_));
  handle_ = -1;
}

Result<void> NewFile::write(std::string_view data) {
  if (handle_ == -1) return fail(Error("couldn't write " + path_ + ": the file is closed"));
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(asHandle(handle_), data.data(), chunk, &done, nullptr)) {
      return fail(fileError("couldn't write " + path_, ::GetLastError()));
    }
    data.remove_prefix(done);
  }
  return {};
}

Result<void> NewFile::close() {
  if (handle_ == -1) return fail(Error("couldn't close " + path_ + ": the file is closed"));
  base::UniqueFile f(asHandle(std::exchange(handle_, -1)));
  // On the disk before the rename, so a crash cannot leave an empty file under the name.
  if (!::FlushFileBuffers(f.get()))
    return fail(fileError("couldn't write " + path_, ::GetLastError()));
  if (!::CloseHandle(f.release()))
    return fail(fileError("couldn't close " + path_, ::GetLastError()));
  return {};
}

Result<void> renameReplacing(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(fileError("couldn't rename " + from + " to " + to, ::GetLastError()));
  }
  return {};
}

Result<void> removeFile(const std::string& path) {
  const std::wstring w = widen(path);
  // A read-only mark would keep DeleteFileW from it every time.
  const DWORD a = ::GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0 &&
      (a & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::SetFileAttributesW(w.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  if (!::DeleteFileW(w.c_str())) {
    return fail(fileError("couldn't delete " + path, ::GetLastError()));
  }
  return {};
}

Result<void> removeDir(const std::string& path) {
  if (!::RemoveDirectoryW(widen(path).c_str())) {
    return fail(fileError("couldn't delete " + path, ::GetLastError()));
  }
  return {};
}

}  // namespace vintrel::config
