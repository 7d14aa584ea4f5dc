// A release server for tests: it answers Gitea's "latest release" API as a real Gitea
// does and serves the release's assets, and it can be told to lie in every way a
// release server could: a missing release, a failing or foreign answer, a tag that
// isn't a version, assets elsewhere, redirects of every kind, sizes that don't hold,
// bodies that never end or crawl.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/gitea_release.h"
#include "tests/support/http_server.h"

namespace vintrel::test {

// How an answer's body goes out.
enum class Delivery {
  Whole,          // with its Content-Length
  Chunked,        // Transfer-Encoding: chunked
  UntilClose,     // no length: the connection's end ends it
  ShortOfLength,  // a Content-Length 100 bytes beyond what is sent, then a close
  Endless,        // chunked, and it never ends (the body first, then zeros)
  Slow,           // whole, but in small pieces with a pause before each
};

// Redirects in front of an address: `hops` answers of `status` in a row, each to the
// next, the last to the address itself on `to` ("" is this peer as 127.0.0.1:port; an
// origin such as "http://localhost:port" or "https://127.0.0.1:port" sends it there).
struct Redirect {
  int hops = 1;
  int status = 302;
  std::string to;
  bool relative = false;  // Location as a path, where the hop stays on this peer
};

class ReleasePeer {
 public:
  struct Asset {
    std::string name;
    std::string bytes;
    // browser_download_url; absent: this peer's own download address.
    std::optional<std::string> url;
    // The "size" member; absent: the real size.
    std::optional<std::int64_t> listedSize;
    Delivery delivery = Delivery::Whole;
    int status = 200;  // an asset that is not there answers 404, say
    std::optional<Redirect> redirect;
  };

  struct Published {
    std::string tag = "v0.4.0";
    bool draft = false;
    bool prerelease = false;
    std::string body = "What changed.";
    std::vector<Asset> assets;
  };

  // What the latest-release request gets.
  enum class Answer {
    Release,      // the published release (404 as Gitea says it, before any)
    NotFound,     // Gitea's 404 with its JSON
    ServerError,  // 500 with Gitea's JSON
    HTML,         // 200 with a web page
    Padded,       // the release's JSON followed by `padding` bytes of spaces, then "x"
  };

  ReleasePeer();
  ~ReleasePeer();
  ReleasePeer(const ReleasePeer&) = delete;
  ReleasePeer& operator=(const ReleasePeer&) = delete;

  // The repository's page, http://127.0.0.1:port/vintrel/vintrel-agent.
  std::string repoURL() const;
  const gitea::Repo& repo() const { return repo_; }
  std::string origin() const { return repo_.server; }
  int port() const;

  // Publishes the release that the API names as the latest.
  void publish(Published release);
  // The latest-release answer, its delivery and redirects in front of it.
  void answer(Answer a, std::size_t padding = 0);
  void deliverAnswer(Delivery d);
  void redirectAnswer(std::optional<Redirect> r);
  // Replaces the latest-release answer with exactly these bytes.
  void answerWith(int status, std::string body, HeaderList headers = {});

  // The JSON of the published release as the API answers it.
  std::string releaseJSON() const;

  // Requests received, and how many asked for a path (query left aside).
  std::vector<ReceivedRequest> requests() const;
  int requestsFor(std::string_view path) const;

 private:
  void handle(const ReceivedRequest& req, Connection& c);
  // Answers with the body as `d` says.
  static void deliver(Connection& c, int status, const std::string& body, HeaderList headers,
                      Delivery d);
  bool redirected(const ReceivedRequest& req, Connection& c, const std::string& path,
                  const std::optional<Redirect>& r);

  gitea::Repo repo_;
  mutable std::mutex mu_;
  std::optional<Published> published_;
  std::map<std::string, std::int64_t> downloads_;
  Answer answer_ = Answer::Release;
  std::size_t padding_ = 0;
  Delivery answerDelivery_ = Delivery::Whole;
  std::optional<Redirect> answerRedirect_;
  struct Fixed {
    int status;
    std::string body;
    HeaderList headers;
  };
  std::optional<Fixed> fixed_;
  std::unique_ptr<HTTPServer> server_;
};

}  // namespace vintrel::test
