// What the timed post program measures the dashboard client against: the least a
// program does to post a body to a server on one kept-alive connection, calling the
// platform's HTTP library directly (WinHTTP's synchronous mode on Windows, libcurl's
// easy interface natively), and the process figures it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vintrel::dashboard::bench {

struct PostTarget {
  std::string host;  // "127.0.0.1"
  int port = 0;
  std::string path;  // "/api/agents/report"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Posts the same body again and again over the connection it keeps.
class MinimalPoster {
 public:
  virtual ~MinimalPoster() = default;
  // One post; the answer's body when the status was 200.
  [[nodiscard]] virtual base::Result<std::string> post() = 0;
};

[[nodiscard]] base::Result<std::unique_ptr<MinimalPoster>> openMinimalPoster(PostTarget target);

// The CPU time (user and kernel) used so far by the whole process and by the calling
// thread, in nanoseconds, as the system accounts it (under Wine in 10 ms steps).
std::int64_t processCPU();
std::int64_t threadCPU();
// The process's threads and its resident set (working set) now.
int threadCount();
std::size_t residentBytes();

// A command line for popen that runs this same program with `argument`.
std::string selfCommand(const std::string& argument);

}  // namespace vintrel::dashboard::bench
