#include "internal/release/release.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "internal/base/url.h"
#include "internal/release/test_keys.h"
#include "tests/support/env.h"
#include "tests/support/release_peer.h"

namespace vintrel::release {
namespace {

using namespace std::chrono_literals;
using test::Delivery;
using test::Redirect;
using test::ReleasePeer;
using Asset = ReleasePeer::Asset;

using namespace std::string_literals;
// The s suffix matters: it takes the literal's whole length, so the zero byte after \x90 is part
// of the executable. Built from a plain character pointer, the string would end after three bytes.
const std::string kExe = "MZ\x90\x00 an agent executable, signed with the test key"s;

// The search goes on behind the inserted text, so a replacement that contains `from` itself is not
// replaced again. `from` must not be empty: an empty text is found at every position, and the loop
// would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// {repo}, {origin}, {host} and {port} in a text become the peer's.
std::string fill(std::string s, const ReleasePeer& peer) {
  s = replaceAll(std::move(s), "{repo}", peer.repoURL());
  s = replaceAll(std::move(s), "{origin}", peer.origin());
  s = replaceAll(std::move(s), "{host}", "127.0.0.1:{port}");
  return replaceAll(std::move(s), "{port}", std::to_string(peer.port()));
}

Asset exeAsset(std::string bytes = kExe) {
  return {std::string(kExecutableName), std::move(bytes)};
}
Asset sigAsset(std::string bytes) { return {std::string(kSignatureName), std::move(bytes)}; }

// A release whose signature, made with the test key, covers exactly the given bytes. The tag is no
// part of what is signed.
ReleasePeer::Published signedRelease(std::string tag = "v0.4.0", std::string exe = kExe) {
  ReleasePeer::Published p;
  p.tag = std::move(tag);
  // Signed before the next line moves `exe` away; afterwards the bytes would no longer be here to
  // sign.
  std::string sig = testing::signTest(exe);
  // The executable comes first and the signature second. Later tests rely on that order: they
  // change assets[0] or assets[1], or drop one from the end or the beginning.
  p.assets = {exeAsset(std::move(exe)), sigAsset(std::move(sig))};
  return p;
}

// What the single-peer tests share: one peer, one client and a signal that nobody cancels. Tests
// that run a table mostly start a peer per case, so that requests and releases of one case can't
// show up in the next, but still use this client.
class ReleaseTest : public ::testing::Test {
 protected:
  Checker checker() const { return Checker{peer.repoURL(), client}; }
  std::string exePath(std::string_view tag = "v0.4.0") const {
    return peer.repo().downloadPath(tag, kExecutableName);
  }
  std::string sigPath(std::string_view tag = "v0.4.0") const {
    return peer.repo().downloadPath(tag, kSignatureName);
  }
  // Every request the package made was a bodiless GET with its User-Agent.
  void expectPlainGets() const {
    for (const auto& r : peer.requests()) {
      SCOPED_TRACE(r.target);
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.header("User-Agent"), "vintrel-agent");
      // The line above looks at the value alone; the count also catches a request that carries the
      // header twice.
      EXPECT_EQ(r.count("User-Agent"), 1);
      EXPECT_EQ(r.body, "");
    }
  }

  ReleasePeer peer;
  // Built from clientSettings(), so the tests run under the same redirect policy and 120 s limit
  // as a checker that makes its own client.
  std::shared_ptr<const net::Client> client = std::make_shared<const net::Client>(clientSettings());
  // Has no limit of its own. A test that expects to be stopped derives a shorter signal from it
  // with withTimeout, which leaves this one usable for the calls before.
  base::StopSignal ctx;
};

// ---- Latest ----

struct LatestCase {
  const char* what;
  // Runs on the case's own peer before the request is made. It is stored in the table and called
  // later, so whatever it needs has to be captured by value.
  std::function<void(ReleasePeer&)> setup;
  // Looked at only when `error` is empty; the failing cases leave it as {}.
  Release want;       // {repo}, {origin} and {host} filled in
  std::string error;  // the whole text; empty: no error
};

// Fills the three addresses the cases name. The package's two addresses stay empty in the wanted
// release, and since the comparison covers every field, Latest must have left them empty as well.
Release fillRelease(Release r, const ReleasePeer& p) {
  for (std::string* s : {&r.Page, &r.ExecutableURL, &r.SignatureURL}) *s = fill(*s, p);
  return r;
}

// One case from start to end, on a peer and a client of its own. A failed ASSERT leaves only this
// function, so the calling loop still runs the remaining cases.
void runLatest(const LatestCase& c) {
  SCOPED_TRACE(c.what);
  ReleasePeer peer;
  c.setup(peer);
  auto client = std::make_shared<const net::Client>(clientSettings());
  auto got = Checker{peer.repoURL(), client}.Latest(base::StopSignal());
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, fillRelease(c.want, peer));
  } else {
    ASSERT_FALSE(got) << "found " << got->Tag;
    // The whole text is compared, not a part of it, so a change of wording in Latest's errors has
    // to be made in these tables too.
    EXPECT_EQ(got.error().text(), fill(c.error, peer));
  }
}

// What publishTag(p, "v0.4.0") must be found as. The initializer stops after the signature's
// address, which leaves the two package fields empty.
const Release kV040{"0.4.0", "v0.4.0", "{repo}/releases/tag/v0.4.0",
                    "{repo}/releases/download/v0.4.0/vintrel-agent.exe",
                    "{repo}/releases/download/v0.4.0/vintrel-agent.exe.sig"};

// Publishes a properly signed release under any tag, even one that is no version, so that a
// refusal can come only from the tag or from the two marks.
void publishTag(ReleasePeer& p, std::string tag, bool draft = false, bool prerelease = false) {
  auto r = signedRelease(std::move(tag));
  r.draft = draft;
  r.prerelease = prerelease;
  p.publish(r);
}

