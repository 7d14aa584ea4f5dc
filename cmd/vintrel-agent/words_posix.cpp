/*
 * Supplies the command texts for systems where an administrator's rights come from sudo.
 */
#include "cmd/vintrel-agent/words.h"

namespace vintrel::cmd {

const Words& words() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The tests compare against literals in words_test.h, so a changed text has to change there too.
  static const Words w{
      .needsAdmin = " needs root: run it with sudo",
      .helpHowTo =
          "On the dashboard, AI machines \u203a Add a PC gives a pairing code. Then, in a\n"
          "terminal:\n"
          "\n"
          "  sudo vintrel-agent pair https://dashboard.example.com <code>\n"
          "  sudo vintrel-agent install\n",
      .updateHow = "To install it, run sudo vintrel-agent update.",
      .startsWith = "the system",
      .program = "vintrel-agent",
      .runAsAdmin = "Run it with sudo.",
      .installCommand = "sudo vintrel-agent install",
      // Linux has no tray program: the service is all there is to install.
      .installDoes = "install and start the service (again: updates it)",
      .uninstallDoes = "stop and remove the service, the agent and its token",
  };
  return w;
}

}  // namespace vintrel::cmd
