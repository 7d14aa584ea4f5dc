// The words of the commands that name the platform's own things: how to get an
// administrator's rights, how to type the commands, what the service starts with.
#pragma once

#include <string_view>

namespace vintrel::cmd {

struct Words {
  // After the operation's name in needAdmin's error.
  std::string_view needsAdmin;
  // The help text's lines between its first line and "Commands:": how to pair and install.
  std::string_view helpHowTo;
  // The second line of `update --check` when a newer release is there.
  std::string_view updateHow;
  // What the installed service starts with, at the end of install's first line.
  std::string_view startsWith;
  // The program as a command's usage line names it.
  std::string_view program;
  // The last line of a command's help when the command needs an administrator.
  std::string_view runAsAdmin;
  // The command that installs the service, as pair advises it.
  std::string_view installCommand;
  // What install and uninstall do, as the help's command list says it.
  std::string_view installDoes;
  std::string_view uninstallDoes;
};

// This platform's words.
const Words& words();

}  // namespace vintrel::cmd
