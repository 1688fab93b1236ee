#pragma once
// What runs once the main window exists and before it is first shown.

#include <functional>

#include "device/device.h"

namespace app {

// Writes the missing tool files (deployTools), then runs the start-up
// connection check, whose bare "adb" then finds them in the run directory.
void StartupRoutine(const std::function<void()>& deployTools, device::CommandRunner& runner,
                    device::UserInterface& ui);

}  // namespace app
