/*
 * Pins ServiceSID to fixed results and checks that spellings differing only in case agree. The
 * fixed values are needed because the case comparisons would also pass with a wrong digest or byte
 * order. The upperCase test covers the mapping by itself, so a failure there points at the
 * platform's case conversion and not at the hashing.
 */
#include "internal/config/sid.h"

#include <gtest/gtest.h>

namespace vintrel::config {
namespace {

TEST(ServiceSID, KnownServices) {
  struct Case {
    const char* name;
    const char* sid;
  };
  const Case cases[] = {
      // Windows' own well-known SID for the TrustedInstaller service.
      {"TrustedInstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
      {"VintrelAgent", "S-1-5-80-3158493053-195112080-4293256258-336966926-2373619112"},
      {"DIENST-\xc3\x84", "S-1-5-80-2838843568-3704571643-3318620022-1602929696-3758855766"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceSID(c.name), c.sid);
  }
}

TEST(ServiceSID, IgnoresCase) {
  const char* groups[][4] = {
      {"TrustedInstaller", "trustedinstaller", "TRUSTEDINSTALLER", "tRUSTEDiNSTALLER"},
      {"VintrelAgent", "vintrelagent", "VINTRELAGENT", "VintrelAGENT"},
      // Beyond ASCII: a-umlaut, sigma, Cyrillic de.
      {"dienst-\xc3\xa4", "DIENST-\xc3\x84", "Dienst-\xc3\xa4", "dIENST-\xc3\x84"},
      {"\xcf\x83\xd0\xb4", "\xce\xa3\xd0\x94", "\xcf\x83\xd0\x94", "\xce\xa3\xd0\xb4"},
  };
  for (const auto& g : groups) {
    SCOPED_TRACE(g[0]);
    for (const char* n : g) EXPECT_EQ(ServiceSID(n), ServiceSID(g[0])) << n;
  }
  // Guards against a SID that takes in only part of the name.
  EXPECT_NE(ServiceSID("VintrelAgent"), ServiceSID("VintrelAgent2"));
}

TEST(UpperCase, MapsOneToOne) {
  EXPECT_EQ(upperCase("abc-XYZ_09"), u"ABC-XYZ_09");
  // Each pair of bytes becomes one UTF-16 unit: C3 A4 is U+00E4, which maps to U+00C4.
  EXPECT_EQ(upperCase("\xc3\xa4\xc3\xb6\xc3\xbc"), u"\u00c4\u00d6\u00dc");
  EXPECT_EQ(upperCase(""), u"");
  // Bad bytes become U+FFFD rather than failing.
  EXPECT_EQ(upperCase("a\xff"), u"A\ufffd");
}

}  // namespace
}  // namespace vintrel::config
