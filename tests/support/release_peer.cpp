/*
 * Plays a Gitea release server on top of HTTPServer. A test sets up a release and the way it is to
 * be answered; the server's connection threads then run handle(), which matches the path against
 * the latest-release address and the download address of the published assets, and answers 404 for
 * the rest. Redirects are tried first, then the status and body are chosen, and deliver() puts
 * them on the wire. The test's thread and the connection threads share the settings and download
 * counts under mu_, which is let go before anything is sent.
 */
#include "tests/support/release_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace vintrel::test {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCreated = "2024-05-02T10:00:00Z";
// 64 << 10 is 65536 bytes, the most body that one chunk carries.
constexpr std::size_t kChunk = 64 << 10;
const HeaderList kJSON = {{"Content-Type", "application/json;charset=utf-8"}};

// Frames data as one HTTP chunk: its size in hex, the bytes, a line end. 65536 bytes start with
// "10000". Empty data would come out as "0" and two line ends, which is the mark that ends a
// chunked body, so body pieces must not be empty.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// Builds the status line and headers by hand, because the caller picks its own framing and may
// send a length that doesn't hold. Only 200 gets its real reason phrase.
std::string head(int status, const HeaderList& headers) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + (status == 200 ? "OK" : "Status") + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out + "\r\n";
}

std::string htmlPage() {
  return "<!DOCTYPE html>\n<html lang=\"en-US\"><head><meta charset=\"utf-8\">"
         "<title>Sign in - Gitea</title></head><body><div class=\"page-content\">"
         "<h1>Sign in</h1></div></body></html>\n";
}

}  // namespace

ReleasePeer::ReleasePeer() {
  server_ = std::make_unique<HTTPServer>(
      [this](const ReceivedRequest& req, Connection& c) { handle(req, c); });
  // The port is known only once the server listens, so the address is filled in after it starts.
  repo_.server = "http://127.0.0.1:" + std::to_string(server_->port());
}

// Joins the connection threads first, while the mutex and the release that their handlers use
// still exist.
ReleasePeer::~ReleasePeer() { server_.reset(); }

std::string ReleasePeer::repoURL() const { return repo_.page(); }
int ReleasePeer::port() const { return server_->port(); }

void ReleasePeer::publish(Published release) {
  std::lock_guard lock(mu_);
  published_ = std::move(release);
}

// Drops a fixed answer from answerWith(), so the later of the two calls wins. Delivery and
// redirect settings stay as they were.
void ReleasePeer::answer(Answer a, std::size_t padding) {
  std::lock_guard lock(mu_);
  answer_ = a;
  padding_ = padding;
  fixed_.reset();
}

void ReleasePeer::deliverAnswer(Delivery d) {
  std::lock_guard lock(mu_);
  answerDelivery_ = d;
}

void ReleasePeer::redirectAnswer(std::optional<Redirect> r) {
  std::lock_guard lock(mu_);
  answerRedirect_ = std::move(r);
}

// Takes precedence over answer_ until answer() is called; the set delivery and redirects still
// apply to it.
void ReleasePeer::answerWith(int status, std::string body, HeaderList headers) {
  std::lock_guard lock(mu_);
  fixed_ = Fixed{status, std::move(body), std::move(headers)};
}

// Takes mu_ itself, so a caller must not hold it. Gives an empty string before a release is
// published or when encoding fails.
std::string ReleasePeer::releaseJSON() const {
  std::lock_guard lock(mu_);
  if (!published_) return "";
  gitea::Release r = repo_.release(1, published_->tag, kCreated);
  r.draft = published_->draft;
  r.prerelease = published_->prerelease;
  r.body = published_->body;
  std::int64_t id = 0;
  for (const auto& a : published_->assets) {
    std::string path = repo_.downloadPath(published_->tag, a.name);
    auto record =
        repo_.asset(++id, a.name, a.listedSize.value_or(static_cast<std::int64_t>(a.bytes.size())),
                    a.url.value_or(repo_.server + path), kCreated);
    // The count is looked up by path, so it carries over when another release with the same tag
    // and asset name is published.
    if (auto d = downloads_.find(path); d != downloads_.end()) record.download_count = d->second;
    r.assets.push_back(std::move(record));
  }
  auto text = base::json::encode(r);
  return text ? *text : "";
}

std::vector<ReceivedRequest> ReleasePeer::requests() const { return server_->requests(); }

// "/a?redirected=1" counts for "/a", but "/hop/1/a" does not, since hop prefixes are not stripped
// here.
int ReleasePeer::requestsFor(std::string_view path) const {
  int n = 0;
  for (const auto& r : server_->requests()) {
    std::string_view t = r.target;
    if (t.substr(0, t.find('?')) == path) ++n;
  }
  return n;
}

