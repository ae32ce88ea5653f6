#include "app/agent_main.h"

#include <cstdio>

#include "core/options.h"

namespace telvoro {

int agent_main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::printf("telvoro-agent %s\n", kAgentVersion);
    return 0;
}

}  // namespace telvoro
