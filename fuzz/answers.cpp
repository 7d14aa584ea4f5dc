/*
 * Answers HTTP requests from a list in memory. A target turns its input into answers with
 * answerOf, queues them with serve, then runs a client, whose transport takes the front answer for
 * each request and notes the path. The list is global, so all clients draw from it in request
 * order.
 */
#include "fuzz/answers.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "internal/net/http_transport.h"

namespace vintrel::fuzz {
namespace {

// Held while a request takes its answer or serve swaps the list, so each answer goes out once.
std::mutex mu;
std::deque<Answer> queue;
std::vector<std::string> paths;

bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

class Scripted : public net::detail::Transport {
 public:
  base::Result<net::Response> exchange(const base::StopSignal&,
                                       const net::detail::Exchange& x) override {
    Answer a;
    {
      std::lock_guard lock(mu);
      paths.push_back(x.target.pathQuery);
      if (queue.empty()) {
        a.status = 404;
      } else {
        a = std::move(queue.front());
        queue.pop_front();
      }
    }
    net::Response r;
    r.status = a.status;
    r.reason = "X";
    r.headers.push_back({"Content-Type", "application/json"});
    if (!a.location.empty()) r.headers.push_back({"Location", a.location});
    // As a backend does: the body up to the limit asked once the head is in.
    std::size_t keep = x.limit ? x.limit(r) : a.body.size();
    // With a limit of 10, a body of 25 bytes is cut to 10 and marked truncated.
    if (a.body.size() > keep) {
      a.body.resize(keep);
      r.truncated = true;
    }
    r.body = std::move(a.body);
    return r;
  }
};

}  // namespace

Answer answerOf(std::string_view part) {
  Answer a;
  if (part.size() >= 4 && digits(part.substr(0, 3)) && part[3] == ' ') {
    a.status = (part[0] - '0') * 100 + (part[1] - '0') * 10 + (part[2] - '0');
    part.remove_prefix(4);
    if (part.starts_with('@')) {
      std::size_t end = part.find('\n');
      // For "302 @/a\nhi" the line end is at 3, so two characters, "/a", become the location and
      // "hi" the body. Without a line end the address takes everything and the body is empty.
      a.location = std::string(part.substr(1, end == std::string_view::npos ? end : end - 1));
      part.remove_prefix(end == std::string_view::npos ? part.size() : end + 1);
    }
  }
  a.body = std::string(part);
  return a;
}

void serve(std::vector<Answer> answers) {
  std::lock_guard lock(mu);
  // Answers left over from an earlier list are dropped, so one reading cannot leak into the next.
  queue.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
  paths.clear();
}

const std::vector<std::string>& requested() { return paths; }

}  // namespace vintrel::fuzz

namespace vintrel::net::detail {

// Takes the place of the platform's backend: the fuzz targets link this object, so the
// archive's libcurl backend is never pulled in.
std::unique_ptr<Transport> newTransport(const Settings&) {
  return std::make_unique<fuzz::Scripted>();
}

}  // namespace vintrel::net::detail
