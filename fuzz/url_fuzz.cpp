// The address parser and resolve on any text. The input is an address, or a base and a
// reference separated by a NUL byte. What parses prints as text that parses back as the
// same address and prints the same; redacting never shows a password; a resolved
// reference is absolute on an absolute base and prints and reads back like any address.
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/url.h"

using namespace vintrel;

namespace {

void checkPrinted(const base::URL& u, const std::string& what) {
  std::string printed = u.toString();
  auto again = base::parseURL(printed);
  fuzz::check(again.has_value(), what + " prints as " + printed + ", which doesn't parse: " +
                                     (again ? "" : again.error().text()));
  fuzz::check(again->toString() == printed,
              what + " prints as " + printed + ", which prints as " + again->toString());
  fuzz::check(again->scheme == u.scheme && again->host == u.host && again->path == u.path &&
                  again->rawQuery == u.rawQuery && again->fragment == u.fragment &&
                  again->opaque == u.opaque && again->user == u.user,
              what + " prints as " + printed + ", which reads as another address");
  if (u.user && u.user->hasPassword && u.user->password.size() >= 6 &&
      u.user->password != "xxxxx") {
    std::string redacted = u.redacted();
    // The password as it is written in the address.
    base::UserInfo only{"", u.user->password, true};
    std::string written = only.toString().substr(1);
    std::string full = u.toString();
    std::size_t first = full.find(written);
    if (first != std::string::npos && full.find(written, first + 1) == std::string::npos) {
      fuzz::check(redacted.find(written) == std::string::npos,
                  "redacted " + redacted + " shows the password");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> parts = fuzz::split(fuzz::bytes(data, size), 2);

  for (std::string_view text : parts) {
    auto u = base::parseURL(text);
    if (u) {
      checkPrinted(*u, "the address");
    } else {
      fuzz::check(!u.error().text().empty(), "an error without words");
    }
    (void)base::redactURL(text);
  }

  if (parts.size() == 2) {
    auto b = base::parseURL(parts[0]);
    if (!b) return 0;
    auto ref = base::parseURL(parts[1]);
    auto r = base::resolve(*b, parts[1]);
    fuzz::check(r.has_value() == ref.has_value(), "resolve fails other than on a bad reference");
    if (!r) return 0;
    if (b->isAbs()) fuzz::check(r->isAbs(), "a reference on an absolute base is relative");
    if (ref->isAbs()) fuzz::check(r->scheme == ref->scheme, "an absolute reference changed");
    checkPrinted(*r, "the resolved address");
  }
  return 0;
}