TEST(Latest, GiteasAnswersAndTheirFailures) {
  // Three kinds of failure are kept apart. A status other than 200 is reported with its number,
  // except 404, which gets a message of its own; a redirect without a Location can't be followed
  // and counts as such a status. A body of the wrong shape "wasn't a release". JSON null passes as
  // a release with nothing in it and fails one step later, because its empty tag is no version.
  const LatestCase cases[] = {
      {"a release with both assets", [](ReleasePeer& p) { publishTag(p, "v0.4.0"); }, kV040, ""},
      {"no release yet",
       [](ReleasePeer&) {},
       {},
       "no release found at {repo} (is the repo public?)"},
      {"404 with a release there",
       [](ReleasePeer& p) {
         // A release is there, yet the answer is 404: the message follows the status and nothing
         // else.
         publishTag(p, "v0.4.0");
         p.answer(ReleasePeer::Answer::NotFound);
       },
       {},
       "no release found at {repo} (is the repo public?)"},
      {"500",
       [](ReleasePeer& p) { p.answer(ReleasePeer::Answer::ServerError); },
       {},
       "Gitea answered HTTP 500"},
      {"403", [](ReleasePeer& p) { p.answerWith(403, "{}"); }, {}, "Gitea answered HTTP 403"},
      {"a redirect without a Location",
       [](ReleasePeer& p) { p.answerWith(302, ""); },
       {},
       "Gitea answered HTTP 302"},
      {"an HTML page with 200",
       [](ReleasePeer& p) { p.answer(ReleasePeer::Answer::HTML); },
       {},
       "Gitea's answer wasn't a release"},
      {"an empty 200",
       [](ReleasePeer& p) { p.answerWith(200, ""); },
       {},
       "Gitea's answer wasn't a release"},
      {"a tag that is a number",
       [](ReleasePeer& p) { p.answerWith(200, R"({"tag_name":5})"); },
       {},
       "Gitea's answer wasn't a release"},
      {"draft as text",
       [](ReleasePeer& p) { p.answerWith(200, R"({"tag_name":"v1.2.3","draft":"false"})"); },
       {},
       "Gitea's answer wasn't a release"},
      {"assets as an object",
       [](ReleasePeer& p) { p.answerWith(200, R"({"tag_name":"v1.2.3","assets":{}})"); },
       {},
       "Gitea's answer wasn't a release"},
      {"a list of releases",
       [](ReleasePeer& p) { p.answerWith(200, R"([{"tag_name":"v1.2.3"}])"); },
       {},
       "Gitea's answer wasn't a release"},
      {"null",
       [](ReleasePeer& p) { p.answerWith(200, "null"); },
       {},
       R"(the latest release, "", isn't a version)"},
      {"one value and more after it",
       [](ReleasePeer& p) {
         // The first value ends after 37 bytes, the leading space included. The second object must
         // have no influence, or the version would be 9.9.9. The page comes back as "x", so
         // html_url is taken as given and not held against the repository's host as asset
         // addresses are.
         p.answerWith(200, R"( {"tag_name":"v1.2.3","html_url":"x"} {"tag_name":"v9.9.9"} <html>)");
       },
       Release{"1.2.3", "v1.2.3", "x", "", ""}, ""},
      {"unknown members and null ones",
       [](ReleasePeer& p) {
         // A null member counts as one that isn't there: the release is no draft and has no
         // assets. The unknown "x" is skipped together with the array and object inside it.
         p.answerWith(200, R"({"tag_name":"v1.2.3","draft":null,"assets":null,"x":[1,{"y":2}]})");
       },
       Release{"1.2.3", "v1.2.3", "", "", ""}, ""},
  };
  for (const auto& c : cases) runLatest(c);
}

