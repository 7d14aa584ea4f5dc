#include <memory>

#include "internal/collect/readers.h"

namespace vintrel::collect {

namespace {

// Natively there is no Windows to read: every report's host section stays empty.
class emptyHost final : public Host {
 public:
  report::Host Read() override { return {}; }
};

}  // namespace

std::unique_ptr<Host> NewHost() { return std::make_unique<emptyHost>(); }

}  // namespace vintrel::collect
