#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <string>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/service/lock.h"

namespace vintrel::service {
namespace {

base::Result<std::optional<std::function<void()>>> acquire(std::chrono::milliseconds wait) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(base::widen(kInstallLockSDDL).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr)) {
    return base::fail(base::lastError("couldn't make the installation lock"));
  }
  base::UniqueLocal held(sd);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = ::CreateMutexW(&sa, FALSE, base::widen(kInstallLockName).c_str());
  if (h == nullptr) return base::fail(base::lastError("couldn't make the installation lock"));
  DWORD got = ::WaitForSingleObject(h, static_cast<DWORD>(wait.count()));
  // Abandoned: the last holder was ended half-way; this run repairs what it left.
  if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) {
    return std::function<void()>([h] {
      ::ReleaseMutex(h);
      ::CloseHandle(h);
    });
  }
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (got == WAIT_TIMEOUT) return std::nullopt;
  return base::fail(base::win32Error("couldn't wait for the installation lock", code));
}

std::optional<std::uint32_t> parentProcess() {
  auto parent = base::parentProcessID(::GetCurrentProcess());
  if (!parent || *parent == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*parent);
}

}  // namespace

const lockSystem& systemLock() {
  static const lockSystem* sys = new lockSystem{
      .acquire = acquire,
      .holder = lockHolderFromEnvironment,
      .parent = parentProcess,
      .markHolder =
          [] {
            const std::wstring name = base::widen(kLockHolderVariable);
            ::SetEnvironmentVariableW(name.c_str(),
                                      std::to_wstring(::GetCurrentProcessId()).c_str());
            return std::function<void()>(
                [name] { ::SetEnvironmentVariableW(name.c_str(), nullptr); });
          },
  };
  return *sys;
}

}  // namespace vintrel::service
