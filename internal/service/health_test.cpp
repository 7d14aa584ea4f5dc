#include "internal/service/health.h"

#include <gtest/gtest.h>

namespace vintrel::service {
namespace {

// Who may do what with the key: written out, since it is the whole of its protection.
TEST(HealthSDDL, OnlyTheServiceAndAdministratorsWriteEveryoneReads) {
  EXPECT_EQ(healthSDDL(),
            "D:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)"
            "(A;;0x2001b;;;S-1-5-80-3158493053-195112080-4293256258-336966926-2373619112)");
}

}  // namespace
}  // namespace vintrel::service
