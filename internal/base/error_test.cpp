/*
 * Checks that wrapping joins texts and keeps causes and details reachable, and that identity
 * follows copies rather than wording.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace vintrel::base {
namespace {

struct Status {
  int code;
};

const Error errSentinel("sentinel");

TEST(Error, WrapKeepsCauseReachable) {
  Error inner("access is denied");
  Error outer = wrap("couldn't make C:\\x private", inner);
  EXPECT_EQ(outer.text(), "couldn't make C:\\x private: access is denied");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "access is denied");
  EXPECT_TRUE(outer.is(inner));
  // The chain runs from outer to cause only, so the inner error doesn't know its wrapper.
  EXPECT_FALSE(inner.is(outer));
}

TEST(Error, IdentityIsNotText) {
  // Constructing again allocates a new Impl, while the copy below shares the sentinel's.
  Error same_text("sentinel");
  EXPECT_FALSE(same_text.is(errSentinel));
  Error copy = errSentinel;
  EXPECT_TRUE(copy.is(errSentinel));
  EXPECT_TRUE(wrap("a", wrap("b", errSentinel)).is(errSentinel));
}

TEST(Error, DetailFoundThroughWrapping) {
  Error e = wrap("outer", Error::withDetail("the dashboard answered 400", Status{400}));
  ASSERT_NE(e.as<Status>(), nullptr);
  EXPECT_EQ(e.as<Status>()->code, 400);
  EXPECT_EQ(Error("plain").as<Status>(), nullptr);
  // any_cast matches the exact type, so a Status holding 400 isn't found as an int.
  EXPECT_EQ(e.as<int>(), nullptr);
}

TEST(Error, ResultCarriesEitherSide) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return fail("no");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  ASSERT_FALSE(f(false));
  EXPECT_EQ(f(false).error().text(), "no");
}

}  // namespace
}  // namespace vintrel::base
