// A stand-in for the tray program in test builds without one. It writes "payload-ran.txt"
// beside its own executable with the lines "exe=" (its own path), "cwd=" (the folder it
// was started in), "cmdline=" (its command line as Windows gave it) and "user=" (the
// account it runs as), then stays for a few seconds, as the tray program would stay, so
// that a test can find it running; it may be killed at any time.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const wchar_t* s) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain() {
  wchar_t exe[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, exe, 32768);
  if (n == 0 || n >= 32768) return 2;
  wchar_t cwd[32768];
  if (::GetCurrentDirectoryW(32768, cwd) == 0) cwd[0] = 0;
  wchar_t user[256];
  DWORD userLength = 256;
  if (!::GetUserNameW(user, &userLength)) user[0] = 0;

  std::string text = "exe=" + utf8(exe) + "\r\ncwd=" + utf8(cwd) +
                     "\r\ncmdline=" + utf8(::GetCommandLineW()) + "\r\nuser=" + utf8(user) + "\r\n";
  std::wstring marker(exe, n);
  marker.resize(marker.find_last_of(L'\\') + 1);
  marker += L"payload-ran.txt";
  // Written under another name and renamed, so that a reader never sees half of it.
  std::wstring partial = marker + L".part";
  HANDLE f = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  BOOL ok = ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(f);
  if (!ok || !::MoveFileExW(partial.c_str(), marker.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
  ::Sleep(3000);
  return 0;
}
