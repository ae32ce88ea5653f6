// The `devicelumo` command hands its arguments to the Device Lumo subsystem.

#include "app/commands.h"
#include "devicelumo/command.h"

namespace telvoro {

int run_devicelumo_command(const ArgList& args) { return devicelumo::devicelumo_main(args); }

}  // namespace telvoro