TEST(Latest, OnlyAPublishedVersionTagIsALatestRelease) {
  // Takes the tag already quoted. The cases pass raw strings, so \n and \x1b stand there as
  // backslash sequences: that is how the message must show them, instead of sending a real line
  // end or escape character to the terminal.
  auto refused = [](std::string quoted) {
    return "the latest release, " + quoted + ", isn't a version";
  };
  // A draft or a pre-release is refused with the same text as a bad tag, even for a well-formed
  // "v1.2.3". The mark decides, not the label: "v1.2.3-rc.1" is accepted as long as the server
  // doesn't mark it as a pre-release.
  const LatestCase cases[] = {
      {"1.2.3", [](ReleasePeer& p) { publishTag(p, "1.2.3"); }, {}, refused(R"("1.2.3")")},
      {"v1.2", [](ReleasePeer& p) { publishTag(p, "v1.2"); }, {}, refused(R"("v1.2")")},
      {"V1.2.3", [](ReleasePeer& p) { publishTag(p, "V1.2.3"); }, {}, refused(R"("V1.2.3")")},
      {"v", [](ReleasePeer& p) { publishTag(p, "v"); }, {}, refused(R"("v")")},
      {"v1.2.3+build.5",
       [](ReleasePeer& p) { publishTag(p, "v1.2.3+build.5"); },
       {},
       refused(R"("v1.2.3+build.5")")},
      {"a line end and a control character, quoted",
       [](ReleasePeer& p) { publishTag(p, "v1.2.3\n\x1b"); },
       {},
       refused(R"("v1.2.3\n\x1b")")},
      // The label is the server's choice: only letters, digits, "." and "-" get through,
      // so it can't clear the screen or forge a line where it is printed.
      {"escape sequences and a line end in the label",
       [](ReleasePeer& p) { publishTag(p, "v1.2.3-\x1b[2J\nUp to date"); },
       {},
       refused(R"("v1.2.3-\x1b[2J\nUp to date")")},
      {"a separator in the label",
       [](ReleasePeer& p) { publishTag(p, "v1.2.3-rc/1"); },
       {},
       refused(R"("v1.2.3-rc/1")")},
      {"an underscore in the label",
       [](ReleasePeer& p) { publishTag(p, "v1.2.3-rc_1"); },
       {},
       refused(R"("v1.2.3-rc_1")")},
      {"a plus before a number",
       [](ReleasePeer& p) { publishTag(p, "v+1.2.3"); },
       {},
       refused(R"("v+1.2.3")")},
      {"v1.2.3-rc.1 not marked", [](ReleasePeer& p) { publishTag(p, "v1.2.3-rc.1"); },
       Release{"1.2.3-rc.1", "v1.2.3-rc.1", "{repo}/releases/tag/v1.2.3-rc.1",
               "{repo}/releases/download/v1.2.3-rc.1/vintrel-agent.exe",
               "{repo}/releases/download/v1.2.3-rc.1/vintrel-agent.exe.sig"},
       ""},
      {"v1.2.3-rc.1 as a pre-release",
       [](ReleasePeer& p) { publishTag(p, "v1.2.3-rc.1", false, true); },
       {},
       refused(R"("v1.2.3-rc.1")")},
      {"v1.2.3 as a draft",
       [](ReleasePeer& p) { publishTag(p, "v1.2.3", true, false); },
       {},
       refused(R"("v1.2.3")")},
      {"v1.2.3 as a pre-release",
       [](ReleasePeer& p) { publishTag(p, "v1.2.3", false, true); },
       {},
       refused(R"("v1.2.3")")},
      // The text after the "v" is read by the version rule, which drops a "v" of its own.
      {"vv1.2.3", [](ReleasePeer& p) { publishTag(p, "vv1.2.3"); },
       Release{"v1.2.3", "vv1.2.3", "{repo}/releases/tag/vv1.2.3",
               "{repo}/releases/download/vv1.2.3/vintrel-agent.exe",
               "{repo}/releases/download/vv1.2.3/vintrel-agent.exe.sig"},
       ""},
  };
  for (const auto& c : cases) runLatest(c);
}

TEST(Latest, OnlyAssetsOnTheRepositorysOwnHostAndSchemeTakePart) {
  using Assets = std::vector<std::pair<std::string, std::string>>;  // name, address
  // Turns a list of names and addresses into a setup function. The list is captured by value
  // because the function runs only in the loop at the end, long after the temporary list of its
  // table row is gone.
  auto withAssets = [](Assets assets) {
    return [assets](ReleasePeer& p) {
      ReleasePeer::Published r;
      r.tag = "v1.2.3";
      for (const auto& [name, url] : assets) {
        Asset a{name, "bytes"};
        // Setting the address replaces the one the peer would give the asset. It is filled here
        // because only now is there a peer whose port can be put in.
        a.url = fill(url, p);
        r.assets.push_back(a);
      }
      p.publish(r);
    };
  };
  const std::string exe = "{repo}/releases/download/v1.2.3/vintrel-agent.exe";
  const std::string sig = "{repo}/releases/download/v1.2.3/vintrel-agent.exe.sig";
  auto found = [](std::string e, std::string s) {
    return Release{"1.2.3", "v1.2.3", "{repo}/releases/tag/v1.2.3", std::move(e), std::move(s)};
  };
  // Foreign assets don't make Latest fail. The release is still found, with empty addresses, and
  // it is Download that refuses it later.
  const Release none = found("", "");
  const LatestCase cases[] = {
      {"both", withAssets({{"vintrel-agent.exe", exe}, {"vintrel-agent.exe.sig", sig}}),
       found(exe, sig), ""},
      {"another name of the same server",
       withAssets({{"vintrel-agent.exe", "http://localhost:{port}/x.exe"},
                   {"vintrel-agent.exe.sig", "http://localhost:{port}/x.exe.sig"}}),
       none, ""},
      {"another host",
       withAssets(
           {{"vintrel-agent.exe", "http://downloads.example.com/vintrel-agent.exe"},
            {"vintrel-agent.exe.sig", "http://downloads.example.com/vintrel-agent.exe.sig"}}),
       none, ""},
      {"the same host on another port",
       withAssets({{"vintrel-agent.exe", "http://127.0.0.1:1/vintrel-agent.exe"},
                   {"vintrel-agent.exe.sig", "http://127.0.0.1:1/vintrel-agent.exe.sig"}}),
       none, ""},
      {"the same host with another scheme",
       withAssets({{"vintrel-agent.exe", "https://{host}/vintrel-agent.exe"},
                   {"vintrel-agent.exe.sig", "https://{host}/vintrel-agent.exe.sig"}}),
       none, ""},
      {"relative addresses",
       withAssets({{"vintrel-agent.exe", "/vintrel/vintrel-agent/releases/download/v1.2.3/x"},
                   {"vintrel-agent.exe.sig", "//{host}/x.sig"}}),
       none, ""},
      {"an address that doesn't parse", withAssets({{"vintrel-agent.exe", "http://{host}/%zz"}}),
       none, ""},
      {"names in another case or with a space",
       withAssets({{"Vintrel-Agent.exe", exe},
                   {"vintrel-agent.exe.SIG", sig},
                   {"vintrel-agent.exe ", exe}}),
       none, ""},
      {"only the executable", withAssets({{"vintrel-agent.exe", exe}}), found(exe, ""), ""},
      {"the last of several wins",
       withAssets({{"vintrel-agent.exe", exe + "?1"},
                   {"vintrel-agent.exe", exe + "?2"},
                   {"vintrel-agent.exe.sig", sig + "?1"},
                   {"vintrel-agent.exe.sig", sig + "?2"}}),
       found(exe + "?2", sig + "?2"), ""},
      {"a foreign one after ours is skipped, not the winner",
       withAssets({{"vintrel-agent.exe", exe}, {"vintrel-agent.exe", "http://localhost:{port}/x"}}),
       found(exe, ""), ""},
      // The scheme is compared as the address parser reads it: in lower case.
      {"the scheme in capitals", withAssets({{"vintrel-agent.exe", "HTTP://{host}/x.exe"}}),
       found("HTTP://{host}/x.exe", ""), ""},
  };
  for (const auto& c : cases) runLatest(c);
}

// 1 MiB of the answer is read: a value that ends within it counts, one cut by it doesn't.
TEST(Latest, TheAnswerIsReadUpToOneMebibyte) {
  // A release answer of exactly `size` bytes.
  auto sized = [](std::size_t size, Delivery d) {
    return [size, d](ReleasePeer& p) {
      std::string head = R"({"tag_name":"v1.2.3","body":")";
      std::string tail = R"("})";
      // The padding makes up the difference to `size`. The head has 29 bytes and the tail 2, so
      // for 1 MiB it is 1048576 - 31 = 1048545 letters. `size` must be at least 31, or the
      // unsigned subtraction wraps round.
      p.answerWith(200, head + std::string(size - head.size() - tail.size(), 'a') + tail);
      p.deliverAnswer(d);
    };
  };
  const Release ok{"1.2.3", "v1.2.3", "", "", ""};
  const std::string refused = "Gitea's answer wasn't a release";
  // With one byte more, the byte beyond the limit is the closing brace, so the object is
  // unfinished and the answer is no release. The same pair runs for three ways of delivering a
  // body, because the limit has to hold whether or not the length is known beforehand.
  const LatestCase cases[] = {
      {"exactly 1 MiB", sized(kMaxReleaseAnswer, Delivery::Whole), ok, ""},
      {"one byte more", sized(kMaxReleaseAnswer + 1, Delivery::Whole), {}, refused},
      {"exactly 1 MiB, chunked", sized(kMaxReleaseAnswer, Delivery::Chunked), ok, ""},
      {"one byte more, chunked", sized(kMaxReleaseAnswer + 1, Delivery::Chunked), {}, refused},
      {"exactly 1 MiB, until the close", sized(kMaxReleaseAnswer, Delivery::UntilClose), ok, ""},
      {"one byte more, until the close",
       sized(kMaxReleaseAnswer + 1, Delivery::UntilClose),
       {},
       refused},
      {"a real answer and 2 MiB after it",
       [](ReleasePeer& p) {
         // The release's object ends long before the limit, and only the padding after it runs
         // past 1 MiB. Reading stops there without an error, and the complete first value still
         // counts.
         publishTag(p, "v0.4.0");
         p.answer(ReleasePeer::Answer::Padded, 2 << 20);
       },
       kV040, ""},
      {"an answer that never ends",
       [](ReleasePeer& p) {
         // The text of "body" is never closed and the peer goes on sending. Reading has to stop by
         // itself at 1 MiB, and what was read by then is an unfinished object.
         p.answerWith(200, R"({"tag_name":"v1.2.3","body":")");
         p.deliverAnswer(Delivery::Endless);
       },
       {},
       refused},
  };
  for (const auto& c : cases) runLatest(c);
}

