/*
 * Asks a Gitea server for its latest release and downloads files over a client bound by a redirect
 * rule. Latest and fetch both go through get, which checks the address first, and both judge the
 * status before they look at the body. Latest turns the repository page into an API address, cuts
 * the body to its first JSON value, decodes it, accepts only a published version tag and collects
 * the asset addresses on the page's own host. A Checker may leave Repo or Client empty; repo() and
 * client() then supply defaults without storing them.
 */
#include "internal/release/release.h"

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"

namespace vintrel::release {

using base::fail;
using base::Result;

const base::Error errSignature(
    "the download's signature doesn't match the agent's key, so it wasn't installed");
const base::Error errRedirectAway("refused a redirect away from the release's host");

namespace {

// The part of Gitea's release answer that is read; every other member is ignored.
struct apiAsset {
  std::string Name;
  std::string URL;
  static void jsonFields(auto& self, auto&& field) {
    field("name", self.Name);
    field("browser_download_url", self.URL);
  }
};

struct apiRelease {
  std::string TagName;
  std::string HTMLURL;
  bool Draft = false;
  bool Prerelease = false;
  std::vector<apiAsset> Assets;
  static void jsonFields(auto& self, auto&& field) {
    field("tag_name", self.TagName);
    field("html_url", self.HTMLURL);
    field("draft", self.Draft);
    field("prerelease", self.Prerelease);
    field("assets", self.Assets);
  }
};

// Only the answer of 200 is read; of any other status nothing but the code counts.
net::BodyLimit onlyOK(std::size_t limit) {
  // `limit` is captured by value because the callable is used after this function has returned.
  return net::BodyLimit([limit](int status) -> std::size_t { return status == 200 ? limit : 0; });
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

namespace detail {

// Leading white space is counted in, so the result is a cut point from the start of `t`: ` {"a":1}
// x` gives 8. A value that never closes gives the whole length.
std::size_t firstValueLength(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && jsonSpace(t[i])) ++i;
  if (i == t.size()) return t.size();
  auto stringEnd = [&](std::size_t from) {  // from: just after the opening quote
    for (std::size_t j = from; j < t.size(); ++j) {
      // An escape takes the next byte with it, so \" inside a string doesn't end it.
      if (t[j] == '\\') {
        ++j;
      } else if (t[j] == '"') {
        return j + 1;
      }
    }
    return t.size();
  };
  char first = t[i];
  if (first == '{' || first == '[') {
    int depth = 0;
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '"') {
        // Brackets inside strings don't count towards the depth. One is taken off because the
        // loop's ++i then lands just past the closing quote.
        i = stringEnd(i + 1) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return t.size();
  }
  if (first == '"') return stringEnd(i + 1);
  // A number or a literal ends at the first byte that cannot continue it.
  while (i < t.size() && !jsonSpace(t[i]) &&
         std::string_view(",:[]{}\"").find(t[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

}  // namespace detail

net::RedirectPolicy redirectPolicy() {
  return [](const net::Request& next,
            const std::vector<net::Request>& via) -> std::optional<base::Error> {
    // `via` holds the requests already made, oldest first, so three redirects pass and the fourth
    // is refused.
    if (via.empty() || via.size() >= 4) return errRedirectAway;
    auto to = base::parseURL(next.url);
    auto first = base::parseURL(via.front().url);
    if (!to || !first || to->host != first->host) return errRedirectAway;
    // The scheme is weighed against the first request: http may move to https, but a chain begun
    // on https can't drop to http.
    if (to->scheme == "https") return std::nullopt;
    if (first->scheme == "https") return errRedirectAway;
    return std::nullopt;
  };
}

net::Settings clientSettings() {
  net::Settings s;
  s.total = kClientLimit;
  s.proxy = net::Proxy::FromEnvironment;
  s.redirect = redirectPolicy();
  return s;
}

Checker NewChecker() {
  Checker c;
  c.Repo = builtinRepo();
  c.Client = std::make_shared<const net::Client>(clientSettings());
  return c;
}

std::string Checker::repo() const { return Repo.empty() ? builtinRepo() : Repo; }

std::shared_ptr<const net::Client> Checker::client() const {
  // Without a Client each call builds a new one, which the returned pointer keeps alive while the
  // caller sends.
  if (Client) return Client;
  return std::make_shared<const net::Client>(clientSettings());
}

Result<net::Response> Checker::get(const base::StopSignal& ctx, std::string_view address,
                                   net::BodyLimit limit) const {
  if (auto u = base::parseURL(address); !u) return fail(u.error());
  net::Request req;
  req.method = "GET";
  req.url = std::string(address);
  req.set("User-Agent", std::string(kUserAgent));
  return client()->send(ctx, std::move(req), std::move(limit));
}

Result<std::string> Checker::fetch(const base::StopSignal& ctx, std::string_view address,
                                   std::size_t limit) const {
  auto answer = get(ctx, address, onlyOK(limit));
  if (!answer) return fail(answer.error());
  if (answer->status != 200) {
    return fail("downloading " + base::redactURL(address) + ": HTTP " +
                std::to_string(answer->status));
  }
  // The client read one byte past the limit, or knew from the length, that there was more.
  if (answer->truncated) return fail(base::redactURL(address) + " is larger than expected");
  // The explicit move is needed: returning a member by name would copy the body.
  return std::move(answer->body);
}

Result<Release> Checker::Latest(const base::StopSignal& ctx) const {
  std::string page = repo();
  auto u = base::parseURL(page);
  if (!u) return fail(u.error());
  // A page path of /a/b/ becomes /api/v1/repos/a/b/releases/latest; without the trim the slash
  // would be doubled.
  std::string api = u->scheme + "://" + u->host + "/api/v1/repos" +
                    std::string(base::trimRight(u->escapedPath(), "/")) + "/releases/latest";

  auto answer = get(ctx, api, onlyOK(kMaxReleaseAnswer));
  if (!answer) return fail(answer.error());
  if (answer->status == 404) {
    return fail("no release found at " + base::redactURL(page) + " (is the repo public?)");
  }
  if (answer->status != 200) return fail("Gitea answered HTTP " + std::to_string(answer->status));

  // One JSON value, as much of it as the limit let in; whatever follows it is not read.
  std::string_view body = answer->body;
  // Truncation needs no check of its own: an object cut off by the limit never closes, so it fails
  // to decode.
  body = body.substr(0, detail::firstValueLength(body));
  apiRelease r;
  if (!base::json::decode(body, r)) return fail("Gitea's answer wasn't a release");

  // The order matters: substr(1) throws on an empty tag, so the test for 'v' must come first.
  if (!r.TagName.starts_with('v') || !parse(std::string_view(r.TagName).substr(1)) ||
      !versionLabel(std::string_view(r.TagName).substr(1)) || r.Draft || r.Prerelease) {
    return fail("the latest release, " + base::quote(r.TagName) + ", isn't a version");
  }
  Release out;
  out.Version = r.TagName.substr(1);
  out.Tag = r.TagName;
  out.Page = r.HTMLURL;
  for (const auto& a : r.Assets) {
    auto au = base::parseURL(a.URL);
    // An asset elsewhere is skipped without an error, and its field stays unset. When two assets
    // share a name, the later one wins.
    if (!au || au->host != u->host || au->scheme != u->scheme) continue;
    if (a.Name == kExecutableName) {
      out.ExecutableURL = a.URL;
    } else if (a.Name == kSignatureName) {
      out.SignatureURL = a.URL;
    } else if (a.Name == kPackageName) {
      out.PackageURL = a.URL;
    } else if (a.Name == kPackageSignatureName) {
      out.PackageSignatureURL = a.URL;
    }
  }
  return out;
}

}  // namespace vintrel::release
