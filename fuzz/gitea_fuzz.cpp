// The release checker on hostile Gitea answers: the input (see answers.h for a status
// and a redirect in front; NUL-separated parts answer the requests a redirect makes)
// is what the latest-release request gets. A release found is a version, and its
// assets are on the repository's host.
#include <cstdint>
#include <memory>

#include "fuzz/answers.h"
#include "fuzz/fuzz.h"
#include "internal/base/stop.h"
#include "internal/base/url.h"
#include "internal/net/http.h"
#include "internal/release/release.h"
#include "internal/release/version.h"

using namespace vintrel;

namespace {

void checkAsset(const std::string& address, const char* what) {
  if (address.empty()) return;
  auto u = base::parseURL(address);
  fuzz::check(u && u->scheme == "https" && u->host == "gitea.example.com",
              std::string(what) + " off the repository's host: " + address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<const net::Client> client =
      std::make_shared<net::Client>(release::clientSettings());
  std::vector<fuzz::Answer> answers;
  for (std::string_view part : fuzz::split(fuzz::bytes(data, size), 5)) {
    answers.push_back(fuzz::answerOf(part));
  }
  fuzz::serve(std::move(answers));

  release::Checker checker{"https://gitea.example.com/vintrel/vintrel-agent", client};
  auto r = checker.Latest(base::StopSignal());
  fuzz::check(fuzz::requested().size() <= 4, "more than three redirects followed");
  if (!r) {
    fuzz::check(!r.error().text().empty(), "an error without words");
    return 0;
  }
  fuzz::check(release::parse(r->Version).has_value(), "a release that is no version");
  fuzz::check(r->Tag == "v" + r->Version, "the tag is not v and the version");
  fuzz::check(!release::Newer(r->Version, r->Version), "a version newer than itself");
  checkAsset(r->ExecutableURL, "the executable");
  checkAsset(r->SignatureURL, "the signature");
  return 0;
}
