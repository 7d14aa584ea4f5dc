// The two things a build fixes about releases: the repository they are published in
// and the key their executables are signed with. Both come from the build's settings
// (VINTREL_RELEASE_REPO and VINTREL_RELEASE_KEY); a test build carries the test key,
// whose private half is in the repository, and a release build refuses it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/release/ed25519.h"

namespace vintrel::release {

// The release key as the build wrote it in: 44 characters of standard base64.
extern const std::string_view publicKey;
// The repository page address the build was given.
extern const std::string_view builtinRepoSetting;

// The release key as 32 bytes. A built-in text that is not one stops the program with
// "internal/release/key: publicKey isn't an ed25519 public key": a fault of the build.
Key PublicKey();

// The key in a text of standard base64, or absent when it isn't exactly 32 bytes so or
// the bytes are no key a release can be signed with (usableKey: a point of small or mixed
// order, or one written other than canonically).
std::optional<Key> keyFromText(std::string_view text);
// keyFromText, or the stop above.
Key keyOrStop(std::string_view text);

// Whether this is a test build: one whose key is the test key.
bool isTestBuild();

// The repository page address a checker uses by default. A release build gives its
// setting and nothing else. A test build gives the address in VINTREL_TEST_RELEASE_REPO
// instead when that names a loopback peer (http or https on 127.0.0.1, [::1] or
// localhost), so tests can run the real executable against a local release server.
std::string builtinRepo();

// The variable only test builds read.
inline constexpr std::string_view kTestRepoVariable = "VINTREL_TEST_RELEASE_REPO";

namespace detail {
// Whether `address` is a repository page on a loopback host, which is all a test build
// takes from its variable.
bool loopbackRepo(std::string_view address);
}  // namespace detail

}  // namespace vintrel::release
