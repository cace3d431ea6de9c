// Where page requests for the program's own commands leave the shell for the command router.
#include "shell/gtk/app.hpp"

namespace ardeno::shell {

void connect_commands(OutboundQueue&) {}

bool on_invoke(PageRequest) { return false; }

}  // namespace ardeno::shell
