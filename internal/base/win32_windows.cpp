/*
 * Turns Win32 error codes into the program's errors and loads system DLLs. The win32Error and
 * lastError overloads all end in systemMessage for the wording, and the numeric code travels along
 * as a Win32Code detail.
 */
#include "internal/base/utf.h"
#include "internal/base/win32.h"

namespace vintrel::base {

std::string systemMessage(DWORD code, HMODULE module) {
  // Inserts are left unexpanded because no arguments are passed to fill placeholders such as %1.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  wchar_t* buf = nullptr;
  // With the allocate flag, Windows stores a pointer to its own buffer through this argument,
  // hence the cast; LocalFree releases it below.
  DWORD n = ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  // Windows ends its texts with ".\r\n"; error texts here end without either.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // "Access" becomes "access", while a word like "DNS" keeps its capitals.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error win32Error(DWORD code) {
  std::string text = systemMessage(code);
  if (text.empty()) text = "windows error " + std::to_string(code);
  return Error::withDetail(std::move(text), Win32Code{code});
}

Error win32Error(std::string_view context, DWORD code) { return wrap(context, win32Error(code)); }

Error lastError() { return win32Error(::GetLastError()); }

Error lastError(std::string_view context) { return win32Error(context, ::GetLastError()); }

Result<UniqueModule> loadSystemLibrary(const wchar_t* name) {
  HMODULE m = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return fail(lastError("couldn't load " + narrow(name)));
  // The caller now owns the module, and functions bound from it must not be called after it is
  // released.
  return UniqueModule(m);
}

}  // namespace vintrel::base
