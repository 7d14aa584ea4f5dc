// The WinHTTP backend: the system's TLS, certificate store and connection reuse.
// winhttp.dll is not a KnownDLL, so it is loaded from the system folder and bound by
// name rather than imported. Requests run in WinHTTP's asynchronous mode: the caller's
// thread starts each step and waits for WinHTTP's callback, its timers and the stop
// signal at once; giving up closes the request handle, which makes WinHTTP abandon
// whatever it was doing. The state the callback writes to lives on the heap until
// WinHTTP says the handle is gone, so an abandoned step can still finish safely.
//
// Every wait and wake-up between the two threads is paid for on each exchange, and
// under Wine dearly: the caller waits on Win32's slim lock and condition variable (the
// C++ library's condition variable of MinGW is made of semaphores, which are objects
// of Wine's server, made, signalled and closed again for every exchange), and the
// callback wakes it only for what it waits on. The synchronous mode would spare the
// hand-offs to WinHTTP's threads, but under Wine nothing ends a synchronous call from
// another thread: after WinHttpCloseHandle or CancelSynchronousIo a connection that
// never completes still holds the call until WinHTTP's own limit, and a request whose
// answer never comes holds WinHttpSendRequest (which there waits for the answer's
// head) for as long as the server keeps the connection.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/net/http_transport.h"

namespace vintrel::net::detail {
// The client is built on base's errors, stop signal and text helpers throughout.
using namespace base;
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr DWORD kReadChunk = 64 * 1024;
// Exchanges given up on that a server may have while new ones still start.
constexpr int kAbandonedLetBe = 1;
// WinHTTP's option for the wait for an answer's head, which WinHttpSetTimeouts doesn't set
// (not in every MinGW-w64 winhttp.h).
constexpr DWORD kOptionReceiveResponseTimeout = 7;
// WinHTTP's limit on the size of an answer's head (honoured by Windows, not by Wine).
constexpr DWORD kOptionMaxResponseHeaderSize = 91;
constexpr DWORD kMaxHead = 64 * 1024;

// The functions of winhttp.dll this backend calls.
struct API {
  decltype(&WinHttpOpen) open;
  decltype(&WinHttpConnect) connect;
  decltype(&WinHttpOpenRequest) openRequest;
  decltype(&WinHttpSetOption) setOption;
  decltype(&WinHttpSetTimeouts) setTimeouts;
  decltype(&WinHttpSetStatusCallback) setStatusCallback;
  decltype(&WinHttpSendRequest) sendRequest;
  decltype(&WinHttpReceiveResponse) receiveResponse;
  decltype(&WinHttpQueryHeaders) queryHeaders;
  decltype(&WinHttpQueryDataAvailable) queryDataAvailable;
  decltype(&WinHttpReadData) readData;
  decltype(&WinHttpCloseHandle) closeHandle;
  HMODULE module;
};

// Loaded once and never unloaded: WinHTTP's own threads may still call back into an
// abandoned request long after the caller went on.
Result<const API*> api() {
  static const Result<const API*> loaded = []() -> Result<const API*> {
    auto m = loadSystemLibrary(L"winhttp.dll");
    if (!m) return fail(m.error());
    static API a{};
    std::optional<Error> missing;
    auto b = [&](auto& fn, const char* name) {
      auto f = bind<std::remove_reference_t<decltype(fn)>>(m->get(), name);
      if (!f) {
        if (!missing) missing = f.error();
        return;
      }
      fn = *f;
    };
    b(a.open, "WinHttpOpen");
    b(a.connect, "WinHttpConnect");
    b(a.openRequest, "WinHttpOpenRequest");
    b(a.setOption, "WinHttpSetOption");
    b(a.setTimeouts, "WinHttpSetTimeouts");
    b(a.setStatusCallback, "WinHttpSetStatusCallback");
    b(a.sendRequest, "WinHttpSendRequest");
    b(a.receiveResponse, "WinHttpReceiveResponse");
    b(a.queryHeaders, "WinHttpQueryHeaders");
    b(a.queryDataAvailable, "WinHttpQueryDataAvailable");
    b(a.readData, "WinHttpReadData");
    b(a.closeHandle, "WinHttpCloseHandle");
    if (missing) return fail(*missing);
    a.module = m->release();
    return &a;
  }();
  return loaded;
}

// A WinHTTP handle that closes itself.
class Handle {
 public:
  Handle() = default;
  Handle(const API* a, HINTERNET h) : api_(a), h_(h) {}
  Handle(Handle&& o) noexcept : api_(o.api_), h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      api_ = o.api_;
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) api_->closeHandle(std::exchange(h_, nullptr));
  }

 private:
  const API* api_ = nullptr;
  HINTERNET h_ = nullptr;
};

