/*
 * Sends text to a standard handle: converted to UTF-16 for a console, as unchanged bytes for
 * anything else. Both paths loop over partial writes and stop silently at the first failure.
 */
#include <windows.h>

#include <string>

#include "internal/base/stdstreams.h"
#include "internal/base/utf.h"

namespace vintrel::base {
namespace {

void writeTo(DWORD which, std::string_view text) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  // Succeeds only for a console, so pipes and files go on to WriteFile.
  if (::GetConsoleMode(h, &mode)) {
    std::wstring w = widen(text);
    std::wstring_view rest = w;
    while (!rest.empty()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(rest.size() > 16384 ? 16384 : rest.size());
      // Never end a piece between the two halves of a character above U+FFFF.
      if (chunk < rest.size() && rest[chunk - 1] >= 0xD800 && rest[chunk - 1] <= 0xDBFF) --chunk;
      // Success with nothing written also ends it, or the loop would never advance.
      if (!::WriteConsoleW(h, rest.data(), chunk, &n, nullptr) || n == 0) return;
      rest.remove_prefix(n);
    }
    return;
  }
  while (!text.empty()) {
    DWORD n = 0;
    // The length parameter is a DWORD; without the cap, a larger size would be truncated by the
    // cast.
    DWORD chunk = static_cast<DWORD>(text.size() > (1u << 30) ? (1u << 30) : text.size());
    if (!::WriteFile(h, text.data(), chunk, &n, nullptr) || n == 0) return;
    text.remove_prefix(n);
  }
}

}  // namespace

void writeOut(std::string_view text) { writeTo(STD_OUTPUT_HANDLE, text); }
void writeErr(std::string_view text) { writeTo(STD_ERROR_HANDLE, text); }

}  // namespace vintrel::base
