// The agent's terminate handler, linked into the command tests as into the agent, seen in
// the child processes of death tests.
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

void raise(bool standard) {
  if (standard) throw std::runtime_error("the disk is full");
  throw 42;
}
// Called through a pointer the compiler can't see through, an exception leaving it meets
// the noexcept below at run time.
void (*volatile raiser)(bool) = raise;
void throwFrom(bool standard) noexcept { raiser(standard); }

TEST(TerminateDeathTest, OneLineWithTheExceptionsTextThenAbort) {
  struct Case {
    const char* what;
    bool standard;
    const char* line;
  } cases[] = {
      {"a standard exception", true, "^vintrel-agent: terminate called: the disk is full\n"},
      {"an int", false, "^vintrel-agent: terminate called\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(throwFrom(c.standard), ::testing::ExitedWithCode(3), c.line);
  }
  EXPECT_EXIT(std::terminate(), ::testing::ExitedWithCode(3), "^vintrel-agent: terminate called\n");
}

}  // namespace
