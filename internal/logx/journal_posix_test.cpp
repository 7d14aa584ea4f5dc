#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/logx/logx.h"
#include "tests/support/env.h"

namespace vintrel::logx {
namespace {

TEST(JournalPosix, StandardErrorIsTheNamedStream) {
  struct stat st {};
  ASSERT_EQ(::fstat(2, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  {
    test::ScopedEnv e("JOURNAL_STREAM", mine);
    EXPECT_TRUE(stderrIsJournal());
  }
  {
    // Standard error redirected elsewhere: the variable names another stream.
    test::ScopedEnv e("JOURNAL_STREAM",
                      std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1));
    EXPECT_FALSE(stderrIsJournal());
  }
  test::ScopedEnv e("JOURNAL_STREAM", std::nullopt);
  EXPECT_FALSE(stderrIsJournal());
}

}  // namespace
}  // namespace vintrel::logx
