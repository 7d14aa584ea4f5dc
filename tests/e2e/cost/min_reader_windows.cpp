// The reference for what one report costs: the cheapest program that does the agent's
// job on the wire, posting the same body with WinHTTP to the same dashboard at the same
// pace (each post timed from the end of the one before), until it is killed.
//
//   min_poster PORT TOKEN BODYFILE INTERVAL_MS
#include <windows.h>
#include <winhttp.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  const INTERNET_PORT port = static_cast<INTERNET_PORT>(std::wcstoul(argv[1], nullptr, 10));
  const DWORD pause = std::wcstoul(argv[4], nullptr, 10);
  std::string body;
  if (FILE* f = _wfopen(argv[3], L"rb")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) body.append(buf, n);
    std::fclose(f);
  }
  const std::wstring headers = std::wstring(L"Content-Type: application/json\r\n") +
                               L"Accept: application/json\r\nAuthorization: Bearer " + argv[2] +
                               L"\r\n";
  HINTERNET session = ::WinHttpOpen(L"min-poster", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  HINTERNET connect = session ? ::WinHttpConnect(session, L"127.0.0.1", port, 0) : nullptr;
  if (connect == nullptr) return 1;
  for (;;) {
    HINTERNET req = ::WinHttpOpenRequest(connect, L"POST", L"/api/agents/report", nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    if (req != nullptr) {
      const DWORD size = static_cast<DWORD>(body.size());
      if (::WinHttpSendRequest(req, headers.c_str(), static_cast<DWORD>(headers.size()),
                               body.data(), size, size, 0) &&
          ::WinHttpReceiveResponse(req, nullptr)) {
        char buf[4096];
        DWORD got = 0;
        while (::WinHttpReadData(req, buf, sizeof buf, &got) && got > 0) {
        }
      }
      ::WinHttpCloseHandle(req);
    }
    ::Sleep(pause);
  }
}
