// libcurl called the plain way: one easy handle, which keeps its connection between
// posts.
#include <curl/curl.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "internal/dashboard/bench/min_poster.h"

namespace vintrel::dashboard::bench {
namespace {

// Call open once, and post only if it succeeded. The object owns the handle, the header list and
// the buffers that libcurl keeps pointers to, so it must stay alive and in place between posts.
class CurlPoster final : public MinimalPoster {
 public:
  explicit CurlPoster(PostTarget t) : target_(std::move(t)) {}
  ~CurlPoster() override {
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
  }

  base::Result<void> open() {
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return base::fail("curl_easy_init failed");
    for (const auto& [name, value] : target_.headers) {
      headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    }
    url_ = "http://" + target_.host + ":" + std::to_string(target_.port) + target_.path;
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    // libcurl keeps this pointer and does not copy the body, so target_.body must not change while
    // the handle is in use. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, target_.body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(target_.body.size()));
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlPoster::write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer_);
    return {};
  }

  base::Result<std::string> post() override {
    // The write callback appends, so without this the previous answer would stay in front of the
    // new one.
    answer_.clear();
    if (CURLcode c = curl_easy_perform(easy_); c != CURLE_OK) {
      return base::fail(curl_easy_strerror(c));
    }
    // libcurl stores the code through a pointer to long; a narrower type would be overwritten past
    // its end.
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // A transfer that ends in an HTTP error status still counts as CURLE_OK here, so the status
    // needs its own check.
    if (status != 200) return base::fail("status " + std::to_string(status));
    return answer_;
  }

 private:
  // libcurl passes 1 as the element size, so n is already the byte count. Returning any other
  // number would make it abort the transfer.
  static std::size_t write(char* data, std::size_t, std::size_t n, void* to) {
    static_cast<std::string*>(to)->append(data, n);
    return n;
  }

  PostTarget target_;
  std::string url_, answer_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
};

std::int64_t clockNanos(clockid_t id) {
  timespec t{};
  if (clock_gettime(id, &t) != 0) return 0;
  // For example, 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

base::Result<std::unique_ptr<MinimalPoster>> openMinimalPoster(PostTarget target) {
  auto p = std::make_unique<CurlPoster>(std::move(target));
  // When open fails, p's destructor releases whatever had been created by then.
  if (auto r = p->open(); !r) return base::fail(r.error());
  return p;
}

std::int64_t processCPU() { return clockNanos(CLOCK_PROCESS_CPUTIME_ID); }
std::int64_t threadCPU() { return clockNanos(CLOCK_THREAD_CPUTIME_ID); }

int threadCount() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  int n = 0;
  // The folder has one entry per thread, named by its id; the test on the first character skips
  // "." and "..".
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

std::size_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  // The second field counts pages, not bytes: 1000 pages of 4096 bytes give 4096000.
  return got == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

std::string selfCommand(const std::string& argument) {
  std::string path(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  // readlink writes no terminating null, so its return value sets the length; a failure leaves the
  // path empty.
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return "'" + path + "' " + argument;
}

}  // namespace vintrel::dashboard::bench
