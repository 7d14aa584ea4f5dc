// The payload is the RCDATA resource TRAY of the executable itself; kernel32 alone
// finds it, and a loaded resource stays mapped for the life of the module.
#include <windows.h>

#include "internal/embedded/embedded.h"

namespace vintrel::embedded {

std::span<const std::byte> carried() {
  HMODULE self = ::GetModuleHandleW(nullptr);
  HRSRC info = ::FindResourceW(self, L"TRAY", MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (info == nullptr) return {};
  DWORD size = ::SizeofResource(self, info);
  HGLOBAL loaded = ::LoadResource(self, info);
  if (loaded == nullptr || size == 0) return {};
  const void* bytes = ::LockResource(loaded);
  if (bytes == nullptr) return {};
  return {static_cast<const std::byte*>(bytes), size};
}

}  // namespace vintrel::embedded