TEST(Latest, RedirectsAreFollowedOnlyWithinTheRepositorysHost) {
  auto redirected = [](Redirect r) {
    return [r](ReleasePeer& p) {
      publishTag(p, "v0.4.0");
      Redirect filled = r;
      // `to` may hold {port}, which is known only for the peer at hand. A copy is filled, so the
      // captured Redirect stays as the table gave it.
      filled.to = fill(r.to, p);
      p.redirectAnswer(filled);
    };
  };
  const std::string refused = "refused a redirect away from the release's host";
  // The first number is how many redirects follow one another, the second their status. Three are
  // the most the policy allows, and each of the five statuses used here has to lead to the same
  // release.
  const LatestCase cases[] = {
      {"one 302", redirected({1, 302}), kV040, ""},
      {"three in a row", redirected({3, 302}), kV040, ""},
      {"three relative ones", redirected({3, 302, "", true}), kV040, ""},
      {"301", redirected({1, 301}), kV040, ""},
      {"303", redirected({1, 303}), kV040, ""},
      {"307", redirected({1, 307}), kV040, ""},
      {"308", redirected({1, 308}), kV040, ""},
  };
  for (const auto& c : cases) runLatest(c);

  // The refusals have a table of their own because the HTTP client wraps the policy's error in a
  // text that names the request. They are therefore checked by the error's identity and by a part
  // of the text, not by the whole text as in runLatest.
  struct Refused {
    const char* what;
    Redirect redirect;
  } refusals[] = {
      {"a fourth in a row", {4, 302}},
      {"a fourth relative one", {4, 307, "", true}},
      {"to another name of the same server", {1, 302, "http://localhost:{port}"}},
      {"to the same host on another port", {1, 302, "http://127.0.0.1:1"}},
      {"to another host after two within", {3, 308, "http://[::1]:{port}"}},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    ReleasePeer peer;
    redirected(r.redirect)(peer);
    // Without a client given, the checker makes its own, so this also shows that the default
    // client carries the redirect policy.
    auto got = Checker{peer.repoURL(), nullptr}.Latest(base::StopSignal());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(errRedirectAway)) << got.error().text();
    EXPECT_NE(got.error().text().find(refused), std::string::npos) << got.error().text();
    // Nothing reached the address the last redirect named.
    for (const auto& req : peer.requests())
      EXPECT_EQ(req.target.find("redirected"), std::string::npos);
  }
}

// From http up to https on the same host is followed: here the peer speaks no TLS, so
// the exchange then stalls in the handshake (until the caller's limit), not at the policy.
TEST_F(ReleaseTest, ARedirectUpToHTTPSOnTheSameHostIsFollowed) {
  peer.publish(signedRelease());
  peer.redirectAnswer(Redirect{1, 302, "https://127.0.0.1:" + std::to_string(peer.port())});
  // The limit ends the stalled handshake after a second. Without it the test would wait for the
  // client's own limit of 120 s.
  auto got = checker().Latest(ctx.withTimeout(1s));
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().is(errRedirectAway)) << got.error().text();
  // The error names the https address, so the exchange failed there and not at the request that
  // was redirected.
  EXPECT_NE(got.error().text().find("\"https://127.0.0.1:"), std::string::npos)
      << got.error().text();
}

// However the page address is written, the same API path must be asked for, while the message
// repeats the address as the caller gave it, slashes at its end included and only the password
// replaced.
TEST_F(ReleaseTest, TheAPIAddressComesFromTheRepositorysPageAlone) {
  struct Case {
    std::string repo;  // {origin} filled in
    std::string error;
  } cases[] = {
      {"{repo}", "no release found at {repo} (is the repo public?)"},
      {"{repo}/", "no release found at {repo}/ (is the repo public?)"},
      {"{repo}///", "no release found at {repo}/// (is the repo public?)"},
      // User information, query and fragment stay out of the request, and the password
      // out of the message.
      {"http://user:secret@{host}/vintrel/vintrel-agent?tab=releases#top",
       "no release found at http://user:xxxxx@{host}/vintrel/vintrel-agent?tab=releases#top "
       "(is the repo public?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    // The cases share the fixture's peer, so requests add up. The count from before shows that
    // this case made exactly one more.
    std::size_t before = peer.requests().size();
    auto got = Checker{fill(c.repo, peer), client}.Latest(ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), fill(c.error, peer));
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, "/api/v1/repos/vintrel/vintrel-agent/releases/latest");
    // A user and password in the address must not turn into a login sent with the request.
    EXPECT_EQ(requests.back().header("Authorization"), std::nullopt);
  }
  expectPlainGets();

  auto bad = Checker{"http://[::1", client}.Latest(ctx);
  ASSERT_FALSE(bad);
  // rfind with position 0 tests whether the text begins this way. The rest is the parser's own
  // reason and is left open.
  EXPECT_EQ(bad.error().text().rfind("parse \"http://[::1\": ", 0), 0u) << bad.error().text();
}

