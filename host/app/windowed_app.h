#pragma once

// The host with a display: the Qt application, the tray and the windows around the host's
// services. Kept behind this plain header so main() never includes Qt.

#include <filesystem>
#include <functional>

namespace lw {

struct WindowedAppStart
{
    // The app folder whose instance lock this process holds.
    std::filesystem::path folder;
    // Runs once the host serves its instance socket (`--pair` with no host running).
    std::function<void()> afterStart;
};

// Runs the app's event loop; never returns (Quit ends the process).
[[noreturn]] void runWindowedApp(int& argc, char** argv, WindowedAppStart start);

} // namespace lw
