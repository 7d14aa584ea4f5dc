/*
 * Upper-cases text through Windows' invariant locale, so the result does not vary with the user's
 * language settings.
 */
#include <windows.h>

#include "internal/base/utf.h"
#include "internal/config/sid.h"

namespace vintrel::config {

std::u16string upperCase(std::string_view s) {
  std::wstring in = base::widen(s);
  // LCMapStringEx treats a source length of 0 as an error, so empty text is answered here.
  if (in.empty()) return {};
  std::wstring out(in.size(), L'\0');
  // Upper-casing one character to one never changes the length.
  int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in.data(),
                          static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()),
                          nullptr, nullptr, 0);
  // If the mapping fails, the text is returned in its original case.
  if (n <= 0) out = in;
  out.resize(n > 0 ? static_cast<std::size_t>(n) : out.size());
  return std::u16string(out.begin(), out.end());
}

}  // namespace vintrel::config