TEST_F(ReleaseTest, ACheckerWithoutAClientMakesItsOwn) {
  peer.publish(signedRelease());
  Checker c{peer.repoURL(), nullptr};
  auto latest = c.Latest(ctx);
  ASSERT_TRUE(latest) << latest.error().text();
  auto exe = c.Download(ctx, testing::testKey(), *latest);
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_EQ(*exe, kExe);
  expectPlainGets();
}

TEST_F(ReleaseTest, NewCheckerAsksTheBuiltInRepositoryWithTheDefaultClient) {
  // Up to the skip below, the checks hold for both kinds of build and send nothing: they look at
  // the checker's fields and its client's settings.
  auto c = NewChecker();
  EXPECT_EQ(c.Repo, builtinRepo());
  ASSERT_NE(c.Client, nullptr);
  EXPECT_EQ(c.Client->settings().total, std::chrono::steady_clock::duration(120s));
  EXPECT_TRUE(c.Client->settings().redirect);
  if (!isTestBuild()) GTEST_SKIP() << "only a test build reads " << kTestRepoVariable;
  // A test build's executable is pointed at a local peer through its variable.
  peer.publish(signedRelease());
  // builtinRepo() has already been called above, so the variable must be read anew on each call. A
  // value kept from the first call would send the next request to the wrong place.
  test::ScopedEnv env(std::string(kTestRepoVariable), peer.repoURL());
  auto latest = NewChecker().Latest(ctx);
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(*latest, fillRelease(kV040, peer));
  auto empty = Checker{}.Latest(ctx);  // an empty Repo is the built-in one too
  ASSERT_TRUE(empty) << empty.error().text();
}

TEST_F(ReleaseTest, TheCallersSignalEndsASlowAnswer) {
  peer.publish(signedRelease());
  peer.answer(ReleasePeer::Answer::Padded, 4096);  // about 8 s at the peer's pace
  peer.deliverAnswer(Delivery::Slow);
  auto start = std::chrono::steady_clock::now();
  auto got = checker().Latest(ctx.withTimeout(300ms));
  ASSERT_FALSE(got);
  EXPECT_TRUE(net::isTimeout(got.error())) << got.error().text();
  // 5 s lies between the limit of 300 ms and the roughly 8 s of the full answer. It proves that
  // the signal ended the exchange and still leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A signal cancelled before the call gives errCancelled, which callers can tell from the timeout
  // above.
  base::StopSignal cancelled;
  cancelled.cancel();
  auto early = checker().Latest(cancelled);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(base::errCancelled)) << early.error().text();
}

// ---- Download ----

enum class Outcome { Executable, SignatureError, TooLarge };

TEST_F(ReleaseTest, DownloadHandsBackOnlyAnExecutableItsSignatureVerifies) {
  const std::string exe = kExe;
  const std::string good = testing::signTest(exe);
  // Flips one bit of a copy. `byte` must lie inside the string and `bit` between 0 and 7:
  // flip(good, 40, 6) changes byte 40 by 64. An Ed25519 signature is R in bytes 0 to 31 and S in
  // bytes 32 to 63, so bytes 3 and 40 hit one half each.
  auto flip = [](std::string s, std::size_t byte, int bit) {
    s[byte] = static_cast<char>(s[byte] ^ (1 << bit));
    return s;
  };
  signing::Seed other = testing::testSeed();
  // One changed bit in the seed gives a different key pair, so this signature is well formed and
  // fails only because of the key.
  other[0] ^= 1;
  // The signature must be the 64 raw bytes, neither base64 nor with a line end. Two limits meet
  // here: 64 + 960 = 1024 bytes are still read and then refused for their length as errSignature,
  // while 64 + 961 = 1025 already fail in the fetch as too large.
  struct Case {
    const char* what;
    std::string executable;
    std::string signature;
    Outcome outcome;
  } cases[] = {
      {"the right signature", exe, good, Outcome::Executable},
      {"a bit flipped in the executable", flip(exe, 5, 3), good, Outcome::SignatureError},
      {"the executable's last bit flipped", flip(exe, exe.size() - 1, 7), good,
       Outcome::SignatureError},
      {"a bit flipped in the signature's R", exe, flip(good, 3, 0), Outcome::SignatureError},
      {"a bit flipped in the signature's S", exe, flip(good, 40, 6), Outcome::SignatureError},
      {"a signature by another key", exe, testing::signWith(other, exe), Outcome::SignatureError},
      {"63 bytes", exe, good.substr(0, 63), Outcome::SignatureError},
      {"65 bytes: a line end after it", exe, good + "\n", Outcome::SignatureError},
      {"65 bytes: a byte before it", exe, std::string(1, '\0') + good, Outcome::SignatureError},
      {"1024 bytes: the limit, read but refused", exe, good + std::string(960, '\0'),
       Outcome::SignatureError},
      {"1025 bytes", exe, good + std::string(961, '\0'), Outcome::TooLarge},
      {"base64 text", exe, encodeBase64(good), Outcome::SignatureError},
      {"base64 text with a line end", exe, encodeBase64(good) + "\n", Outcome::SignatureError},
      {"an empty signature", exe, "", Outcome::SignatureError},
      {"an empty executable, signed", "", testing::signTest(""), Outcome::Executable},
      {"an empty executable with another's signature", "", good, Outcome::SignatureError},
      {"an empty executable and no signature", "", "", Outcome::SignatureError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReleasePeer p;
    ReleasePeer::Published r;
    r.tag = "v0.4.0";
    r.assets = {exeAsset(c.executable), sigAsset(c.signature)};
    p.publish(r);
    Checker checker{p.repoURL(), client};
    auto latest = checker.Latest(ctx);
    ASSERT_TRUE(latest) << latest.error().text();
    auto got = checker.Download(ctx, testing::testKey(), *latest);
    switch (c.outcome) {
      case Outcome::Executable:
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.executable);
        break;
      case Outcome::SignatureError:
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is(errSignature)) << got.error().text();
        EXPECT_EQ(got.error().text(),
                  "the download's signature doesn't match the agent's key, so it wasn't installed");
        break;
      case Outcome::TooLarge:
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), latest->SignatureURL + " is larger than expected");
        break;
    }
    // The signature comes first, and a failed one costs no executable.
    auto requests = p.requests();
    // requests[0] is Latest's question, so Download's first request is at index 1. The check stops
    // the test before that index is used on a shorter list.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, p.repo().downloadPath("v0.4.0", kSignatureName));
    // Only a fetch that fails saves the executable's request. A signature of 63 bytes was fetched
    // without error, so the executable is still asked for once and then refused.
    EXPECT_EQ(p.requestsFor(p.repo().downloadPath("v0.4.0", kExecutableName)),
              c.outcome == Outcome::TooLarge ? 0 : 1);
  }
}