void ReleasePeer::deliver(Connection& c, int status, const std::string& body, HeaderList headers,
                          Delivery d) {
  switch (d) {
    case Delivery::Whole:
      c.respond(status, body, std::move(headers));
      return;
    case Delivery::Chunked:
    case Delivery::Endless: {
      headers.emplace_back("Transfer-Encoding", "chunked");
      if (!c.send(head(status, headers))) return;
      // A body of 150000 bytes goes out as chunks of 65536, 65536 and 18928. An empty body skips
      // the loop.
      for (std::size_t at = 0; at < body.size(); at += kChunk) {
        if (!c.send(chunk(std::string_view(body).substr(at, kChunk)))) return;
      }
      if (d == Delivery::Chunked) {
        c.send("0\r\n\r\n");
        return;
      }
      // Built once and sent over and over; the loop ends only when send() fails because the peer
      // left or the server is stopping.
      const std::string zeros = chunk(std::string(kChunk, '\0'));
      while (c.send(zeros)) {
      }
      return;
    }
    case Delivery::UntilClose:
      headers.emplace_back("Connection", "close");
      if (c.send(head(status, headers))) c.send(body);
      c.close();
      return;
    case Delivery::ShortOfLength:
      // A body of 20 bytes is announced as 120, so the close leaves the client 100 bytes short.
      headers.emplace_back("Content-Length", std::to_string(body.size() + 100));
      if (c.send(head(status, headers))) c.send(body);
      c.close();
      return;
    case Delivery::Slow:
      headers.emplace_back("Content-Length", std::to_string(body.size()));
      // 1600 bytes make 100 pieces, and so take about five seconds.
      if (c.send(head(status, headers))) c.trickle(body, 16, 50ms);
      return;
  }
}

// Returns true when it has answered with a redirect, and the caller must then send nothing more.
bool ReleasePeer::redirected(const ReceivedRequest& req, Connection& c, const std::string& path,
                             const std::optional<Redirect>& r) {
  // /hop/N/<path>: N hops are left before the address itself.
  std::string_view target = req.target;
  // The marker put on the last Location ends the chain; without it, an address that leads back
  // here would be redirected again and again.
  bool arrived = target.find("?redirected") != std::string_view::npos;
  if (!r || arrived) return false;
  int left = r->hops;
  if (target.starts_with("/hop/")) {
    std::string_view rest = target.substr(5);
    // For "/hop/2/a" the parse stops at the slash and gives 2. Without a number, left keeps the
    // full count of hops.
    std::from_chars(rest.data(), rest.data() + rest.size(), left);
  }
  std::string location;
  // With three hops, "/a" leads to "/hop/2/a", that to "/hop/1/a", and that to "/a?redirected=1".
  // A count below one still gives one redirect.
  if (left <= 1) {
    std::string to = r->to.empty() ? (r->relative ? "" : repo_.server) : r->to;
    location = to + path + "?redirected=1";
  } else {
    location = (r->relative ? "" : repo_.server) + "/hop/" + std::to_string(left - 1) + path;
  }
  c.respond(r->status, "", {{"Location", location}});
  return true;
}

void ReleasePeer::handle(const ReceivedRequest& req, Connection& c) {
  std::string path = req.target.substr(0, req.target.find('?'));
  if (path.starts_with("/hop/")) {
    // The search starts behind "/hop/", so "/hop/2/a/b" becomes "/a/b".
    auto slash = path.find('/', 5);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }

  std::unique_lock lock(mu_);
  if (path == repo_.latestPath()) {
    auto redirect = answerRedirect_;
    auto fixed = fixed_;
    Answer a = answer_;
    std::size_t padding = padding_;
    Delivery d = answerDelivery_;
    bool published = published_.has_value();
    // The settings are copied by now. Holding the lock further would block releaseJSON(), which
    // takes it again, and would make the test's own calls wait for a slow or endless body.
    lock.unlock();
    if (redirected(req, c, path, redirect)) return;
    if (fixed) {
      deliver(c, fixed->status, fixed->body, fixed->headers, d);
      return;
    }
    auto refusal = [&](int status, std::string message) {
      gitea::Refusal r = repo_.notFound();
      r.message = std::move(message);
      deliver(c, status, base::json::encode(r).value_or(""), kJSON, d);
    };
    switch (a) {
      case Answer::Release:
        if (!published) return refusal(404, "The target couldn't be found.");
        return deliver(c, 200, releaseJSON(), kJSON, d);
      case Answer::NotFound:
        return refusal(404, "The target couldn't be found.");
      case Answer::ServerError:
        return refusal(500, "GetLatestReleaseByRepoID: database is locked");
      case Answer::HTML:
        return deliver(c, 200, htmlPage(), {{"Content-Type", "text/html; charset=utf-8"}}, d);
      case Answer::Padded:
        // JSON allows spaces at its end but not the "x", so a client that reads everything finds
        // it malformed.
        return deliver(c, 200, releaseJSON() + std::string(padding, ' ') + "x", kJSON, d);
    }
    return;
  }

  if (published_) {
    const Asset* found = nullptr;
    for (const auto& a : published_->assets) {
      // The search runs on after a match, so the last of several assets with the same name is
      // served.
      if (repo_.downloadPath(published_->tag, a.name) == path) found = &a;
    }
    if (found) {
      // Copied because found points into published_, which publish() may replace once the lock is
      // released.
      Asset a = *found;
      lock.unlock();
      if (redirected(req, c, path, a.redirect)) return;
      // A failing asset ignores its delivery setting and does not count as a download.
      if (a.status != 200) {
        c.respond(a.status, "Not Found\n", {{"Content-Type", "text/plain; charset=utf-8"}});
        return;
      }
      {
        std::lock_guard again(mu_);
        // Counted before the body goes out, so a download that breaks off counts too, while
        // redirect answers do not.
        ++downloads_[path];
      }
      deliver(c, 200, a.bytes,
              {{"Content-Type", "application/octet-stream"},
               {"Content-Disposition", "attachment; filename=\"" + a.name + "\""}},
              a.delivery);
      return;
    }
  }
  lock.unlock();
  c.respond(404, "Not Found\n", {{"Content-Type", "text/plain; charset=utf-8"}});
}

}  // namespace vintrel::test
