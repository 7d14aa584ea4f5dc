// The flag set on any arguments: the input's NUL-separated parts are the arguments of a
// command with a text, a true/false and a checked flag. A parse either fails with words
// written out, or leaves the arguments after the flags: an end of the list given, the
// first of them a non-flag unless a lone "--" ended the flags.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/flags.h"

using namespace vintrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  for (std::string_view a : fuzz::split(fuzz::bytes(data, size), 32)) args.emplace_back(a);

  std::string code, written;
  bool allowHTTP = false;
  std::vector<std::string> ports;
  base::FlagSet set("pair");
  set.setOutput([&](std::string_view line) { written += line; });
  set.addString("code", "the pairing `code` the dashboard shows", code);
  set.addBool("allow-http", "allow an http dashboard", allowHTTP);
  set.addFunc("port", "a local `port`", [&](std::string_view v) -> base::Result<void> {
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != v.npos) {
      return base::fail("not a port: " + std::string(v));
    }
    ports.emplace_back(v);
    return {};
  });

  auto rest = set.parse(args);
  if (!rest) {
    fuzz::check(!written.empty(), "a failed parse wrote nothing");
    return 0;
  }
  fuzz::check(rest->size() <= args.size(), "more arguments left than given");
  std::size_t from = args.size() - rest->size();
  for (std::size_t i = 0; i < rest->size(); ++i) {
    fuzz::check((*rest)[i] == args[from + i], "the arguments left are not the list's end");
  }
  if (!rest->empty() && (from == 0 || args[from - 1] != "--")) {
    const std::string& first = rest->front();
    fuzz::check(first == "-" || !first.starts_with('-'), "a flag left unread: " + first);
  }
  for (const std::string& p : ports) fuzz::check(!p.empty(), "an empty port taken");
  fuzz::check(set.isSet("code") || code.empty(), "a text flag set without being given");
  (void)set.defaults();
  return 0;
}
