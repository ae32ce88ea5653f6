/*
 * Builds the run loop's set of subsystem bindings, each from its own factory, and returns the set
 * by value. The members are unique pointers, so the caller becomes the sole owner of the bindings.
 */
#include "app/neighbours.h"

#include "app/bridge_binding.h"
#include "app/host_binding.h"
#include "app/monitor_binding.h"
#include "app/self_update_binding.h"
#include "app/vipd_binding.h"

namespace telvoro {

RunLoopNeighbours default_run_loop_neighbours() {
    RunLoopNeighbours neighbours;
    neighbours.automation = new_host_context_builder();
    neighbours.host = new_host_thread_starter();
    neighbours.bridge = new_control_session_starter();
    neighbours.monitor = new_device_monitor_tick();
    neighbours.vipd = new_vipd_supervisor();
    neighbours.held_sessions = new_held_sessions_binding();
    neighbours.self_update = new_self_update();
    return neighbours;
}

}  // namespace telvoro
