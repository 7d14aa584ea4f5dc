// The libcurl backend. Each exchange runs on the caller's thread through a multi handle
// of its own, so a stop signal can wake curl_multi_poll at any phase. Idle connections
// live in the connection caches of a small pool of (multi, easy) pairs: a pair is used
// by one exchange at a time, which keeps curl's caches single-threaded.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <vector>

#include "internal/base/strings.h"
#include "internal/net/http_transport.h"

namespace vintrel::net::detail {
// The client is built on base's errors, stop signal and text helpers throughout.
using namespace base;
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// curl_multi_poll wakes at least this often, to look at the clock.
constexpr milliseconds kMaxWait{500};

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void destroy(Slot s) {
  if (s.easy) curl_easy_cleanup(s.easy);
  if (s.multi) curl_multi_cleanup(s.multi);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What curl's callbacks fill in; they all run on the exchange's own thread.
struct Transfer {
  const Exchange* x = nullptr;
  Response response;
  bool headDone = false;
  std::size_t limit = 0;
  std::optional<Clock::time_point> sentAt;  // the connection is ready, the request goes out
};

// False when no body is to be read.
bool finishHead(Transfer& t) {
  t.headDone = true;
  t.limit = t.x->limit(t.response);
  if (t.limit == kNoBody) {
    t.limit = 0;
    t.response.truncated = true;
    return false;
  }
  if (auto length = declaredLength(t.x->request, t.response)) {
    t.response.body.reserve(std::min(t.limit + 1, *length));
  }
  return true;
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  std::size_t total = size * n;
  if (t.headDone) return total;  // trailers of a chunked body
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Response& r = t.response;
  if (line.starts_with("HTTP/")) {
    // A new head: after "100 Continue" the real answer follows.
    r.headers.clear();
    r.reason.clear();
    r.status = 0;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), r.status);
      if (rest.size() > 4) r.reason = trim(rest.substr(4));
    }
  } else if (line.empty()) {
    // Returning less than was given ends the transfer.
    if (r.status >= 200 && !finishHead(t)) return 0;
  } else if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    r.headers.back().value += ' ';
    r.headers.back().value += trim(line);
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    r.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return total;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  if (!t.headDone && !finishHead(t)) return 0;
  std::size_t len = size * n;
  std::string& body = t.response.body;
  std::size_t room = t.limit - std::min(t.limit, body.size());
  if (len <= room) {
    body.append(data, len);
    return len;
  }
  // One byte past the limit is enough to know there is more: stop reading here.
  body.append(data, room);
  t.response.truncated = true;
  return 0;
}

int onPrereq(void* p, char*, char*, int, int) {
  static_cast<Transfer*>(p)->sentAt = Clock::now();
  return CURL_PREREQFUNC_OK;
}