// The Linux agent takes the package and its signature, the Windows agent the executable
// and its: each checks its own asset's signature and never takes the other's.
TEST_F(ReleaseTest, EachPlatformDownloadsItsOwnSignedAsset) {
  const std::string exe = kExe;
  const std::string deb = "!<arch>\ndebian-binary the Linux package";
  const Asset debAsset{"vintrel-agent_amd64.deb", deb};
  // Signed with the same key as the executable but over the package's bytes. That lets a case
  // below put the executable's valid signature beside the package and expect errSignature's text.
  const Asset debSig{"vintrel-agent_amd64.deb.sig", testing::signTest(deb)};
  struct Case {
    const char* what;
    std::vector<Asset> assets;
    Target target;
    std::string want;   // the bytes handed back
    std::string error;  // else the whole error
  } cases[] = {
      {"Linux from both", {exeAsset(), sigAsset(testing::signTest(exe)), debAsset, debSig},
       Target::Linux, deb, ""},
      {"Windows from both", {exeAsset(), sigAsset(testing::signTest(exe)), debAsset, debSig},
       Target::Windows, exe, ""},
      {"Linux, only the Windows assets", {exeAsset(), sigAsset(testing::signTest(exe))},
       Target::Linux, "", "release v0.4.0 has no signed vintrel-agent_amd64.deb"},
      {"Windows, only the Linux assets", {debAsset, debSig}, Target::Windows, "",
       "release v0.4.0 has no signed vintrel-agent.exe"},
      {"Linux, the package signed as the executable",
       {exeAsset(), sigAsset(testing::signTest(exe)), debAsset,
        Asset{"vintrel-agent_amd64.deb.sig", testing::signTest(exe)}},
       Target::Linux, "",
       "the download's signature doesn't match the agent's key, so it wasn't installed"},
      {"Linux, no package signature", {debAsset}, Target::Linux, "",
       "release v0.4.0 has no signed vintrel-agent_amd64.deb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReleasePeer p;
    ReleasePeer::Published r;
    r.tag = "v0.4.0";
    r.assets = c.assets;
    p.publish(r);
    Checker checker{p.repoURL(), client};
    auto latest = checker.Latest(ctx);
    ASSERT_TRUE(latest) << latest.error().text();
    auto got = checker.Download(ctx, testing::testKey(), *latest, c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
    // Nothing of the other platform's assets is fetched.
    const std::string other =
        c.target == Target::Linux ? "vintrel-agent.exe" : "vintrel-agent_amd64.deb";
    // A package without its signature must not lead to the Windows executable either: the download
    // fails instead of falling back to the other asset.
    EXPECT_EQ(p.requestsFor(p.repo().downloadPath("v0.4.0", other)), 0);
  }
}

TEST_F(ReleaseTest, TheBuildsOwnKeyVerifiesATestRelease) {
  if (!isTestBuild()) GTEST_SKIP() << "a release build's key signs no test release";
  peer.publish(signedRelease());
  auto latest = checker().Latest(ctx);
  ASSERT_TRUE(latest);
  // The other tests hand in the test key themselves; here the key is the one the build carries.
  auto exe = checker().Download(ctx, PublicKey(), *latest);
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_EQ(*exe, kExe);
}

// The executable's limit, however the body is framed: the limit itself is accepted.
TEST_F(ReleaseTest, AnExecutableOfUpTo64MiBIsVerifiedAndNoMore) {
  // One byte longer than the limit and built once; each case takes the part it needs from the
  // front.
  static const std::string big = [] {
    std::string s(kMaxExecutable + 1, '\0');
    // Marks the start of every 4096-byte block with the low byte of the block's number, so offset
    // 8192 gets 2. In a text of zeros alone, blocks that were swapped or repeated would go
    // unnoticed.
    for (std::size_t i = 0; i < s.size(); i += 4096) s[i] = static_cast<char>(i >> 12);
    return s;
  }();
  const std::string atLimit = big.substr(0, kMaxExecutable);
  // Covers exactly the first 64 MiB. For the cases with one byte more, a fetch that quietly cut
  // the body at the limit would therefore hand back something that verifies. Only an error for the
  // extra byte makes them fail as expected.
  const std::string signature = testing::signTest(atLimit);
  struct Case {
    const char* what;
    std::size_t size;
    Delivery delivery;
    bool accepted;
  } cases[] = {
      {"64 MiB", kMaxExecutable, Delivery::Whole, true},
      {"64 MiB, chunked", kMaxExecutable, Delivery::Chunked, true},
      {"64 MiB, until the close", kMaxExecutable, Delivery::UntilClose, true},
      {"64 MiB and a byte", kMaxExecutable + 1, Delivery::Whole, false},
      {"64 MiB and a byte, chunked", kMaxExecutable + 1, Delivery::Chunked, false},
      {"64 MiB and a byte, until the close", kMaxExecutable + 1, Delivery::UntilClose, false},
      {"without end", 1000, Delivery::Endless, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReleasePeer p;
    ReleasePeer::Published r;
    r.tag = "v0.4.0";
    Asset e = exeAsset(big.substr(0, c.size));
    e.delivery = c.delivery;
    r.assets = {e, sigAsset(signature)};
    p.publish(r);
    Checker checker{p.repoURL(), client};
    auto latest = checker.Latest(ctx);
    ASSERT_TRUE(latest);
    auto got = checker.Download(ctx, testing::testKey(), *latest);
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->size(), kMaxExecutable);
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 64 MiB strings when they
      // differ.
      EXPECT_TRUE(*got == atLimit);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), latest->ExecutableURL + " is larger than expected");
    }
  }
}

