// The installer program: picks how to show the dialog, runs it to its end
// and turns the outcome into the exit status.
#pragma once

#include <memory>
#include <string>

namespace platform {
class DialogHost;
}

namespace tessary {

class CTessaryApp {
public:
    /// Exit statuses: a setup program ran; nothing could be run.
    static constexpr int kExitRan = 0;
    static constexpr int kExitNothingRun = 1;

    /// The host the TESSARY_UI setting asks for ("gtk", "terminal", "none";
    /// empty: a window when a display can be opened, else the terminal).
    /// A window that cannot be opened falls back to the terminal.
    static std::unique_ptr<platform::DialogHost> MakeHost(const std::string& ui);

    /// Runs the installer: 0 when a setup program ran, 1 when nothing could
    /// be run, 128 + the signal after SIGINT or SIGTERM.
    int Run();
};

}  // namespace tessary
