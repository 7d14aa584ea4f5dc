/*
 * Calls the signing program's run() inside the test process and judges it by exit status, captured
 * text and the files it leaves in a scratch folder. Each test prepares keys and assets there,
 * signs through the fixture, then reads the results back from disk. Key pairs come from the
 * program's own --new-key mode or from the build's VINTREL_TEST_KEY_FILE and
 * VINTREL_TEST_KEY_PUBLIC, which must be two halves of one pair. Signatures are verified against
 * the public half and the exact asset bytes, not compared with stored ones. The package test also
 * needs dpkg-deb on the PATH, both to build its packages and for run() to unpack them.
 */
#include "tools/sign-release/sign_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/release/base64.h"
#include "internal/release/ed25519.h"
#include "internal/release/key.h"
#include "internal/release/signing/signing.h"

namespace vintrel::signrelease {
namespace {

namespace fs = std::filesystem;
namespace signing = release::signing;

// A file that can't be opened reads as an empty string, so a missing key or signature shows up in
// the caller's parse, size or verify check and not here.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Binary mode and truncation make the file exactly `data`: an asset rewritten with shorter bytes
// keeps no tail of the earlier one, which could still hold a key.
void writeAll(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Gives each test a folder of its own and the text of its latest run. The folder goes in TearDown,
// which also runs after a failed ASSERT.
class SignRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate processes
    // out of each other's files.
    dir = fs::temp_directory_path() /
          ("sign-release-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run may have left a folder under the same name, and --new-key refuses to write
    // where a key already is.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Returns the exit status: 0 done, 1 the work failed, 2 wrong usage. Both texts are cleared
  // first, so they belong to the latest call alone; the callbacks append because one run may write
  // several pieces, as --new-key does with its two lines.
  int sign(std::vector<std::string> args) {
    out.clear();
    err.clear();
    return run(
        args, {[this](std::string_view s) { out += s; }, [this](std::string_view s) { err += s; }});
  }
  std::string path(std::string_view name) const { return (dir / name).string(); }

  fs::path dir;
  std::string out, err;
};

TEST_F(SignRelease, ANewKeyPairSignsWhatTheAgentVerifies) {
  ASSERT_EQ(sign({"--new-key", path("release.key")}), 0) << err;
  auto priv = signing::readPrivateKeyFile(readAll(dir / "release.key"));
  auto pub = signing::readPublicKeyFile(readAll(dir / "release.key.pub"));
  ASSERT_TRUE(priv) << priv.error().text();
  ASSERT_TRUE(pub) << pub.error().text();
  // The public file must be the half derived from the private file, not merely a well-formed key.
  EXPECT_EQ(signing::publicKeyOf(*priv), *pub);
  struct stat st {};
  ASSERT_EQ(::stat(path("release.key").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: the private key is for
  // its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Never over an existing key.
  EXPECT_EQ(sign({"--new-key", path("release.key")}), 1);
  // The message names the .pub file because newKey looks for that one before it writes anything.
  EXPECT_NE(err.find("release.key.pub is there already"), std::string::npos) << err;
  EXPECT_EQ(signing::readPrivateKeyFile(readAll(dir / "release.key")), *priv);

  // --public gives the same public key file.
  ASSERT_EQ(sign({"--public", path("release.key")}), 0) << err;
  // Equal byte for byte, comment included, since both modes build the text with the same
  // publicKeyFile call.
  EXPECT_EQ(out, readAll(dir / "release.key.pub"));

  // An agent built with the new key carries its public half.
  const std::string exe = std::string("MZ\0\x01 the new agent", 18) + std::string(50000, 'x') +
                          release::encodeBase64(std::string(pub->begin(), pub->end())) +
                          std::string(50000, 'x');
  // The header's length, 18, is spelled out because it holds a zero byte, where a plain C string
  // would end. The key's text thus starts at offset 50018, deep inside the file, so the search has
  // to cover more than its beginning.
  writeAll(dir / "vintrel-agent.exe", exe);
  ASSERT_EQ(sign({"--key", path("release.key"), path("vintrel-agent.exe")}), 0) << err;
  std::string sig = readAll(dir / "vintrel-agent.exe.sig");
  // The .sig file is the bare Ed25519 signature, 64 bytes, with no text encoding or header.
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(release::verifyEd25519(*pub, exe, sig));
  EXPECT_NE(out.find(release::encodeBase64(std::string(pub->begin(), pub->end()))),
            std::string::npos);
  // Signing again replaces the signature.
  writeAll(dir / "vintrel-agent.exe", exe + "!");
  // The asset grew by one byte, so the earlier signature no longer fits it: the check below passes
  // only if the .sig file was really replaced.
  ASSERT_EQ(sign({"--key", path("release.key"), path("vintrel-agent.exe")}), 0) << err;
  EXPECT_TRUE(release::verifyEd25519(*pub, exe + "!", readAll(dir / "vintrel-agent.exe.sig")));
  // The new signature is written to this name and then renamed over the old one, so a finished run
  // leaves none behind.
  EXPECT_FALSE(fs::exists(dir / "vintrel-agent.exe.sig.tmp"));
}

TEST_F(SignRelease, TheTestKeySignsOnlyWhenAskedFor) {
  const std::string testKey = VINTREL_TEST_KEY_FILE;
  const std::string exe = std::string("MZ test build ") + VINTREL_TEST_KEY_PUBLIC;
  writeAll(dir / "vintrel-agent.exe", exe);
  EXPECT_EQ(sign({"--key", testKey, path("vintrel-agent.exe")}), 1);
  // This refusal comes before any asset is read; the executable itself carries the test key and
  // would have passed.
  EXPECT_NE(err.find("is the test key"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir / "vintrel-agent.exe.sig"));

  ASSERT_EQ(sign({"--key", testKey, "--test-key", path("vintrel-agent.exe")}), 0) << err;
  auto key = release::keyFromText(VINTREL_TEST_KEY_PUBLIC);
  ASSERT_TRUE(key);
  EXPECT_TRUE(release::verifyEd25519(*key, exe, readAll(dir / "vintrel-agent.exe.sig")));

  // --test-key with a real key is a mistake too.
  ASSERT_EQ(sign({"--new-key", path("real.key")}), 0) << err;
  // The executable still carries the test key, but the flag is compared with the key before the
  // assets are looked at, so the error is about the flag and not about a test build.
  EXPECT_EQ(sign({"--key", path("real.key"), "--test-key", path("vintrel-agent.exe")}), 1);
  EXPECT_NE(err.find("isn't the test key"), std::string::npos) << err;
}

// What the executable's bytes say about the key it trusts: a release key signs only a
// build that carries that key and not the test key; the test key signs only a build that
// carries the test key. A build may carry a key as its base64 text or as its 32 bytes.
TEST_F(SignRelease, SignsOnlyAnExecutableThatCarriesTheKeyItIsSignedWith) {
  ASSERT_EQ(sign({"--new-key", path("release.key")}), 0) << err;
  ASSERT_EQ(sign({"--new-key", path("other.key")}), 0) << err;
  // Gives the key's raw bytes, not its text. It uses EXPECT because ASSERT can't be used in a
  // function that returns a value.
  auto pubOf = [&](const char* file) {
    auto k = signing::readPublicKeyFile(readAll(dir / file));
    EXPECT_TRUE(k);
    return k ? std::string(k->begin(), k->end()) : std::string();
  };
  const std::string real = pubOf("release.key.pub"), other = pubOf("other.key.pub");
  auto test = release::keyFromText(VINTREL_TEST_KEY_PUBLIC);
  ASSERT_TRUE(test);
  const std::string testRaw(test->begin(), test->end());
  auto exe = [](std::initializer_list<std::string> keys) {
    std::string e = "MZ\x90";
    for (const auto& k : keys) e += std::string(300, '\0') + k;
    return e + std::string(300, '\0');
  };
  const std::string testKey = VINTREL_TEST_KEY_FILE;
  // With both keys present the test key decides, since it is looked for first. The test key skips
  // that search, so signing a release build with it fails for the missing public half instead. The
  // 22-character case shows that part of a key's text doesn't count.
  struct Case {
    std::string name;
    std::string key;  // the private key file
    bool testFlag;
    std::string bytes;
    std::string error;  // empty: signed
  } cases[] = {
      {"release key, its text", path("release.key"), false, exe({release::encodeBase64(real)}),
       ""},
      {"release key, its bytes", path("release.key"), false, exe({real}), ""},
      {"release key, a test build", path("release.key"), false,
       exe({VINTREL_TEST_KEY_PUBLIC}), "carries the test key"},
      {"release key, a test build's key as bytes", path("release.key"), false, exe({testRaw}),
       "carries the test key"},
      {"release key, both keys", path("release.key"), false,
       exe({release::encodeBase64(real), VINTREL_TEST_KEY_PUBLIC}), "carries the test key"},
      {"release key, no key", path("release.key"), false, exe({}),
       "doesn't carry the public half"},
      {"release key, another key", path("release.key"), false,
       exe({release::encodeBase64(other)}), "doesn't carry the public half"},
      {"release key, half of its text", path("release.key"), false,
       exe({release::encodeBase64(real).substr(0, 22)}), "doesn't carry the public half"},
      {"test key, a test build", testKey, true, exe({VINTREL_TEST_KEY_PUBLIC}), ""},
      {"test key, no key", testKey, true, exe({}), "doesn't carry the public half"},
      {"test key, a release build", testKey, true, exe({release::encodeBase64(real)}),
       "doesn't carry the public half"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one asset name, so a signature left by an accepted case would spoil the
    // existence checks of the next.
    fs::remove(dir / "vintrel-agent.exe.sig");
    writeAll(dir / "vintrel-agent.exe", c.bytes);
    std::vector<std::string> args{"--key", c.key};
    if (c.testFlag) args.push_back("--test-key");
    args.push_back(path("vintrel-agent.exe"));
    if (c.error.empty()) {
      EXPECT_EQ(sign(args), 0) << err;
      EXPECT_TRUE(fs::exists(dir / "vintrel-agent.exe.sig"));
    } else {
      EXPECT_EQ(sign(args), 1);
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      EXPECT_NE(err.find(path("vintrel-agent.exe")), std::string::npos) << err;
      EXPECT_FALSE(fs::exists(dir / "vintrel-agent.exe.sig"));
    }
  }
}

// A Debian package at `name` in the test's folder whose program is `program`, built by
// dpkg-deb the way the package target builds it (compressed, so the key is inside it
// only as the program's).
void makeDeb(const fs::path& dir, const std::string& name, const std::string& program) {
  const fs::path stage = dir / (name + ".stage");
  fs::create_directories(stage / "DEBIAN");
  fs::create_directories(stage / "usr/bin");
  std::ofstream(stage / "DEBIAN/control")
      << "Package: vintrel-agent\nVersion: 0.4.0\nArchitecture: amd64\n"
         "Maintainer: Test <test@example.com>\nDescription: a test package\n";
  // The temporary stream closes at the end of this statement, so the program is complete on disk
  // before dpkg-deb reads it.
  std::ofstream(stage / "usr/bin/vintrel-agent", std::ios::binary) << program;
  const std::string cmd = "dpkg-deb --root-owner-group -Zxz --build '" + stage.string() + "' '" +
                          (dir / name).string() + "' >/dev/null";
  // A failed ASSERT leaves only this helper, not the test that called it; the test is still marked
  // as failed and goes on.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  fs::remove_all(stage);
}

// One run signs a release's Windows executable and its Linux package, whose program must
// carry the key; when one of them is refused, neither gets a signature.
TEST_F(SignRelease, SignsEveryAssetOfAReleaseOrNone) {
  const std::string testKey = VINTREL_TEST_KEY_FILE;
  const std::string exe = std::string("MZ test build ") + VINTREL_TEST_KEY_PUBLIC;
  writeAll(dir / "vintrel-agent.exe", exe);
  // The literal is split after \x7f because the E of ELF is a hex digit and would be read as part
  // of the escape.
  makeDeb(dir, "vintrel-agent_amd64.deb", std::string("\x7f" "ELF ") + VINTREL_TEST_KEY_PUBLIC);
  makeDeb(dir, "stranger.deb", "\x7f" "ELF a program of no key");
  // The first line is what makes run() treat a file as a package. Without it these bytes would be
  // searched as a plain program and refused for lacking the key, never reaching dpkg-deb.
  writeAll(dir / "broken.deb", "!<arch>\nnot a package at all");

  struct Refused {
    const char* file;
    const char* error;
  } refused[] = {
      {"stranger.deb", " doesn't carry"},
      {"broken.deb", "dpkg-deb couldn't unpack "},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.file);
    err.clear();
    // The good executable comes first on purpose: it has been checked and signed in memory by the
    // time the second file is refused, so its missing .sig shows that writing waits for every
    // asset.
    EXPECT_EQ(sign({"--key", testKey, "--test-key", path("vintrel-agent.exe"), path(c.file)}), 1);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_NE(err.find(path(c.file)), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "vintrel-agent.exe.sig"));
    EXPECT_FALSE(fs::exists(dir / (std::string(c.file) + ".sig")));
  }

  ASSERT_EQ(sign({"--key", testKey, "--test-key", path("vintrel-agent.exe"),
                  path("vintrel-agent_amd64.deb")}),
            0)
      << err;
  auto key = release::keyFromText(VINTREL_TEST_KEY_PUBLIC);
  ASSERT_TRUE(key);
  EXPECT_TRUE(release::verifyEd25519(*key, exe, readAll(dir / "vintrel-agent.exe.sig")));
  // The signature covers the package file as a whole; the unpacked program serves only for the key
  // check.
  EXPECT_TRUE(release::verifyEd25519(*key, readAll(dir / "vintrel-agent_amd64.deb"),
                                     readAll(dir / "vintrel-agent_amd64.deb.sig")));
  EXPECT_NE(out.find("Signed " + path("vintrel-agent_amd64.deb")), std::string::npos) << out;
}

TEST_F(SignRelease, MistakesChangeNothing) {
  ASSERT_EQ(sign({"--new-key", path("release.key")}), 0) << err;
  writeAll(dir / "vintrel-agent.exe", "MZ");
  // Status 2 is for arguments that don't form one valid mode: none at all, a key without assets,
  // --public with an asset, two modes at once, an unknown flag. Status 1 is for well-formed
  // requests whose files can't be used.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{}, 2, "Usage:"},
      {{"--key", path("release.key")}, 2, "Usage:"},
      {{"--public", path("release.key"), path("vintrel-agent.exe")}, 2, "Usage:"},
      {{"--key", path("release.key"), "--new-key", path("x"), path("vintrel-agent.exe")},
       2,
       "Usage:"},
      {{"--key", path("release.key.pub"), path("vintrel-agent.exe")}, 1, "other half"},
      {{"--key", path("missing.key"), path("vintrel-agent.exe")}, 1, "couldn't read"},
      {{"--key", path("release.key"), path("missing.exe")}, 1, "couldn't read"},
      {{"--bogus"}, 2, "bogus"},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the arguments themselves identify a failing one.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(sign(c.args), c.status);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "vintrel-agent.exe.sig"));
  }
}

}  // namespace
}  // namespace vintrel::signrelease
