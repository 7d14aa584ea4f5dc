// Prints the agent's service as the status command and the tray program see it:
// the state's text and whether this process may start and stop it ("running yes").
#include <cstdio>
#include <string>

#include "internal/service/state.h"

int main() {
  vintrel::service::Queried q = vintrel::service::Query();
  std::printf("%s %s\n", std::string(vintrel::service::String(q.state)).c_str(),
              q.canControl ? "yes" : "no");
  return 0;
}
