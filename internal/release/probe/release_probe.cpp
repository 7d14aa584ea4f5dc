// A program that holds the release package, for the check of its import table.
#include <cstdio>

#include "internal/release/release.h"

int main(int argc, char**) {
  auto key = vintrel::release::PublicKey();
  bool ok = vintrel::release::verifyEd25519(key, "", std::string(64, '\0'));
  auto checker = vintrel::release::NewChecker();
  std::printf("%d %zu %d\n", ok, checker.repo().size(), argc);
  return 0;
}
