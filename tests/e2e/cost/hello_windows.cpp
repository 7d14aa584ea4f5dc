// A hello-world built with the agent's flags (startup_cost.sh's reference): what starting
// any such program costs under Wine. It prints what `vintrel-agent version` prints.
#include <cstdio>

int wmain() {
  std::fputs("0.3.0\n", stdout);
  return 0;
}
