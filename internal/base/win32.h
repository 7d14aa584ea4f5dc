// Win32 helpers shared by every _windows.cpp file: errors in Windows' own words,
// handles that close themselves, and libraries bound late from the system folder.
// Include only from Windows-only files.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

#include "internal/base/error.h"

namespace vintrel::base {

// The Win32 error code an error carries (found with Error::as<Win32Code>()).
struct Win32Code {
  DWORD code;
};

// Windows' own text for `code`, from the system or from `module`'s message table, in the
// form of the agent's error texts (no final period or line end, lower-case first letter
// unless the word is an acronym); empty when Windows has none.
std::string systemMessage(DWORD code, HMODULE module = nullptr);

// An error with Windows' own text for `code` (FormatMessageW), carrying the code.
Error win32Error(DWORD code);
// The same with `context` in front: "context: <Windows' text>".
Error win32Error(std::string_view context, DWORD code);
// win32Error(GetLastError()); call right after the failing call.
Error lastError();
Error lastError(std::string_view context);

// A move-only owner of a handle. Traits names the handle type, its empty value and
// its closer:
//   struct ModuleTraits { using type = HMODULE; static type invalid() { return nullptr; }
//                         static void close(type m) { FreeLibrary(m); } };
//   using UniqueModule = Unique<ModuleTraits>;
template <class Traits>
class Unique {
 public:
  using H = typename Traits::type;
  Unique() = default;
  explicit Unique(H h) : h_(h) {}
  Unique(Unique&& o) noexcept : h_(std::exchange(o.h_, Traits::invalid())) {}
  Unique& operator=(Unique&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, Traits::invalid()));
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  ~Unique() { reset(); }

  H get() const { return h_; }
  explicit operator bool() const { return h_ != Traits::invalid(); }
  H release() { return std::exchange(h_, Traits::invalid()); }
  void reset(H h = Traits::invalid()) {
    if (h_ != Traits::invalid()) Traits::close(h_);
    h_ = h;
  }
  // For out-parameters: closes what is held and hands out the slot.
  H* put() {
    reset();
    return &h_;
  }

 private:
  H h_ = Traits::invalid();
};

struct HandleTraits {
  using type = HANDLE;
  static type invalid() { return nullptr; }
  static void close(type h) { ::CloseHandle(h); }
};
struct FileTraits {
  using type = HANDLE;
  static type invalid() { return INVALID_HANDLE_VALUE; }
  static void close(type h) { ::CloseHandle(h); }
};
struct ModuleTraits {
  using type = HMODULE;
  static type invalid() { return nullptr; }
  static void close(type m) { ::FreeLibrary(m); }
};
struct LocalTraits {
  using type = HLOCAL;
  static type invalid() { return nullptr; }
  static void close(type p) { ::LocalFree(p); }
};
struct KeyTraits {
  using type = HKEY;
  static type invalid() { return nullptr; }
  static void close(type k) { ::RegCloseKey(k); }
};
using UniqueHandle = Unique<HandleTraits>;
using UniqueFile = Unique<FileTraits>;
using UniqueModule = Unique<ModuleTraits>;
using UniqueLocal = Unique<LocalTraits>;
using UniqueKey = Unique<KeyTraits>;

// Loads a DLL from the system folder only, so nothing planted beside the program
// is picked up.
Result<UniqueModule> loadSystemLibrary(const wchar_t* name);

// Binds a function of a loaded library by name, typed by the caller:
//   auto open = bind<decltype(&WinHttpOpen)>(module, "WinHttpOpen");
template <class Fn>
Result<Fn> bind(HMODULE module, const char* name) {
  FARPROC p = ::GetProcAddress(module, name);
  if (p == nullptr) {
    DWORD code = ::GetLastError();
    return fail(win32Error(std::string("couldn't find ") + name, code));
  }
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

// The id of the process that started `process` (a handle with
// PROCESS_QUERY_LIMITED_INFORMATION); 0 when the system names none.
[[nodiscard]] Result<DWORD> parentProcessID(HANDLE process);

}  // namespace vintrel::base
