/*
 * Runs the whole program in-process through run() and checks its exit status, its output and the
 * files it leaves. The fixture gives each test a fresh directory and catches both output streams
 * in strings. Signatures and key files are checked with the release library directly, not by the
 * program's own word. The tests cover a round trip with a new key, the rules for the test key, and
 * command lines that must fail without producing a signature.
 */
#include "tools/sign-release/sign_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

// A missing file reads as an empty string, so a comparison with real content fails instead of
// throwing.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeAll(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class SignRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart; the removal below
    // clears what an earlier process with the same id may have left.
    dir = fs::temp_directory_path() /
          ("sign-release-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Clears both strings first, so checks after a call see that run's output alone.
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
  EXPECT_EQ(signing::publicKeyOf(*priv), *pub);
  struct stat st {};
  ASSERT_EQ(::stat(path("release.key").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Never over an existing key.
  EXPECT_EQ(sign({"--new-key", path("release.key")}), 1);
  // The .pub file is checked before the private key is touched, so it is the one named.
  EXPECT_NE(err.find("release.key.pub is there already"), std::string::npos) << err;
  EXPECT_EQ(signing::readPrivateKeyFile(readAll(dir / "release.key")), *priv);

  // --public gives the same public key file.
  ASSERT_EQ(sign({"--public", path("release.key")}), 0) << err;
  EXPECT_EQ(out, readAll(dir / "release.key.pub"));

  // The length is given because the literal holds a NUL, where the string would otherwise end: 4
  // bytes of header and 14 of text make 18.
  const std::string exe = std::string("MZ\0\x01 the new agent", 18) + std::string(100000, 'x');
  writeAll(dir / "vintrel-agent.exe", exe);
  ASSERT_EQ(sign({"--key", path("release.key"), path("vintrel-agent.exe")}), 0) << err;
  std::string sig = readAll(dir / "vintrel-agent.exe.sig");
  // The file holds the raw Ed25519 signature, not base64 text.
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(release::verifyEd25519(*pub, exe, sig));
  EXPECT_NE(out.find(release::encodeBase64(std::string(pub->begin(), pub->end()))),
            std::string::npos);
  // Signing again replaces the signature.
  writeAll(dir / "vintrel-agent.exe", exe + "!");
  ASSERT_EQ(sign({"--key", path("release.key"), path("vintrel-agent.exe")}), 0) << err;
  // The file grew by one byte, so the first signature would no longer verify; passing shows that a
  // new one took its place.
  EXPECT_TRUE(release::verifyEd25519(*pub, exe + "!", readAll(dir / "vintrel-agent.exe.sig")));
  EXPECT_FALSE(fs::exists(dir / "vintrel-agent.exe.sig.tmp"));
}

TEST_F(SignRelease, TheTestKeySignsOnlyWhenAskedFor) {
  const std::string testKey = VINTREL_TEST_KEY_FILE;
  writeAll(dir / "vintrel-agent.exe", "MZ test build");
  EXPECT_EQ(sign({"--key", testKey, path("vintrel-agent.exe")}), 1);
  EXPECT_NE(err.find("is the test key"), std::string::npos) << err;
  // Has to come before the successful signing below, which creates this file.
  EXPECT_FALSE(fs::exists(dir / "vintrel-agent.exe.sig"));

  ASSERT_EQ(sign({"--key", testKey, "--test-key", path("vintrel-agent.exe")}), 0) << err;
  auto key = release::keyFromText(VINTREL_TEST_KEY_PUBLIC);
  ASSERT_TRUE(key);
  EXPECT_TRUE(
      release::verifyEd25519(*key, "MZ test build", readAll(dir / "vintrel-agent.exe.sig")));

  // --test-key with a real key is a mistake too.
  ASSERT_EQ(sign({"--new-key", path("real.key")}), 0) << err;
  // The .sig from the test key is still there by now, so only the status and the message can tell
  // that this was refused.
  EXPECT_EQ(sign({"--key", path("real.key"), "--test-key", path("vintrel-agent.exe")}), 1);
  EXPECT_NE(err.find("isn't the test key"), std::string::npos) << err;
}

TEST_F(SignRelease, MistakesChangeNothing) {
  ASSERT_EQ(sign({"--new-key", path("release.key")}), 0) << err;
  writeAll(dir / "vintrel-agent.exe", "MZ");
  // Status 2 cases fail on the command line, before any file is opened; status 1 cases have a
  // valid one and fail on what the files hold or on their absence. With both --key and --new-key,
  // the single further argument is the right number, so only the count of modes refuses it.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{}, 2, "Usage:"},
      {{"--key", path("release.key")}, 2, "Usage:"},
      {{"--key", path("release.key"), path("vintrel-agent.exe"), "more"}, 2, "Usage:"},
      {{"--key", path("release.key"), "--new-key", path("x"), path("vintrel-agent.exe")},
       2,
       "Usage:"},
      {{"--key", path("release.key.pub"), path("vintrel-agent.exe")}, 1, "other half"},
      {{"--key", path("missing.key"), path("vintrel-agent.exe")}, 1, "couldn't read"},
      {{"--key", path("release.key"), path("missing.exe")}, 1, "couldn't read"},
      {{"--bogus"}, 2, "bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(sign(c.args), c.status);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    // The cases share one directory, so a signature made by one would fail the later ones too; the
    // trace names the arguments being run.
    EXPECT_FALSE(fs::exists(dir / "vintrel-agent.exe.sig"));
  }
}

}  // namespace
}  // namespace vintrel::signrelease
