/*
 * Runs deployTools, then the start-up connection check through the given runner and interface, in
 * that order.
 */
#include "app/startup_routine.h"

namespace app {

void StartupRoutine(const std::function<void()>& deployTools, device::CommandRunner& runner,
                    device::UserInterface& ui) {
    deployTools();
    device::CheckDeviceConnection(device::ConnectionCheckVariant::StartUp, runner, ui);
}

}  // namespace app
