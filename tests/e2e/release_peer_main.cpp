// A release server for the end-to-end tests, on a loopback port of its own, answering
// Gitea's latest-release API as one release server would:
//
//   release_peer MODE SECONDS
//
//   newer       v0.4.0 published, with its two assets
//   same        v0.3.0 published
//   older       v0.2.9 published
//   none        nothing published yet (Gitea's 404)
//   error       500 with Gitea's JSON
//   html        200 with a web page
//   prerelease  v0.5.0 published as a pre-release
//   away        the answer redirected to another host
//   slow        v0.4.0, its answer padded and sent 16 bytes every 50 ms (over a minute)
//
// It prints its repository's page address once it listens, and ends by itself after
// SECONDS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/release_peer.h"

namespace {

using vintrel::test::ReleasePeer;

ReleasePeer::Published release(std::string tag) {
  ReleasePeer::Published p;
  p.tag = std::move(tag);
  p.assets = {{.name = "vintrel-agent.exe", .bytes = "MZ"},
              {.name = "vintrel-agent.exe.sig", .bytes = std::string(64, '\0')}};
  return p;
}

bool setUp(ReleasePeer& peer, const std::string& mode) {
  if (mode == "newer") {
    peer.publish(release("v0.4.0"));
  } else if (mode == "same") {
    peer.publish(release("v0.3.0"));
  } else if (mode == "older") {
    peer.publish(release("v0.2.9"));
  } else if (mode == "none") {
    peer.answer(ReleasePeer::Answer::NotFound);
  } else if (mode == "error") {
    peer.publish(release("v0.4.0"));
    peer.answer(ReleasePeer::Answer::ServerError);
  } else if (mode == "html") {
    peer.publish(release("v0.4.0"));
    peer.answer(ReleasePeer::Answer::HTML);
  } else if (mode == "prerelease") {
    auto p = release("v0.5.0");
    p.prerelease = true;
    peer.publish(std::move(p));
  } else if (mode == "away") {
    peer.publish(release("v0.4.0"));
    peer.redirectAnswer(
        vintrel::test::Redirect{.to = "http://localhost:" + std::to_string(peer.port())});
  } else if (mode == "slow") {
    peer.publish(release("v0.4.0"));
    peer.answer(ReleasePeer::Answer::Padded, 24 << 10);
    peer.deliverAnswer(vintrel::test::Delivery::Slow);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: release_peer MODE SECONDS\n");
    return 2;
  }
  ReleasePeer peer;
  if (!setUp(peer, argv[1])) {
    std::fprintf(stderr, "release_peer: no mode %s\n", argv[1]);
    return 2;
  }
  std::printf("%s\n", peer.repoURL().c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
  return 0;
}
