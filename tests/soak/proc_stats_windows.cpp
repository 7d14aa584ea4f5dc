// What a running Windows program holds, as the long run records it: one line
//
//   PID WORKING_SET_KIB HANDLES CPU_MS
//
// for the first process with the given image name (or the given pid). The handles are
// counted from the system's handle table, since GetProcessHandleCount reads 0 under Wine.
// CPU is user plus kernel time as GetProcessTimes gives it (under Wine it counts far less
// than Linux does for the same process: soak.sh records both). Exit status 1 when there is
// no such process.
//
//   proc_stats vintrel-agent.exe | proc_stats PID
#include <windows.h>
// These need windows.h first.
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

namespace {

// The system's handle table, as NtQuerySystemInformation(SystemHandleInformation) gives it.
struct HandleEntry {
  USHORT UniqueProcessId;
  USHORT CreatorBackTraceIndex;
  UCHAR ObjectTypeIndex;
  UCHAR HandleAttributes;
  USHORT HandleValue;
  PVOID Object;
  ULONG GrantedAccess;
};
struct HandleTable {
  ULONG NumberOfHandles;
  HandleEntry Handles[1];
};
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

DWORD findProcess(const std::wstring& image) {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD found = 0;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snap, &e); more && found == 0;
       more = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID != self && lower(e.szExeFile) == image) found = e.th32ProcessID;
  }
  ::CloseHandle(snap);
  return found;
}

// Entries of the handle table that belong to `pid`, or -1 when the table can't be read.
long long countHandles(DWORD pid) {
  auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  std::vector<unsigned char> buf(1 << 20);
  for (int tries = 0; tries < 8; ++tries) {
    ULONG needed = 0;
    LONG status =
        query(kSystemHandleInformation, buf.data(), static_cast<ULONG>(buf.size()), &needed);
    if (status == kInfoLengthMismatch) {
      buf.resize(std::max<std::size_t>(buf.size() * 2, needed + 65536));
      continue;
    }
    if (status < 0) return -1;
    const auto* table = reinterpret_cast<const HandleTable*>(buf.data());
    long long n = 0;
    for (ULONG i = 0; i < table->NumberOfHandles; ++i) {
      if (table->Handles[i].UniqueProcessId == static_cast<USHORT>(pid)) ++n;
    }
    return n;
  }
  return -1;
}

unsigned long long ms(const FILETIME& t) {
  ULARGE_INTEGER u;
  u.LowPart = t.dwLowDateTime;
  u.HighPart = t.dwHighDateTime;
  return u.QuadPart / 10000;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: proc_stats IMAGE_NAME | PID\n");
    return 2;
  }
  wchar_t* end = nullptr;
  DWORD pid = std::wcstoul(argv[1], &end, 10);
  if (end == argv[1] || *end != L'\0') pid = findProcess(lower(argv[1]));
  if (pid == 0) return 1;
  HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (p == nullptr) return 1;
  PROCESS_MEMORY_COUNTERS mem{};
  mem.cb = sizeof mem;
  const bool memOK = ::K32GetProcessMemoryInfo(p, &mem, sizeof mem) != 0;
  FILETIME created, exited, kernel, user;
  const bool timeOK = ::GetProcessTimes(p, &created, &exited, &kernel, &user) != 0;
  ::CloseHandle(p);
  std::printf("%lu %lld %lld %lld\n", static_cast<unsigned long>(pid),
              memOK ? static_cast<long long>(mem.WorkingSetSize / 1024) : -1LL, countHandles(pid),
              timeOK ? static_cast<long long>(ms(kernel) + ms(user)) : -1LL);
  return 0;
}
