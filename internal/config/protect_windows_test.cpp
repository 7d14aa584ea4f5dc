#include <gtest/gtest.h>
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>

#include "internal/base/utf.h"
#include "internal/base/win32.h"
#include "internal/config/protect.h"
#include "internal/config/sid.h"
#include "internal/config/testdir.h"

namespace vintrel::config {
namespace {

// An error that carries no Win32Code becomes 0xFFFFFFFF, which matches none of the codes in the
// tables, so it shows up as a mismatch instead of passing as success.
DWORD codeOf(const base::Result<void>& r) {
  if (r) return ERROR_SUCCESS;
  const base::Win32Code* c = r.error().as<base::Win32Code>();
  return c != nullptr ? c->code : 0xFFFFFFFF;
}

// Wine accepts access lists without keeping them, so these check the calls' results.
TEST(SetDACL, Results) {
  TestDir dir;
  const std::string folder = dir.path("folder");
  const std::string file = dir.path("folder/file");
  ASSERT_TRUE(CreateDirectoryW(base::widen(folder).c_str(), nullptr));
  TestDir::write(file, "x");
  const std::string sid = ServiceSID(serviceName);

  struct Case {
    const char* what;
    std::string path;
    std::string sddl;
    DWORD code;
  };
  // "O:BA" is valid SDDL that names only an owner, so this row gets past the text conversion and
  // must fail on the absent DACL instead.
  const Case cases[] = {
      {"folder list on a folder", folder, dirSDDL(sid), ERROR_SUCCESS},
      {"file list on a file", file, fileSDDL(sid), ERROR_SUCCESS},
      {"list without a DACL", file, "O:BA", ERROR_OBJECT_NOT_FOUND},
      {"missing file", dir.path("folder/missing"), fileSDDL(sid), ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = setDACL(c.path, c.sddl);
    EXPECT_EQ(codeOf(r), c.code) << (r ? std::string("ok") : r.error().text());
  }
  // Text that is not SDDL fails in the conversion, with Windows' own error.
  auto bad = setDACL(file, "not an access list");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().as<base::Win32Code>(), nullptr);

  EXPECT_TRUE(protectDir(folder));
  EXPECT_TRUE(protectFile(file));
  // The content has to survive both list changes, and this process must still be able to read the
  // file.
  EXPECT_EQ(TestDir::read(file), "x");
}

// The owner and list of a folder through setDirSecurity. Wine takes both calls; what it
// keeps of the owner is shown, not assumed (it keeps no access list).
TEST(SetDirSecurity, Results) {
  TestDir dir;
  const std::string folder = dir.path("data");
  ASSERT_TRUE(protectDir(folder)) << protectDir(folder).error().text();
  // Again over the folder it made: it is the administrators' now.
  ASSERT_TRUE(protectDir(folder));
  const std::string sid = ServiceSID(serviceName);
  struct Case {
    const char* what;
    std::string path;
    DirSecurity security;
    DWORD code;
  };
  // The first two rows ask for owner and list together but supply only one of them: dirSDDL has no
  // owner part, "O:BA" has no list part.
  const Case cases[] = {
      {"no owner in the text", folder, {dirSDDL(sid), kOwnerInfo | kDaclInfo}, ERROR_INVALID_OWNER},
      {"no list in the text", folder, {"O:BA", kOwnerInfo | kDaclInfo}, ERROR_OBJECT_NOT_FOUND},
      {"missing folder", dir.path("missing"), dirSecurity(sid), ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = setDirSecurity(c.path, c.security);
    EXPECT_EQ(codeOf(r), c.code) << (r ? std::string("ok") : r.error().text());
  }
  // A file is no folder.
  TestDir::write(dir.path("file"), "x");
  EXPECT_FALSE(setDirSecurity(dir.path("file"), dirSecurity(sid)));

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = base::widen(folder);
  // The owner comes back as a pointer into the descriptor, so the holder of sd has to live until
  // the SID has been turned into text.
  ASSERT_EQ(GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                  nullptr, nullptr, nullptr, &sd),
            ERROR_SUCCESS);
  base::UniqueLocal held(sd);
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(owner, &text));
  base::UniqueLocal heldText(text);
  std::printf("Owner of the protected folder as this system reports it: %s\n",
              base::narrow(text).c_str());
}

// Windows answers an attempt to open a folder as a file with access denied, which would send the
// user looking at permissions; readFile must name the real cause.
TEST(ReadFileWindows, FolderIsNotAccessDenied) {
  TestDir dir;
  auto r = readFile(dir.root(), 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "couldn't read " + dir.root() + ": it's a folder");
}

TEST(DefaultPathWindows, FollowsProgramData) {
  wchar_t saved[1024];
  DWORD n = GetEnvironmentVariableW(L"ProgramData", saved, 1024);
  // Forward slashes come out as backslashes, and the trailing one must not be doubled before
  // VintrelAgent.
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramData", L"D:/Data/"));
  EXPECT_EQ(DefaultPath(), "D:\\Data\\VintrelAgent\\config.json");
  // With the drive prefix the value has 603 characters, well past MAX_PATH (260), so a fixed
  // buffer of that size would not hold it.
  std::wstring longer(600, L'x');
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramData", (L"E:\\" + longer).c_str()));
  EXPECT_EQ(DefaultPath(), "E:\\" + std::string(600, 'x') + "\\VintrelAgent\\config.json");
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramData", L""));
  EXPECT_EQ(DefaultPath(), "C:\\ProgramData\\VintrelAgent\\config.json");
  // A null value deletes the variable.
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramData", nullptr));
  EXPECT_EQ(DefaultPath(), "C:\\ProgramData\\VintrelAgent\\config.json");
  // The saved text is complete only when n lies between these bounds: 0 means there was no value
  // to copy, and 1024 or more is the size that would have been needed.
  if (n > 0 && n < 1024) SetEnvironmentVariableW(L"ProgramData", saved);
}

// What Wine can show of the owner rule: a folder this process makes is owned by the
// owner its token gives (so it is taken over on the next run), and that owner is one
// the rule trusts. A folder another user made can't be made here: Wine runs one user.
TEST(OwnerWindows, WhatWeMakeIsOurs) {
  TestDir dir;
  const std::string folder = dir.path("data");
  auto created = createPrivateDir(folder, dirSecurity(ServiceSID(serviceName)));
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(*created);
  auto owner = ownerOf(folder);
  ASSERT_TRUE(owner) << owner.error().text();
  auto self = ownOwners();
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_TRUE(trustedOwner(owner->id, *self)) << owner->id;
  EXPECT_TRUE(adoptDir(folder, dirSecurity(ServiceSID(serviceName))));
  EXPECT_FALSE(ownerOf(dir.path("missing")));
}

// A read-only mark doesn't keep a file from being deleted (uninstall deletes the
// configuration and the installed files with it).
TEST(RemoveFileWindows, ReadOnlyToo) {
  TestDir dir;
  const std::string file = dir.path("config.json");
  TestDir::write(file, "{}");
  ASSERT_TRUE(::SetFileAttributesW(base::widen(file).c_str(), FILE_ATTRIBUTE_READONLY));
  auto r = removeFile(file);
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_FALSE(TestDir::exists(file));
}

}  // namespace
}  // namespace vintrel::config
