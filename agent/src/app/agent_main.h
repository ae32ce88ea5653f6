#pragma once

namespace telvoro {

// The whole program's entry: picks the role from argv[0], the first words and the
// command table, runs it, and returns the process's exit code.
int agent_main(int argc, char** argv);

}  // namespace telvoro