// A server that lies about sizes, sends the assets elsewhere or crawls gets an error,
// and nothing of what it sent is handed back.
TEST_F(ReleaseTest, DownloadFailsOnEveryLie) {
  const std::string refused = "refused a redirect away from the release's host";
  // Starts from a correctly signed release and lets the case spoil one asset, so each failure has
  // a single cause. Placeholders are filled after the change, which is why the cases can write
  // {host} and {port} in an address or a redirect.
  auto both = [](std::function<void(Asset & exe, Asset & sig)> change) {
    return [change](ReleasePeer& p) {
      auto r = signedRelease();
      change(r.assets[0], r.assets[1]);
      for (auto& a : r.assets) {
        if (a.url) a.url = fill(*a.url, p);
        if (a.redirect) a.redirect->to = fill(a.redirect->to, p);
      }
      p.publish(r);
    };
  };
  struct Case {
    const char* what;
    std::function<void(ReleasePeer&)> setup;
    std::string error;  // part of it; {exe} and {sig} are the assets' addresses
    // Whether the executable's path is requested at all. It is false wherever the signature's
    // fetch fails, since that one comes first and ends the download.
    bool executableAsked;
  } cases[] = {
      {"an executable cut short of its length",
       both([](Asset& e, Asset&) { e.delivery = Delivery::ShortOfLength; }), "\"{exe}\": ", true},
      {"a signature cut short of its length",
       both([](Asset&, Asset& s) { s.delivery = Delivery::ShortOfLength; }), "\"{sig}\": ", false},
      {"an executable that isn't there", both([](Asset& e, Asset&) { e.status = 404; }),
       "downloading {exe}: HTTP 404", true},
      {"a signature that isn't there", both([](Asset&, Asset& s) { s.status = 404; }),
       "downloading {sig}: HTTP 404", false},
      {"a signature behind a 500", both([](Asset&, Asset& s) { s.status = 500; }),
       "downloading {sig}: HTTP 500", false},
      {"an executable sent away", both([](Asset& e, Asset&) {
         e.redirect = Redirect{1, 302, "http://localhost:{port}"};
       }),
       refused, true},
      {"an executable behind four redirects", both([](Asset& e, Asset&) {
         e.redirect = Redirect{4, 302};
       }),
       refused, true},
      {"a signature sent away", both([](Asset&, Asset& s) {
         s.redirect = Redirect{1, 307, "http://127.0.0.1:1"};
       }),
       refused, false},
      {"a password in the signature's address stays out of the message", both([](Asset&, Asset& s) {
         // User information doesn't make it another host, so Latest keeps this address and the
         // failure comes only with the 404.
         s.url =
             "http://user:secret@{host}/vintrel/vintrel-agent/releases/download/v0.4.0/"
             "vintrel-agent.exe.sig";
         s.status = 404;
       }),
       "downloading http://user:xxxxx@{host}/vintrel/vintrel-agent/releases/download/v0.4.0/"
       "vintrel-agent.exe.sig: HTTP 404",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReleasePeer p;
    c.setup(p);
    Checker checker{p.repoURL(), client};
    auto latest = checker.Latest(ctx);
    ASSERT_TRUE(latest) << latest.error().text();
    auto got = checker.Download(ctx, testing::testKey(), *latest);
    ASSERT_FALSE(got);
    // {exe} and {sig} are replaced last because the addresses are known only from Latest's result.
    // fill() doesn't know these two names and leaves them in place.
    std::string want = replaceAll(fill(c.error, p), "{exe}", latest->ExecutableURL);
    want = replaceAll(std::move(want), "{sig}", latest->SignatureURL);
    EXPECT_NE(got.error().text().find(want), std::string::npos)
        << got.error().text() << "\nwanted: " << want;
    // A failed transfer must not look like a bad signature to a caller that compares errors by
    // identity.
    EXPECT_FALSE(got.error().is(errSignature));
    int asked = p.requestsFor(p.repo().downloadPath("v0.4.0", kExecutableName));
    EXPECT_EQ(asked > 0, c.executableAsked);
  }
}

TEST_F(ReleaseTest, RedirectsWithinTheHostLeadToTheAssets) {
  // Both assets are redirected, and three redirects are allowed for each request, not for the
  // download as a whole: with three hops each, the signature and the executable together take six.
  for (Redirect r : {Redirect{3, 302}, Redirect{3, 308, "", true}, Redirect{1, 301}}) {
    SCOPED_TRACE(r.hops);
    ReleasePeer p;
    auto rel = signedRelease();
    rel.assets[0].redirect = r;
    rel.assets[1].redirect = r;
    p.publish(rel);
    Checker checker{p.repoURL(), client};
    auto latest = checker.Latest(ctx);
    ASSERT_TRUE(latest);
    auto got = checker.Download(ctx, testing::testKey(), *latest);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, kExe);
  }
}

