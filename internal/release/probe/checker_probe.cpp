// A program that asks for the latest release and compares versions, the way the tray
// program does: it holds the checker alone, so no libsodium may reach it. Only built
// and looked at, never run.
#include <cstdio>

#include "internal/release/release.h"

int main(int argc, char** argv) {
  auto checker = vintrel::release::NewChecker();
  auto latest = checker.Latest(vintrel::base::StopSignal());
  bool newer = vintrel::release::Newer("0.3.0", argc > 1 ? argv[1] : "0.3.1");
  std::printf("%d %d %zu\n", latest.has_value(), newer, checker.repo().size());
  return 0;
}
