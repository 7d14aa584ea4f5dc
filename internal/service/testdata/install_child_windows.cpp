// A stand-in for an agent's `install` in the update runner's tests: it writes how it was
// started to <its own path>.log and ends with the status its file name asks for
// ("...-exit3.exe" ends with 3, any other name with 0).
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  FILE* log = _wfopen((path + L".log").c_str(), L"wb");
  if (log == nullptr) return 99;
  std::fprintf(log, "argc=%d\n", argc);
  for (int i = 1; i < argc; ++i) {
    char utf8[1024];
    int len = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8, sizeof utf8, nullptr, nullptr);
    std::fprintf(log, "arg=%s\n", len > 0 ? utf8 : "?");
  }
  // Standard input must be there and empty.
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char c;
  DWORD got = 1;
  BOOL read = in != nullptr && in != INVALID_HANDLE_VALUE && ReadFile(in, &c, 1, &got, nullptr);
  std::fprintf(log, "stdin=%s\n", !read ? "none" : got == 0 ? "empty" : "data");
  std::fclose(log);
  std::size_t at = path.rfind(L"-exit");
  return at == std::wstring::npos ? 0 : _wtoi(path.c_str() + at + 5);
}