TEST_F(ReleaseTest, AReleaseWithoutBothAssetsHereIsRefusedUnasked) {
  struct Case {
    const char* what;
    std::function<void(ReleasePeer::Published&, const ReleasePeer&)> change;
  } cases[] = {
      {"no signature", [](auto& r, auto&) { r.assets.pop_back(); }},
      {"no executable", [](auto& r, auto&) { r.assets.erase(r.assets.begin()); }},
      {"no assets", [](auto& r, auto&) { r.assets.clear(); }},
      {"both on another host",
       [](auto& r, const ReleasePeer& p) {
         // Changing the addresses needs the peer's port, so the peer is started before the release
         // is changed. The files could be had under localhost, but Latest leaves that host out.
         for (auto& a : r.assets) {
           a.url = "http://localhost:" + std::to_string(p.port()) +
                   p.repo().downloadPath(r.tag, a.name);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReleasePeer p;
    auto r = signedRelease("v1.2.3");
    c.change(r, p);
    p.publish(r);
    Checker checker{p.repoURL(), client};
    auto latest = checker.Latest(ctx);
    ASSERT_TRUE(latest) << latest.error().text();
    auto got = checker.Download(ctx, testing::testKey(), *latest);
    ASSERT_FALSE(got);
    // The text is the same whichever of the two is absent and names the executable, not the
    // signature.
    EXPECT_EQ(got.error().text(), "release v1.2.3 has no signed vintrel-agent.exe");
    EXPECT_EQ(p.requests().size(), 1u) << "only the release was asked for";
  }
}

TEST_F(ReleaseTest, TheCallersSignalEndsASlowDownload) {
  // Only the executable is slow. The signature arrives at once, so the limit strikes in the second
  // fetch of Download.
  auto r = signedRelease("v0.4.0", std::string(4096, 'x'));
  r.assets[0].delivery = Delivery::Slow;  // about 13 s at the peer's pace
  peer.publish(r);
  auto latest = checker().Latest(ctx);
  ASSERT_TRUE(latest);
  auto start = std::chrono::steady_clock::now();
  // The limit is set for Download alone; Latest above ran with the plain signal and took nothing
  // from the 500 ms.
  auto got = checker().Download(ctx.withTimeout(500ms), testing::testKey(), *latest);
  ASSERT_FALSE(got);
  EXPECT_TRUE(net::isTimeout(got.error())) << got.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The format binds a signature to the executable's bytes and nothing else: an older
// signed build published under a newer tag verifies. (The update is what must refuse
// to go back; see the notes on the release format.)
TEST_F(ReleaseTest, AnOlderSignedBuildUnderANewerTagStillVerifies) {
  const std::string older = "MZ the signed build of 0.2.0";
  peer.publish(signedRelease("v9.9.9", older));
  auto latest = checker().Latest(ctx);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Version, "9.9.9");
  auto got = checker().Download(ctx, testing::testKey(), *latest);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, older);
}

// ---- The redirect policy on its own, https included ----

TEST(RedirectPolicy, FollowsAtMostThreeWithinTheFirstHostAndNeverDownToHTTP) {
  struct Case {
    std::vector<std::string> via;  // the requests so far, the caller's first
    std::string next;
    bool follow;
  } cases[] = {
      {{"https://h/a"}, "https://h/b", true},
      {{"https://h/a"}, "http://h/b", false},
      {{"http://h/a"}, "https://h/b", true},
      {{"http://h/a"}, "http://h/b", true},
      {{"https://h/a", "https://h/b"}, "https://h/c", true},
      {{"https://h/a", "https://h/b", "https://h/c"}, "https://h/d", true},
      {{"https://h/a", "https://h/b", "https://h/c", "https://h/d"}, "https://h/e", false},
      {{"http://h/a", "http://h/b", "http://h/c", "http://h/d"}, "http://h/a", false},
      // The host with its port, byte for byte, against the first request's.
      {{"https://h/a"}, "https://h:443/b", false},
      {{"https://h:8443/a"}, "https://h:8443/b", true},
      {{"https://h:8443/a"}, "https://h:8444/b", false},
      {{"https://h/a"}, "https://H/b", false},
      {{"https://h/a"}, "https://h.example/b", false},
      {{"https://h/a"}, "https://user:pw@h/b", true},
      {{"https://h/a", "https://elsewhere/b"}, "https://h/c", true},
      {{"https://h/a", "https://h/b"}, "https://elsewhere/c", false},
      // Down to http is judged against the first request: from https, never.
      {{"https://h/a", "https://h/b"}, "http://h/c", false},
      {{"http://h/a", "https://h/b"}, "http://h/c", true},
      {{"https://h/a"}, "ftp://h/b", false},
  };
  // One policy serves all cases in turn. It must keep nothing between calls, or an earlier chain
  // would count towards a later one.
  auto policy = redirectPolicy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.via.front() + " ... " + c.next);
    std::vector<net::Request> via;
    for (const auto& u : c.via) via.push_back(net::Request{"GET", u, {}, {}});
    auto refusal = policy(net::Request{"GET", c.next, {}, {}}, via);
    // The policy returns an error to refuse and nothing to let the redirect go on, hence the
    // negation.
    EXPECT_EQ(!refusal.has_value(), c.follow);
    if (refusal) {
      EXPECT_TRUE(refusal->is(errRedirectAway));
    }
  }
}

TEST(FirstJSONValue, EndsWhereTheValueEnds) {
  // Braces inside a string don't count, and neither does a quote after a backslash: "{"a":"\"}"}"
  // ends at 11. Two backslashes are one escaped backslash, so the quote behind them does close the
  // string and the length is 10. In "[1,[2,{"b":[]}]]]" the value ends at 16 and the surplus
  // bracket stays outside. A number or word ends before the space, comma or brace that follows it.
  // Blank text gives its whole length.
  struct Case {
    std::string_view text;
    std::size_t length;
  } cases[] = {
      {R"({"a":1} x)", 7},
      {R"(  {"a":"}"} {)", 11},
      {R"({"a":"\"}"}x)", 11},
      {R"({"a":"\\"}x)", 10},
      {R"([1,[2,{"b":[]}]]])", 16},
      {R"({"a":{)", 6},  // cut off: all of it
      {R"("text" 1)", 6},
      {R"("unterminated)", 13},
      {"123 456", 3},
      {"-1.5e3,", 6},
      {"null", 4},
      {"true}", 4},
      {"", 0},
      {"   ", 3},
      {R"({]})", 2},  // broken: the reader refuses what it is given
  };
  for (const auto& c : cases) {
    // The trace message gets a std::string made from the view, with exactly the view's length.
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(detail::firstValueLength(c.text), c.length);
  }
}

}  // namespace
}  // namespace vintrel::release
