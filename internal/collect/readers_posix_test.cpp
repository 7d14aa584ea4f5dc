#include "internal/collect/readers.h"

#include <gtest/gtest.h>

namespace vintrel::collect {
namespace {

// Natively the readers are stand-ins that read nothing, so the collector and the loop
// run there.
TEST(NativeReaders, ReadNothing) {
  EXPECT_EQ(NewHost()->Read(), report::Host{});
  GPUChoice c = OpenGPUs();
  ASSERT_NE(c.reader, nullptr);
  ASSERT_TRUE(c.reason);
  EXPECT_EQ(c.reason->text(), "no GPU reader on this platform");
  EXPECT_TRUE(c.reader->Read().empty());
  c.reader->Close();
  c.reader->Close();
}

}  // namespace
}  // namespace vintrel::collect