// Win32's slim reader/writer lock, held exclusively, for std::unique_lock.
class SlimLock {
 public:
  void lock() { ::AcquireSRWLockExclusive(&lock_); }
  void unlock() { ::ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class SlimCondition {
 public:
  void notifyAll() { ::WakeAllConditionVariable(&cv_); }
  // Waits until woken or until `until` (absent: for as long as it takes); it may also
  // return early, so the caller looks again.
  void wait(std::unique_lock<SlimLock>& held, std::optional<Clock::time_point> until) {
    DWORD ms = INFINITE;
    if (until) {
      auto left = std::chrono::ceil<milliseconds>(*until - Clock::now()).count();
      ms = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
    }
    ::SleepConditionVariableSRW(&cv_, held.mutex()->native(), ms, 0);
  }

 private:
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

// The exchanges with one server (scheme, host and port) that were given up on while
// WinHTTP still worked on them.
struct Host {
  SlimLock mu;
  SlimCondition cv;
  int abandoned = 0;
};

// What WinHTTP's callback reports about one request. Shared by the caller and the
// callback; it keeps itself alive (`self`) until the request handle is closing.
struct Context {
  SlimLock mu;
  SlimCondition cv;
  // Set by the callback.
  bool sending = false;  // the connection is ready and the request is going out
  Clock::time_point sentAt;
  bool sendDone = false;
  bool headersDone = false;
  // A read of the connection came back empty: the server closed it (or reset it),
  // after the head or before any of it.
  bool peerClosed = false;
  bool closedUnanswered = false;
  bool dataDone = false;
  DWORD available = 0;
  bool readDone = false;
  DWORD readBytes = 0;
  std::optional<DWORD> error;
  DWORD secureFlags = 0;
  // Set by the caller's stop signal.
  bool stopped = false;
  // Buffers WinHTTP reads from or writes to while a step runs.
  std::string body;
  std::wstring headers;
  std::vector<char> buffer;
  std::shared_ptr<Context> self;
  // Set once the caller gave up on a step that was still running: the host whose count
  // of such exchanges the handle's closing takes this one off again.
  std::shared_ptr<Host> abandonedAt;
  bool closing = false;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;
  auto* c = reinterpret_cast<Context*>(context);
  // Keeps the context alive past the lock for the wake-up; on closing, the last hold.
  std::shared_ptr<Context> hold;
  std::shared_ptr<Host> host;  // set when an abandoned exchange is gone at last
  bool wake = true;            // the caller may be waiting for this
  {
    std::lock_guard lock(c->mu);
    hold = status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING ? std::move(c->self) : c->self;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        c->closing = true;
        host = std::move(c->abandonedAt);
        wake = false;
        break;
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        if (!c->sending) {
          c->sending = true;
          c->sentAt = Clock::now();
        }
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        c->sendDone = true;
        break;
      case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
        if (info != nullptr && length >= sizeof(DWORD) && *static_cast<DWORD*>(info) == 0) {
          (c->headersDone ? c->peerClosed : c->closedUnanswered) = true;
        }
        wake = false;
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        c->headersDone = true;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        c->dataDone = true;
        c->available = info != nullptr ? *static_cast<DWORD*>(info) : 0;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        c->readDone = true;
        c->readBytes = length;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        c->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        break;
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        // The request's error follows.
        if (info != nullptr && length >= sizeof(DWORD)) c->secureFlags = *static_cast<DWORD*>(info);
        wake = false;
        break;
      default:
        wake = false;
        break;
    }
  }
  // After the lock, so the caller does not wake only to wait for it.
  if (wake) c->cv.notifyAll();
  if (host) {
    {
      std::lock_guard lock(host->mu);
      --host->abandoned;
    }
    host->cv.notifyAll();
  }
}

std::string certificateProblem(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
    return "the server's certificate isn't from a trusted authority";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
    return "the server's certificate is for another name";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
    return "the server's certificate has expired or isn't valid yet";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) {
    return "the server's certificate was revoked";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) {
    return "couldn't check whether the server's certificate was revoked";
  }
  if (flags &
      (WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT | WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE)) {
    return "the server's certificate isn't valid";
  }
  return "the secure connection failed";
}

enum class Phase { Connect, Header, Body };

// WinHTTP's codes in the words the rest of the agent uses; each carries the code.
Error winhttpError(const API& a, DWORD code, Phase phase, DWORD secureFlags, const Exchange& x) {
  std::string text;
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      // WinHTTP does not tell a refusal from other failures to connect.
      text = kRefused;
      break;
    case ERROR_WINHTTP_TIMEOUT:
      // Only WinHTTP's own limits, set as a backstop behind ours.
      switch (phase) {
        case Phase::Connect:
          return timeoutError(Timeout::Kind::Connect, x.connect.value_or(Duration::zero()));
        case Phase::Header:
          return timeoutError(Timeout::Kind::Header, x.responseHeader.value_or(Duration::zero()));
        case Phase::Body:
          text = "timed out reading the answer";
      }
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      text = "no such host";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      text = phase == Phase::Body ? kClosedEarly : kNoAnswer;
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      text = phase == Phase::Body ? kClosedEarly : "the server's answer isn't HTTP";
      break;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return Error::withDetail(secureConnectError(x.target).text(), Win32Code{code});
    case WSAECONNRESET:
      text = phase == Phase::Body ? kClosedEarly : kReset;
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
      if (secureFlags == 0) {
        return Error::withDetail(secureConnectError(x.target).text(), Win32Code{code});
      }
      text = certificateProblem(secureFlags);
      break;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      text = certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID);
      break;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      text = certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID);
      break;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      text = certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
      break;
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      text = certificateProblem(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED);
      break;
    default: {
      text = systemMessage(code, a.module);
      if (text.empty()) text = "WinHTTP error " + std::to_string(code);
    }
  }
  return Error::withDetail(std::move(text), Win32Code{code});
}

