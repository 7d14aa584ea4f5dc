#include "internal/base/win32.h"

#include "internal/base/utf.h"

namespace vintrel::base {

Error win32Error(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) {
    text = narrow(std::wstring_view(buf, n));
    ::LocalFree(buf);
    // Windows ends its texts with ".\r\n"; error texts here end without either.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
    if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z') {
      text.front() = static_cast<char>(text.front() - 'A' + 'a');
    }
  }
  if (text.empty()) text = "windows error " + std::to_string(code);
  return Error::withDetail(std::move(text), Win32Code{code});
}

Error win32Error(std::string_view context, DWORD code) { return wrap(context, win32Error(code)); }

Error lastError() { return win32Error(::GetLastError()); }

Error lastError(std::string_view context) { return win32Error(context, ::GetLastError()); }

Result<UniqueModule> loadSystemLibrary(const wchar_t* name) {
  HMODULE m = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) return fail(lastError("couldn't load " + narrow(name)));
  return UniqueModule(m);
}

}  // namespace vintrel::base
