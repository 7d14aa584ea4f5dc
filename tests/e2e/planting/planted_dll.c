// A DLL that announces itself: loaded into a process, it appends its name and its own
// path to the file named by PLANTED_LOG, then does nothing. Built under each name a
// program might look for beside itself, on the search path or in the current folder.
#include <windows.h>

static void announce(HINSTANCE self) {
  wchar_t log[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"PLANTED_LOG", log, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  wchar_t path[MAX_PATH];
  DWORD len = GetModuleFileNameW(self, path, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return;
  char line[3 * MAX_PATH + 64];
  int at = WideCharToMultiByte(CP_UTF8, 0, PLANTED_NAME L" ", -1, line, sizeof line, NULL, NULL);
  if (at <= 0) return;
  at--;  // over the terminator
  int more = WideCharToMultiByte(CP_UTF8, 0, path, (int)len, line + at, (int)sizeof line - at - 3,
                                 NULL, NULL);
  if (more <= 0) return;
  at += more;
  line[at++] = '\r';
  line[at++] = '\n';
  HANDLE f = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written;
  WriteFile(f, line, (DWORD)at, &written, NULL);
  CloseHandle(f);
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) announce(self);
  return TRUE;
}
