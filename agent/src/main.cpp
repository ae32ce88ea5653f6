/*
 * Passes the command line to agent_main and returns its exit code.
 */
#include "app/agent_main.h"

int main(int argc, char** argv) { return telvoro::agent_main(argc, argv); }
