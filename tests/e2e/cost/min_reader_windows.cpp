// The reference for what one report costs: the cheapest program that does the agent's
// job on the wire, synchronous WinHTTP on one thread. Given the ports of a local Ollama
// and ComfyUI it first makes the six requests the agent's readers make, in the same
// order, reading each answer whole; then it posts the same body to the same dashboard;
// then it sleeps for the interval (each round timed from the end of the one before),
// until it is killed. Connections are kept alive by WinHTTP's own rules.
//
//   min_reader PORT TOKEN BODYFILE INTERVAL_MS [OLLAMA_PORT COMFY_PORT]
#include <windows.h>
#include <winhttp.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// One exchange on `connect`; the answer's body is read whole and thrown away.
void exchange(HINTERNET connect, const wchar_t* method, const wchar_t* path,
              const std::wstring& headers, const std::string& body) {
  HINTERNET req = ::WinHttpOpenRequest(connect, method, path, nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
  if (req == nullptr) return;
  const DWORD size = static_cast<DWORD>(body.size());
  if (::WinHttpSendRequest(req, headers.c_str(), static_cast<DWORD>(headers.size()),
                           size > 0 ? const_cast<char*>(body.data()) : WINHTTP_NO_REQUEST_DATA,
                           size, size, 0) &&
      ::WinHttpReceiveResponse(req, nullptr)) {
    char buf[16384];
    DWORD got = 0;
    while (::WinHttpReadData(req, buf, sizeof buf, &got) && got > 0) {
    }
  }
  ::WinHttpCloseHandle(req);
}

INTERNET_PORT portOf(const wchar_t* text) {
  return static_cast<INTERNET_PORT>(std::wcstoul(text, nullptr, 10));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5 && argc != 7) return 2;
  const DWORD pause = std::wcstoul(argv[4], nullptr, 10);
  std::string body;
  if (FILE* f = _wfopen(argv[3], L"rb")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) body.append(buf, n);
    std::fclose(f);
  }
  const std::wstring post = std::wstring(L"Content-Type: application/json\r\n") +
                            L"Accept: application/json\r\nAuthorization: Bearer " + argv[2] +
                            L"\r\n";
  const std::wstring get = L"Accept: application/json\r\n";
  HINTERNET session = ::WinHttpOpen(L"min-reader", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return 1;
  HINTERNET dashboard = ::WinHttpConnect(session, L"127.0.0.1", portOf(argv[1]), 0);
  HINTERNET ollama = nullptr, comfy = nullptr;
  if (argc == 7) {
    ollama = ::WinHttpConnect(session, L"127.0.0.1", portOf(argv[5]), 0);
    comfy = ::WinHttpConnect(session, L"127.0.0.1", portOf(argv[6]), 0);
    if (ollama == nullptr || comfy == nullptr) return 1;
  }
  if (dashboard == nullptr) return 1;
  const std::string none;
  for (;;) {
    if (ollama != nullptr) {
      for (const wchar_t* path : {L"/api/version", L"/api/ps", L"/api/tags"})
        exchange(ollama, L"GET", path, get, none);
      for (const wchar_t* path : {L"/system_stats", L"/queue", L"/history?max_items=8"})
        exchange(comfy, L"GET", path, get, none);
    }
    exchange(dashboard, L"POST", L"/api/agents/report", post, body);
    ::Sleep(pause);
  }
}