Error curlError(CURLcode code, CURL* easy, const char* errbuf, const Transfer& t) {
  long osErr = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (osErr == ECONNREFUSED) return Error(kRefused);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // Without a connect limit of ours, curl's own default struck.
      if (!t.sentAt) {
        return timeoutError(Timeout::Kind::Connect,
                            t.x->connect.value_or(std::chrono::seconds(300)));
      }
      break;
    case CURLE_GOT_NOTHING:
      return Error(kNoAnswer);
    case CURLE_PARTIAL_FILE:
      return Error(kClosedEarly);
    case CURLE_RECV_ERROR:
      if (osErr == ECONNRESET) return Error(t.headDone ? kClosedEarly : kReset);
      break;
    case CURLE_SEND_ERROR:
      if (osErr == ECONNRESET || osErr == EPIPE) return Error(kReset);
      break;
    case CURLE_SSL_CONNECT_ERROR:
      return secureConnectError(t.x->target);
    default:
      break;
  }
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
  // Errors here begin in lower case, but acronyms keep their capitals ("SSL ...").
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return Error(std::move(text));
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& s) {
    curl_slist* n = curl_slist_append(list, s.c_str());
    if (n == nullptr) return false;
    list = n;
    return true;
  }
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(const Settings& s)
      : maxIdle_(static_cast<std::size_t>(std::max(1, s.idlePerHost))),
        idleSeconds_(std::max<long>(
            1, static_cast<long>(
                   std::chrono::duration_cast<std::chrono::seconds>(s.idleTimeout).count()))) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  ~CurlTransport() override {
    for (auto& s : idle_) destroy(s);
  }

  Result<Response> exchange(const StopSignal& stop, const Exchange& x) override {
    auto slot = take();
    if (!slot) return fail(slot.error());
    Transfer t;
    t.x = &x;
    char errbuf[CURL_ERROR_SIZE] = {};
    SList headers;
    if (auto e = configure(slot->easy, x, t, errbuf, headers)) {
      destroy(*slot);
      return fail(*e);
    }
    if (curl_multi_add_handle(slot->multi, slot->easy) != CURLM_OK) {
      destroy(*slot);
      return fail("couldn't start the request");
    }
    auto result = run(stop, *slot, t, errbuf);
    // With CURLOPT_QUICK_EXIT this leaves a lookup still running to its thread (which
    // frees what it holds when it ends) instead of waiting for it; the pair itself is
    // then as fit for the next exchange as after any other.
    curl_multi_remove_handle(slot->multi, slot->easy);
    give(*slot);
    if (!result) return fail(result.error());
    return std::move(t.response);
  }

 private:
  Result<Slot> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Slot s = idle_.back();
        idle_.pop_back();
        return s;
      }
    }
    Slot s{curl_multi_init(), curl_easy_init()};
    if (!s.multi || !s.easy) {
      destroy(s);
      return fail("couldn't set up libcurl");
    }
    curl_multi_setopt(s.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(maxIdle_));
    return s;
  }

  void give(Slot s) {
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle_) {
      idle_.push_back(s);
    } else {
      destroy(s);
    }
  }

  std::optional<Error> configure(CURL* e, const Exchange& x, Transfer& t, char* errbuf,
                                 SList& headers) {
    const Request& r = x.request;
    // Reset keeps the handle's live connections, DNS cache and TLS sessions.
    curl_easy_reset(e);
    std::string url = x.target.url();
    bool ok = true;
    auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
    set(CURLOPT_URL, url.c_str());  // curl copies strings it is given
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    // Giving up on a transfer must not wait for its name lookup, which the system may
    // take seconds over: curl then leaves the lookup's thread to end by itself.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf);
    // The client's proxy rule has decided already: "" turns off curl's own reading of
    // the environment, for the proxy and for NO_PROXY alike.
    set(CURLOPT_PROXY, x.proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_MAXAGE_CONN, idleSeconds_);
    if (x.connect) {
      set(CURLOPT_CONNECTTIMEOUT_MS,
          std::max<long>(1, static_cast<long>(duration_cast<milliseconds>(*x.connect).count())));
    }
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_PREREQFUNCTION, &onPrereq);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&t));

    if (r.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (r.method == "GET" && r.body.empty()) {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      set(CURLOPT_POSTFIELDS, r.body.data());  // not copied: the request outlives the transfer
      if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    // What goes out is what the caller set: curl's own Accept, form Content-Type and
    // "Expect: 100-continue" are turned off unless the caller gives them.
    bool accept = false, contentType = false, expect = false;
    for (const auto& h : r.headers) {
      for (char c : h.name + h.value) {
        if (c == '\r' || c == '\n') return Error("a header holds a line break");
      }
      accept = accept || equalFoldASCII(h.name, "Accept");
      contentType = contentType || equalFoldASCII(h.name, "Content-Type");
      expect = expect || equalFoldASCII(h.name, "Expect");
      ok = ok && headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (!accept) ok = ok && headers.add("Accept:");
    if (!contentType) ok = ok && headers.add("Content-Type:");
    if (!expect) ok = ok && headers.add("Expect:");
    set(CURLOPT_HTTPHEADER, headers.list);
    if (!ok) return Error("couldn't set up the request");
    return std::nullopt;
  }

  Result<void> run(const StopSignal& stop, Slot& s, Transfer& t, const char* errbuf) {
    std::atomic<bool> stopped{false};
    CURLM* multi = s.multi;
    auto sub = stop.onDone([&stopped, multi] {
      stopped = true;
      curl_multi_wakeup(multi);
    });
    for (;;) {
      if (stopped) return fail(stop.err().value_or(errCancelled));
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE || m->easy_handle != s.easy) continue;
        CURLcode code = m->data.result;
        if (code == CURLE_WRITE_ERROR && t.response.truncated) return {};
        // curl takes a connection closed inside the head for an answer without a body.
        if (code == CURLE_OK) return t.headDone ? Result<void>() : fail(kClosedEarly);
        return fail(curlError(code, s.easy, errbuf, t));
      }
      auto wait = kMaxWait;
      if (t.sentAt && !t.headDone && t.x->responseHeader) {
        auto due = *t.sentAt + *t.x->responseHeader;
        auto now = Clock::now();
        if (now >= due) return fail(timeoutError(Timeout::Kind::Header, *t.x->responseHeader));
        wait = std::min(wait, duration_cast<milliseconds>(due - now) + milliseconds(1));
      }
      mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    }
  }

  const std::size_t maxIdle_;
  const long idleSeconds_;
  std::mutex mu_;
  std::vector<Slot> idle_;
};

}  // namespace

std::unique_ptr<Transport> newTransport(const Settings& settings) {
  return std::make_unique<CurlTransport>(settings);
}

}  // namespace vintrel::net::detail