// The bytes of the answer's head. WinHTTP hands each byte over as one wide character
// (ISO-8859-1), so each character's value is the byte; one beyond U+00FF cannot come
// from a single byte and is kept as UTF-8.
std::string headBytes(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size();) {
    if (w[i] <= 0xFF) {
      out += static_cast<char>(w[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < w.size() && w[j] > 0xFF) ++j;
    out += narrow(w.substr(i, j - i));
    i = j;
  }
  return out;
}

// "Name: value" lines of a raw head; the status line is skipped.
Headers parseHeaders(std::wstring_view raw) {
  Headers out;
  std::string all = headBytes(raw);
  std::string_view rest = all;
  bool first = true;
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    if (first) {
      first = false;
      continue;
    }
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return std::string(s);
    };
    out.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
  }
  return out;
}

std::optional<std::wstring> queryText(const API& a, HINTERNET req, DWORD what) {
  DWORD size = 0;
  a.queryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                 WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::wstring();
  std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
  if (!a.queryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                      WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  out.resize(size / sizeof(wchar_t));
  return out;
}

// WinHTTP wants "host:port" for a proxy, not an address.
std::wstring proxyName(std::string_view proxy) {
  if (std::size_t sep = proxy.find("://"); sep != std::string_view::npos) {
    proxy.remove_prefix(sep + 3);
  }
  proxy = proxy.substr(0, proxy.find('/'));
  if (std::size_t at = proxy.rfind('@'); at != std::string_view::npos) proxy.remove_prefix(at + 1);
  return widen(proxy);
}

DWORD millis(std::optional<Duration> d) {
  if (!d) return 0;  // WinHTTP: no limit
  auto ms = std::chrono::duration_cast<milliseconds>(*d).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 1, 0x7fffffff));
}

