#include "app/startup_routine.h"

namespace app {

void StartupRoutine(device::CommandRunner& runner, device::UserInterface& ui) {
    // The carried tools will be written into the run directory here, before
    // the check, so that the check's bare "adb" finds them.
    device::CheckDeviceConnection(device::ConnectionCheckVariant::StartUp, runner, ui);
}

}  // namespace app
