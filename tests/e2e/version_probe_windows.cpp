// Prints an executable's version resource as Windows' own reader gives it, one
// "name=value" line each: the fixed flags (flags=0x..., mask=0x...) and the texts of
// StringFileInfo\040904b0 that a build may carry ("<none>" for a text that isn't there).
// Usage: version_probe EXE
#include <windows.h>
// After windows.h:
#include <winver.h>

#include <cstdio>
#include <string>

#include "internal/base/utf.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: version_probe EXE\n", stderr);
    return 2;
  }
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(argv[1], &ignored);
  if (size == 0) {
    std::fprintf(stderr, "no version resource: error %lu\n", ::GetLastError());
    return 1;
  }
  std::string info(size, '\0');
  if (!::GetFileVersionInfoW(argv[1], 0, size, info.data())) {
    std::fprintf(stderr, "couldn't read the version resource: error %lu\n", ::GetLastError());
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len)) {
    std::fputs("no fixed file information\n", stderr);
    return 1;
  }
  std::printf("flags=0x%lx\nmask=0x%lx\n", fixed->dwFileFlags, fixed->dwFileFlagsMask);
  for (const wchar_t* name : {L"ProductVersion", L"FileVersion", L"OriginalFilename",
                              L"PrivateBuild", L"SpecialBuild"}) {
    wchar_t* value = nullptr;
    UINT n = 0;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    std::string text = "<none>";
    if (::VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &n)) {
      text = vintrel::base::narrow(std::wstring(value, n > 0 ? n - 1 : 0));
    }
    std::printf("%s=%s\n", vintrel::base::narrow(name).c_str(), text.c_str());
  }
  return 0;
}