// Asynchronous WinHTTP runs its steps, and the closing of idle connections, on the
// process's default thread pool, whose threads (under Wine) end after 5 s without
// work and are made again for the next exchange: at a pace of a report every 10 or
// 30 s, each report paid for two or three new threads, about 2 ms of CPU each. A timer
// of that pool keeps kWarm of its threads at work for a moment every few seconds, so
// they stay while exchanges go on; a round costs a few wake-ups, far less than one
// thread.
class WarmPool {
 public:
  static constexpr LONG kWarm = 3;  // the Ollama and ComfyUI exchanges, and the closer
  static constexpr DWORD kPeriodMs = 4000;
  // Longer than the longest pause between reports; a process that makes no exchange
  // for this long (the tray program between its release checks) lets the threads go.
  static constexpr std::chrono::seconds kKeepFor{320};

  // Called at each exchange: keeps the threads from now on, for kKeepFor.
  static void keep() {
    static WarmPool* pool = new WarmPool();  // never destroyed: its callbacks may run
    pool->touch();
  }

 private:
  WarmPool()
      : work_(::CreateThreadpoolWork(&onWork, this, nullptr)),
        timer_(::CreateThreadpoolTimer(&onTimer, this, nullptr)) {}

  void touch() {
    if (work_ == nullptr || timer_ == nullptr) return;
    std::lock_guard lock(mu_);
    lastUse_ = Clock::now();
    if (armed_) return;
    ULARGE_INTEGER due;
    due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(kPeriodMs) * 10000);
    FILETIME ft{due.LowPart, due.HighPart};
    ::SetThreadpoolTimer(timer_, &ft, kPeriodMs, 500);
    armed_ = true;
  }

  static void CALLBACK onTimer(PTP_CALLBACK_INSTANCE, PVOID self, PTP_TIMER) {
    auto* p = static_cast<WarmPool*>(self);
    {
      std::lock_guard lock(p->mu_);
      if (Clock::now() - p->lastUse_ > kKeepFor) {
        ::SetThreadpoolTimer(p->timer_, nullptr, 0, 0);
        p->armed_ = false;
        return;
      }
      p->arrived_ = 0;
    }
    for (LONG i = 1; i < kWarm; ++i) ::SubmitThreadpoolWork(p->work_);
    p->meet();
  }
  static void CALLBACK onWork(PTP_CALLBACK_INSTANCE, PVOID self, PTP_WORK) {
    static_cast<WarmPool*>(self)->meet();
  }

  // Holds each callback of a round until all have started, each on a thread of its
  // own, or until a short wait has passed (the pool is busy with real work then).
  void meet() {
    std::unique_lock lock(mu_);
    if (++arrived_ >= kWarm) {
      lock.unlock();
      met_.notifyAll();
      return;
    }
    auto until = Clock::now() + milliseconds(50);
    while (arrived_ < kWarm && Clock::now() < until) met_.wait(lock, until);
  }

  PTP_WORK work_;
  PTP_TIMER timer_;
  SlimLock mu_;
  SlimCondition met_;
  LONG arrived_ = 0;
  bool armed_ = false;
  Clock::time_point lastUse_;
};

class WinHTTPTransport final : public Transport {
 public:
  explicit WinHTTPTransport(const Settings& s) : total_(s.total) {}

