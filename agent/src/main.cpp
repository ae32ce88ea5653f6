#include "app/agent_main.h"
#include "base/thread.h"

int main(int argc, char** argv) { return telvoro::end_process(telvoro::agent_main(argc, argv)); }
