// Prints a service's configuration as the service control manager gives it back, one
// "key=value" line each, for the end-to-end tests to compare with what the installer
// set. A setting that can't be read prints "key!CODE" with the Windows error instead.
//
//   service_config NAME
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Null and empty both come back as an empty string, so a setting that is unset prints as "key="
// with nothing after it.
std::string utf8(const wchar_t* s) {
  if (s == nullptr) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  // The count includes the terminator: 1 is an empty string and 0 a failed conversion, and both
  // end here.
  if (n <= 1) return {};
  // For "abc" n is 4 and the string gets 3 characters; the second call's terminator lands on the
  // string's own closing null.
  std::string out(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// QueryServiceConfig2W at `level` into a buffer, or the error code.
DWORD config2(SC_HANDLE s, DWORD level, std::vector<BYTE>& buf) {
  DWORD needed = 0;
  // Zeroed and back to full size for each query, so nothing of the previous answer shows through.
  // Strings in the structure point into this buffer, so a caller has to copy them out before the
  // next query.
  buf.assign(8192, 0);
  if (::QueryServiceConfig2W(s, level, buf.data(), static_cast<DWORD>(buf.size()), &needed)) {
    return 0;
  }
  // Callers take 0 as success and print anything else after the "!".
  return ::GetLastError();
}

void line(const char* key, const std::string& value) { std::printf("%s=%s\n", key, value.c_str()); }
void failed(const char* key, DWORD code) { std::printf("%s!%lu\n", key, code); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (m == nullptr) return 1;
  // SERVICE_QUERY_CONFIG covers the configuration queries, READ_CONTROL the reading of the access
  // list further down.
  SC_HANDLE s = ::OpenServiceW(m, argv[1], SERVICE_QUERY_CONFIG | READ_CONTROL);
  if (s == nullptr) {
    // Any failure to open prints "absent"; the code tells a service that isn't there (1060) from
    // one that refused access (5).
    std::printf("absent!%lu\n", ::GetLastError());
    ::CloseServiceHandle(m);
    return 1;
  }
  std::vector<BYTE> buf(8192);
  DWORD needed = 0;
  if (::QueryServiceConfigW(s, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                            static_cast<DWORD>(buf.size()), &needed)) {
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    line("command", utf8(c->lpBinaryPathName));
    line("type", std::to_string(c->dwServiceType));
    line("start", std::to_string(c->dwStartType));
    line("error", std::to_string(c->dwErrorControl));
    line("account", utf8(c->lpServiceStartName));
    line("display", utf8(c->lpDisplayName));
  } else {
    failed("config", ::GetLastError());
  }
  if (DWORD e = config2(s, SERVICE_CONFIG_DESCRIPTION, buf); e == 0) {
    line("description", utf8(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data())->lpDescription));
  } else {
    failed("description", e);
  }
  if (DWORD e = config2(s, SERVICE_CONFIG_FAILURE_ACTIONS, buf); e == 0) {
    auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
    // A reset period of 86400 seconds with two restarts after 5000 ms gives "reset 86400, 1/5000,
    // 1/5000 reboot [] command []".
    std::string v = "reset " + std::to_string(f->dwResetPeriod);
    for (DWORD i = 0; i < f->cActions; ++i) {
      v += ", " + std::to_string(f->lpsaActions[i].Type) + "/" +
           std::to_string(f->lpsaActions[i].Delay);
    }
    v += " reboot [" + utf8(f->lpRebootMsg) + "] command [" + utf8(f->lpCommand) + "]";
    line("recovery", v);
  } else {
    failed("recovery", e);
  }
  if (DWORD e = config2(s, SERVICE_CONFIG_SERVICE_SID_INFO, buf); e == 0) {
    line("sid", std::to_string(reinterpret_cast<SERVICE_SID_INFO*>(buf.data())->dwServiceSidType));
  } else {
    failed("sid", e);
  }
  if (DWORD e = config2(s, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, buf); e == 0) {
    line("delayed",
         std::to_string(
             reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(buf.data())->fDelayedAutostart));
  } else {
    failed("delayed", e);
  }
  // This query doesn't go through config2, so the buffer is cleared here.
  buf.assign(8192, 0);
  if (::QueryServiceObjectSecurity(s, DACL_SECURITY_INFORMATION, buf.data(),
                                   static_cast<DWORD>(buf.size()), &needed)) {
    // The conversion allocates the text, which LocalFree has to release.
    wchar_t* text = nullptr;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            buf.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
      line("access", utf8(text));
      ::LocalFree(text);
    } else {
      failed("access", ::GetLastError());
    }
  } else {
    failed("access", ::GetLastError());
  }
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(m);
  // Settings that couldn't be read don't change the exit status; only their "key!CODE" lines show
  // it.
  return 0;
}