  Result<Response> exchange(const StopSignal& stop, const Exchange& x) override {
    auto a = api();
    if (!a) return fail(a.error());
    const API& w = **a;
    WarmPool::keep();
    auto session = this->session(w, x.proxy, x.machineProxy);
    if (!session) return fail(session.error());

    // An IPv6 literal in brackets: WinHTTP writes the Host header from this name, and
    // "::1:8080" is not one.
    const std::string& host = x.target.host;
    std::wstring server = widen(host.find(':') != std::string::npos ? "[" + host + "]" : host);
    Handle connect(
        &w, w.connect(*session, server.c_str(), static_cast<INTERNET_PORT>(x.target.port), 0));
    if (!connect) return fail(lastError("couldn't set up the request"));
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (x.target.scheme == "https") flags |= WINHTTP_FLAG_SECURE;
    Handle request(&w, w.openRequest(connect.get(), widen(x.request.method).c_str(),
                                     widen(x.target.pathQuery).c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return fail(lastError("couldn't set up the request"));

    auto peer = hostOf(x.target);
    if (auto r = awaitAbandoned(*peer, stop, x); !r) return fail(r.error());
    auto c = std::make_shared<Context>();
    if (auto e = configure(w, request.get(), x, c)) return fail(*e);
    auto sub = stop.onDone([c] {
      {
        std::lock_guard lock(c->mu);
        c->stopped = true;
      }
      c->cv.notifyAll();
    });
    auto start = Clock::now();
    bool pending = false;
    auto result = run(w, request.get(), stop, x, *c, start, pending);
    if (pending) {
      std::lock_guard lock(c->mu);
      if (!c->closing) {
        c->abandonedAt = peer;
        std::lock_guard held(peer->mu);
        ++peer->abandoned;
      }
    }
    // Closing abandons any step still running; the callback then drops `self`.
    request.reset();
    sub.reset();
    return result;
  }

 private:
  // One session per proxy: Wine's WinHTTP takes a proxy only for a whole session, and
  // a session is where WinHTTP keeps its idle connections anyway. The machine's own
  // setting (netsh winhttp set proxy, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY), with its
  // bypass list, has a session of its own; WinHTTP reads it when that session opens.
  // The automatic kind is not used: it may search the network for a proxy script.
  Result<HINTERNET> session(const API& w, const std::string& proxy, bool machine) {
    std::lock_guard lock(mu_);
    Handle& s = machine ? machine_ : sessions_[proxy];
    if (!s) {
      std::wstring name = proxyName(proxy);
      DWORD access = machine         ? WINHTTP_ACCESS_TYPE_DEFAULT_PROXY
                     : proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                     : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      s = Handle(&w, w.open(nullptr, access,
                            access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? name.c_str()
                                                                      : WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
      if (!s) return fail(lastError("couldn't start WinHTTP"));
    }
    return s.get();
  }

  // Sets the request up; on success WinHTTP may call back from now on, and the context
  // keeps itself alive until the handle closes.
  std::optional<Error> configure(const API& w, HINTERNET req, const Exchange& x,
                                 const std::shared_ptr<Context>& c) {
    for (const auto& h : x.request.headers) {
      for (char ch : h.name + h.value) {
        if (ch == '\r' || ch == '\n') return Error("a header holds a line break");
      }
      c->headers += widen(h.name) + L": " + widen(h.value) + L"\r\n";
    }
    c->body = x.request.body;
    DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(c.get());
    DWORD off =
        WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    if (!w.setOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof ctx) ||
        !w.setOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off)) {
      return lastError("couldn't set up the request");
    }
    // WinHTTP's own limits only back ours up, so an abandoned step still ends one day.
    DWORD backstop = millis(total_);
    DWORD connect = x.connect ? millis(x.connect) : backstop;
    if (!w.setTimeouts(req, backstop, connect, backstop, backstop) ||
        !w.setOption(req, kOptionReceiveResponseTimeout, &backstop, sizeof backstop)) {
      return lastError("couldn't set up the request");
    }
    // Where WinHTTP honours it, a head without end is cut off; elsewhere the abandoned
    // exchange it makes is kept to one per host.
    DWORD maxHead = kMaxHead;
    w.setOption(req, kOptionMaxResponseHeaderSize, &maxHead, sizeof maxHead);
    // When the request starts going out matters only to the connect and header limits.
    // Each read of the connection is reported too: Wine's WinHTTP takes a chunked body
    // cut short for a whole one, and only a read that found the connection closed tells.
    DWORD mask = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                 WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE;
    if (x.connect || x.responseHeader) mask |= WINHTTP_CALLBACK_FLAG_SEND_REQUEST;
    if (w.setStatusCallback(req, &onStatus, mask, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return lastError("couldn't set up the request");
    }
    c->self = c;
    return std::nullopt;
  }

  // Waits until `done` holds, the callback reports an error, the stop signal ends or a
  // limit of ours passes.
  // `pending` is set when it gives up while the step still runs.
  Result<void> await(const API& w, Context& c, const StopSignal& stop, const Exchange& x,
                     Phase phase, Clock::time_point start, const bool& done, bool& pending) {
    std::unique_lock lock(c.mu);
    for (;;) {
      if (c.stopped) {
        // Only an exchange that ran out of time counts against its server: a caller that
        // cancels (the agent stopping) may still need the server at once, and does so
        // once, not on every report.
        Error e = stop.err().value_or(errCancelled);
        pending = !done && !c.error && !e.is(errCancelled);
        return fail(e);
      }
      if (c.error) {
        // Wine calls a connection that ended before any answer an answer that isn't HTTP.
        if (*c.error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE && c.closedUnanswered) {
          return fail(Error::withDetail(kNoAnswer, Win32Code{*c.error}));
        }
        return fail(winhttpError(w, *c.error, phase, c.secureFlags, x));
      }
      if (done) return {};
      std::optional<Clock::time_point> due;
      Timeout::Kind kind{};
      Duration limit{};
      if (!c.sending && x.connect) {
        due = start + *x.connect;
        kind = Timeout::Kind::Connect;
        limit = *x.connect;
      } else if (c.sending && phase != Phase::Body && x.responseHeader) {
        due = c.sentAt + *x.responseHeader;
        kind = Timeout::Kind::Header;
        limit = *x.responseHeader;
      }
      if (due && Clock::now() >= *due) {
        pending = true;
        return fail(timeoutError(kind, limit));
      }
      c.cv.wait(lock, due);
    }
  }

  Result<Response> run(const API& w, HINTERNET req, const StopSignal& stop, const Exchange& x,
                       Context& c, Clock::time_point start, bool& pending) {
    DWORD size = static_cast<DWORD>(c.body.size());
    BOOL sent =
        w.sendRequest(req, c.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : c.headers.c_str(),
                      static_cast<DWORD>(c.headers.size()),
                      c.body.empty() ? WINHTTP_NO_REQUEST_DATA : static_cast<LPVOID>(c.body.data()),
                      size, size, reinterpret_cast<DWORD_PTR>(&c));
    if (!sent) return fail(winhttpError(w, ::GetLastError(), Phase::Connect, 0, x));
    if (auto r = await(w, c, stop, x, Phase::Connect, start, c.sendDone, pending); !r) {
      return fail(r.error());
    }
    if (!w.receiveResponse(req, nullptr)) {
      return fail(winhttpError(w, ::GetLastError(), Phase::Header, 0, x));
    }
    if (auto r = await(w, c, stop, x, Phase::Header, start, c.headersDone, pending); !r) {
      return fail(r.error());
    }
    DWORD status = 0, len = sizeof status;
    if (!w.queryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &len, WINHTTP_NO_HEADER_INDEX)) {
      return fail(lastError("couldn't read the answer's status"));
    }
    // WinHTTP hands back an informational answer as if it were the answer, and refuses
    // to receive another: its body would be read until the server closes.
    if (status >= 100 && status < 200) {
      return fail("an informational answer (HTTP " + std::to_string(status) +
                  ") came before the answer");
    }

    Response resp;
    resp.status = static_cast<int>(status);
    if (auto reason = queryText(w, req, WINHTTP_QUERY_STATUS_TEXT)) {
      resp.reason = headBytes(*reason);
    }
    if (auto raw = queryText(w, req, WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
      resp.headers = parseHeaders(*raw);
    }
    std::size_t limit = x.limit(resp);
    // One byte past the limit tells "more than the limit" apart. Without a transfer
    // coding the body ends at its Content-Length whatever follows it: WinHTTP would go
    // on reading (and waiting for) bytes past it. Each read asks only for what WinHTTP
    // says is there: Wine's WinHTTP blocks the calling thread in a read for more than
    // it holds, out of reach of the stop signal.
    if (limit == kNoBody) {
      resp.truncated = true;
      return resp;
    }
    std::size_t upTo = limit + 1;
    if (auto length = declaredLength(x.request, resp)) {
      upTo = std::min(upTo, *length);
      resp.body.reserve(upTo);
    }
    while (resp.body.size() < upTo) {
      {
        std::lock_guard lock(c.mu);
        c.dataDone = false;
      }
      if (!w.queryDataAvailable(req, nullptr)) {
        return fail(winhttpError(w, ::GetLastError(), Phase::Body, 0, x));
      }
      if (auto r = await(w, c, stop, x, Phase::Body, start, c.dataDone, pending); !r) {
        return fail(r.error());
      }
      std::size_t want;
      {
        std::lock_guard lock(c.mu);
        if (c.available == 0) break;  // the end of the body
        // After a reset in the middle of the head, Wine reports (DWORD)-1 bytes, and a
        // read then copies past the buffer.
        if (c.available > 0x7fffffff) return fail(Error(kClosedEarly));
        want = std::min<std::size_t>({c.available, kReadChunk, upTo - resp.body.size()});
        c.buffer.resize(want);
        c.readDone = false;
      }
      if (!w.readData(req, c.buffer.data(), static_cast<DWORD>(want), nullptr)) {
        return fail(winhttpError(w, ::GetLastError(), Phase::Body, 0, x));
      }
      if (auto r = await(w, c, stop, x, Phase::Body, start, c.readDone, pending); !r) {
        return fail(r.error());
      }
      std::lock_guard lock(c.mu);
      if (c.readBytes == 0) break;
      resp.body.append(c.buffer.data(), std::min<std::size_t>(c.readBytes, want));
    }
    if (resp.body.size() > limit) {
      resp.body.resize(limit);
      resp.truncated = true;
      return resp;
    }
    // A chunked body ends with its last chunk, which WinHTTP reads before the end is
    // known; a connection found closed while the end was still to come cut it short.
    if (auto te = resp.header("Transfer-Encoding");
        te && toLowerASCII(*te).find("chunked") != std::string::npos) {
      std::lock_guard lock(c.mu);
      if (c.peerClosed) return fail(Error(kClosedEarly));
    }
    return resp;
  }

  std::shared_ptr<Host> hostOf(const Target& t) {
    std::lock_guard lock(mu_);
    auto& h = hosts_[t.scheme + "://" + t.authority];
    if (!h) h = std::make_shared<Host>();
    return h;
  }

  // WinHTTP may go on reading an exchange given up on for as long as its server keeps
  // sending. One such exchange per server is let be, so that the next request (the
  // agent's last report after one that timed out) still goes out; while there are more,
  // no new one starts: this waits for them within the new exchange's own limits, as for
  // an answer.
  Result<void> awaitAbandoned(Host& h, const StopSignal& stop, const Exchange& x) {
    {
      std::lock_guard lock(h.mu);
      if (h.abandoned <= kAbandonedLetBe) return {};
    }
    auto sub = stop.onDone([&h] {
      { std::lock_guard lock(h.mu); }
      h.cv.notifyAll();
    });
    std::optional<Clock::time_point> due;
    auto limit = x.responseHeader ? x.responseHeader : x.connect;
    if (limit) due = Clock::now() + *limit;
    std::unique_lock lock(h.mu);
    for (;;) {
      if (h.abandoned <= kAbandonedLetBe) return {};
      if (stop.done()) return fail(stop.err().value_or(errCancelled));
      if (due && Clock::now() >= *due) {
        return fail(timeoutError(x.responseHeader ? Timeout::Kind::Header : Timeout::Kind::Connect,
                                 *limit));
      }
      h.cv.wait(lock, due);
    }
  }

  const std::optional<Duration> total_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Host>> hosts_;
  std::map<std::string, Handle> sessions_;
  Handle machine_;
};

}  // namespace

std::unique_ptr<Transport> newTransport(const Settings& settings) {
  return std::make_unique<WinHTTPTransport>(settings);
}

}  // namespace vintrel::net::detail
