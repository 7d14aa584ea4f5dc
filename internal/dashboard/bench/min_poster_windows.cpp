// WinHTTP called the plain way: one synchronous session and connection, a request
// handle per post, the body read until WinHTTP says it has ended.
#include <windows.h>
#include <winhttp.h>
// After windows.h.
#include <psapi.h>
#include <tlhelp32.h>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/dashboard/bench/min_poster.h"

namespace vintrel::dashboard::bench {
namespace {

// Call open once, and post only if it succeeded. The session and connection handles last as long
// as the object, which lets WinHTTP reuse the network connection although every post has its own
// request handle.
class WinHTTPPoster final : public MinimalPoster {
 public:
  // Members are initialised in the order they are declared, so path_ and body_ take their parts of
  // t before target_ takes the rest. Afterwards the body is in body_, not in target_.body.
  explicit WinHTTPPoster(PostTarget t)
      : path_(base::widen(t.path)), body_(std::move(t.body)), target_(std::move(t)) {
    for (const auto& [name, value] : target_.headers) {
      headers_ += base::widen(name) + L": " + base::widen(value) + L"\r\n";
    }
  }
  ~WinHTTPPoster() override {
    // Handles are closed in the reverse order of their creation, the connection before the session
    // it came from.
    if (connect_ != nullptr) ::WinHttpCloseHandle(connect_);
    if (session_ != nullptr) ::WinHttpCloseHandle(session_);
  }

  base::Result<void> open() {
    session_ = ::WinHttpOpen(L"min-poster", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
    if (session_ == nullptr) return base::fail(base::lastError("WinHttpOpen"));
    connect_ = ::WinHttpConnect(session_, base::widen(target_.host).c_str(),
                                static_cast<INTERNET_PORT>(target_.port), 0);
    if (connect_ == nullptr) return base::fail(base::lastError("WinHttpConnect"));
    return {};
  }

  base::Result<std::string> post() override {
    HINTERNET req = ::WinHttpOpenRequest(connect_, L"POST", path_.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    if (req == nullptr) return base::fail(base::lastError("WinHttpOpenRequest"));
    // All the steps that can fail with the request open sit in exchange, so its early returns
    // still reach the single close below.
    auto r = exchange(req);
    ::WinHttpCloseHandle(req);
    return r;
  }

 private:
  base::Result<std::string> exchange(HINTERNET req) {
    // The size is passed twice to WinHttpSendRequest, as the length of this buffer and as the
    // total length, because the whole body goes out in one call.
    DWORD size = static_cast<DWORD>(body_.size());
    if (!::WinHttpSendRequest(req, headers_.c_str(), static_cast<DWORD>(headers_.size()),
                              body_.data(), size, size, 0)) {
      return base::fail(base::lastError("WinHttpSendRequest"));
    }
    if (!::WinHttpReceiveResponse(req, nullptr)) {
      return base::fail(base::lastError("WinHttpReceiveResponse"));
    }
    // len goes in as the size of the buffer; the number flag makes WinHTTP store the status as a
    // DWORD instead of text.
    DWORD status = 0, len = sizeof status;
    if (!::WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &len,
                               WINHTTP_NO_HEADER_INDEX)) {
      return base::fail(base::lastError("WinHttpQueryHeaders"));
    }
    std::string answer;
    char buffer[8192];
    for (;;) {
      DWORD got = 0;
      if (!::WinHttpReadData(req, buffer, sizeof buffer, &got)) {
        return base::fail(base::lastError("WinHttpReadData"));
      }
      // A successful read of zero bytes marks the end of the body.
      if (got == 0) break;
      answer.append(buffer, got);
    }
    // Tested only after the body has been read to its end, so an answer with another status does
    // not leave unread data on the connection.
    if (status != 200) return base::fail("status " + std::to_string(status));
    return answer;
  }

  std::wstring path_, headers_;
  std::string body_;
  PostTarget target_;
  HINTERNET session_ = nullptr;
  HINTERNET connect_ = nullptr;
};

// FILETIME counts steps of 100 ns, split into two 32-bit halves. Kernel time 3 and user time 2
// give 500 ns.
std::int64_t nanos(FILETIME kernel, FILETIME user) {
  auto v = [](FILETIME f) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) |
                                     f.dwLowDateTime);
  };
  return (v(kernel) + v(user)) * 100;
}

}  // namespace

base::Result<std::unique_ptr<MinimalPoster>> openMinimalPoster(PostTarget target) {
  auto p = std::make_unique<WinHTTPPoster>(std::move(target));
  if (auto r = p->open(); !r) return base::fail(r.error());
  return p;
}

std::int64_t processCPU() {
  // Creation and exit times are not used, but the call requires room for all four values.
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return nanos(kernel, user);
}

std::int64_t threadCPU() {
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  return nanos(kernel, user);
}

int threadCount() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  // A thread snapshot covers the whole system whatever process id is passed, so the entries are
  // filtered by their owner.
  DWORD self = ::GetCurrentProcessId();
  int n = 0;
  THREADENTRY32 e{};
  // Thread32First fails unless the structure's size has been filled in.
  e.dwSize = sizeof e;
  for (BOOL more = ::Thread32First(snap, &e); more; more = ::Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == self) ++n;
  }
  ::CloseHandle(snap);
  return n;
}

std::size_t residentBytes() {
  PROCESS_MEMORY_COUNTERS c{};
  // The structure states its own size, as the API expects.
  c.cb = sizeof c;
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &c, sizeof c)) return 0;
  return c.WorkingSetSize;
}

// For the path C:\b.exe and the argument x the result is ""C:\b.exe" x", from which cmd runs
// "C:\b.exe" x. The inner quotes keep a path with spaces in one piece.
std::string selfCommand(const std::string& argument) {
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // n does not count the terminating null; a failed call gives 0 and so an empty path.
  path.resize(n);
  // popen hands the line to cmd /c, which drops the outer pair of quotes.
  return "\"\"" + base::narrow(path) + "\" " + argument + "\"";
}

}  // namespace vintrel::dashboard::bench
