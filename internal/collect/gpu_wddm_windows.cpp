/*
 * Looks up the D3DKMT and PDH functions by name at run time and gathers them in the wddmSystem
 * that the WDDM reader runs on. The loaded modules travel with the pointers in a shared vector,
 * since a pointer is good only while its DLL stays loaded.
 */
#include <windows.h>

#include <memory>
#include <vector>

#include "internal/base/win32.h"
#include "internal/collect/gpu_windows.h"

namespace vintrel::collect {

namespace {

// On failure the slot keeps its old value, so callers may ignore the result.
template <class Fn>
bool bindTo(HMODULE m, const char* name, Fn& slot) {
  auto fn = base::bind<Fn>(m, name);
  if (!fn) return false;
  slot = *fn;
  return true;
}

}  // namespace

wddmSystem systemWDDM() {
  wddmSystem sys;
  auto libraries = std::make_shared<std::vector<base::UniqueModule>>();
  if (auto gdi = base::loadSystemLibrary(L"gdi32.dll"); !gdi) {
    sys.kmt.enumAdapters2Missing = gdi.error();
  } else {
    auto e = base::bind<decltype(sys.kmt.enumAdapters2)>(gdi->get(), "D3DKMTEnumAdapters2");
    if (e) {
      sys.kmt.enumAdapters2 = *e;
    } else {
      sys.kmt.enumAdapters2Missing = e.error();
    }
    bindTo(gdi->get(), "D3DKMTQueryAdapterInfo", sys.kmt.queryAdapterInfo);
    bindTo(gdi->get(), "D3DKMTCloseAdapter", sys.kmt.closeAdapter);
    libraries->push_back(std::move(*gdi));
  }
  if (auto pdh = base::loadSystemLibrary(L"pdh.dll")) {
    pdhCalls calls;
    HMODULE m = pdh->get();
    // All five or none: if one is missing, sys.pdh stays unset and the reader has no counters.
    if (bindTo(m, "PdhOpenQueryW", calls.openQuery) &&
        bindTo(m, "PdhAddEnglishCounterW", calls.addEnglishCounter) &&
        bindTo(m, "PdhCollectQueryData", calls.collectQueryData) &&
        bindTo(m, "PdhGetFormattedCounterArrayW", calls.getFormattedCounterArray) &&
        bindTo(m, "PdhCloseQuery", calls.closeQuery)) {
      sys.pdh = calls;
      libraries->push_back(std::move(*pdh));
    }
  }
  sys.libraries = std::move(libraries);
  return sys;
}

base::Result<std::unique_ptr<GPUs>> openWDDM() { return openWDDM(systemWDDM()); }

}  // namespace vintrel::collect
