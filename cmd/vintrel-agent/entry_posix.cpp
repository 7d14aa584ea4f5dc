// The native stand-in for vintrel-agent.exe, so the commands run on Linux too.
#include <string>
#include <vector>

#include "cmd/vintrel-agent/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto platform = vintrel::cmd::processPlatform();
  return vintrel::cmd::dispatch(args, platform);
}
