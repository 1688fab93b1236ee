#pragma once
// What runs once the main window exists and before it is first shown.

#include "device/device.h"

namespace app {

void StartupRoutine(device::CommandRunner& runner, device::UserInterface& ui);

}  // namespace app
