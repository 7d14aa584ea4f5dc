/*
 * Gives an update its Windows file and process steps: deleting one entry, creating a new file,
 * comparing a file while locking out writers, and running it with the argument install. A caller
 * holds a file before runInstall starts it and releases it before removeAny, because the open
 * handle blocks a delete as well. runInstall sets up the child's three standard streams, waits for
 * it to end and turns a nonzero exit code into an error.
 */
#include <windows.h>

#include <algorithm>
#include <vector>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/service/update.h"

namespace vintrel::service {

using base::Error;
using base::fail;
using base::Result;
using base::widen;

namespace {

std::string fileName(const std::string& path) {
  std::size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

}  // namespace

// Removes a single entry and doesn't go into folders: RemoveDirectoryW fails on one that isn't
// empty, so its files have to go first. A path that is already gone counts as success.
Result<void> removeAny(const std::string& path) {
  std::wstring w = widen(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return fail(base::win32Error("couldn't delete " + path, code));
  }
  // A read-only mark would keep DeleteFileW from it.
  if ((a & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(w.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  // A link or junction is removed itself, never what it points to.
  BOOL ok = (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(w.c_str())
                                                : ::DeleteFileW(w.c_str());
  if (!ok) return fail(base::lastError("couldn't delete " + path));
  return {};
}

Result<void> createNew(const std::string& path, std::string_view bytes) {
  // CREATE_NEW fails on an existing name, so a file placed there earlier isn't reused. Share mode
  // 0 keeps others from opening the file during the write.
  base::UniqueFile f(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return fail(base::lastError("couldn't create " + path));
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so the bytes go in pieces of at most 1 GiB: 2.5 GiB takes
    // pieces of 1, 1 and 0.5.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(f.get(), bytes.data(), chunk, &done, nullptr)) {
      return fail(base::lastError("couldn't write " + path));
    }
    bytes.remove_prefix(done);
  }
  if (!::FlushFileBuffers(f.get())) return fail(base::lastError("couldn't write " + path));
  // release() gives up ownership first, so the result of the close can be checked and the
  // destructor doesn't close the handle again.
  if (!::CloseHandle(f.release())) return fail(base::lastError("couldn't write " + path));
  return {};
}

Result<std::function<void()>> holdVerified(const std::string& path, std::string_view bytes) {
  // Read sharing only: while this handle is open nobody can open the file to write it,
  // rename it or delete it; a link in its place is not followed.
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(base::lastError("couldn't open " + path));
  // From here f closes the handle on each early return, while h stays in use for the calls below.
  base::UniqueFile f(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info))
    return fail(base::lastError("couldn't read " + path));
  bool same =
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
  char buf[65536];
  std::string_view left = bytes;
  while (same) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr))
      return fail(base::lastError("couldn't read " + path));
    if (got == 0) break;
    // The length is checked first: a file holding "planted" against an expected "plan" gives 7
    // bytes for 4 and is refused.
    if (got > left.size() || std::string_view(buf, got) != left.substr(0, got))
      same = false;
    else
      left.remove_prefix(got);
  }
  // Bytes left over mean the file ended too early.
  if (!same || !left.empty()) return fail(path + std::string(kChangedAfterWriting));
  // The handle moves into the closure, which has to be called once; until then the file stays
  // locked.
  return std::function<void()>([h = f.release()] { ::CloseHandle(h); });
}

namespace {

// An inheritable copy of one of this process's standard handles, or none.
base::UniqueHandle inheritable(HANDLE h) {
  HANDLE copy = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  HANDLE self = ::GetCurrentProcess();
  // The TRUE makes only the copy inheritable, so the process's own handle keeps its setting.
  if (!::DuplicateHandle(self, h, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return {};
  return base::UniqueHandle(copy);
}

// Owns the memory of an attribute list. bytes stays empty until the list has been initialised, so
// the destructor doesn't delete a list that was never set up.
struct AttributeList {
  std::vector<unsigned char> bytes;
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(bytes.data());
  }
  ~AttributeList() {
    if (!bytes.empty()) ::DeleteProcThreadAttributeList(get());
  }
};

}  // namespace

Result<void> runInstall(const std::string& path) {
  const std::string name = fileName(path) + " install";
  // No standard input: the null device, so a read ends at once.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  base::UniqueFile input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr));
  base::UniqueHandle output = inheritable(::GetStdHandle(STD_OUTPUT_HANDLE));
  base::UniqueHandle error = inheritable(::GetStdHandle(STD_ERROR_HANDLE));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  // A failed open becomes null here, and the loop below leaves null handles out.
  si.StartupInfo.hStdInput = input ? input.get() : nullptr;
  si.StartupInfo.hStdOutput = output.get();
  si.StartupInfo.hStdError = error.get();
  // The child inherits these three handles and nothing else of this process.
  std::vector<HANDLE> handles;
  for (HANDLE h : {si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError}) {
    if (h != nullptr && std::find(handles.begin(), handles.end(), h) == handles.end()) {
      handles.push_back(h);
    }
  }
  // Declared after handles and so destroyed before it: the list refers to that array by address,
  // which must stay valid as long as the list does.
  AttributeList attrs;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (!handles.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> bytes(size);
    if (size > 0 &&
        ::InitializeProcThreadAttributeList(
            reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(bytes.data()), 1, 0, &size)) {
      // Moving the vector keeps its buffer in place, so the list stays at the address where it was
      // initialised.
      attrs.bytes = std::move(bytes);
      if (::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                      handles.data(), handles.size() * sizeof(HANDLE), nullptr,
                                      nullptr)) {
        si.lpAttributeList = attrs.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
      }
    }
  }

  // The program is named on its own, so nothing is looked up on the search path or read
  // from the command line, and no shell comes in between.
  std::wstring application = widen(path);
  std::wstring line = widen(commandLine({path, "install"}));
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, so it gets the string's own buffer and not a
  // constant.
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, !handles.empty(), flags,
                        nullptr, nullptr, &si.StartupInfo, &pi)) {
    return fail(base::lastError(name));
  }
  base::UniqueHandle process(pi.hProcess);
  base::UniqueHandle thread(pi.hThread);
  // There is no time limit, so the caller can't release the files it holds while the child is
  // still running.
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return fail(base::lastError(name));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return fail(base::lastError(name));
  if (code != 0) return fail(name + ": exit status " + std::to_string(code));
  return {};
}

}  // namespace vintrel::service
