#include "shell/TessaryApp.h"

#include <cstdlib>
#include <iostream>

#include "common/Settings.h"
#include "platform/dialog/GtkDialogHost.h"
#include "platform/dialog/QueuedDialogHost.h"
#include "platform/dialog/TerminalDialogHost.h"
#include "platform/dialog/TerminationSignals.h"
#include "shell/DiagnosticLog.h"
#include "shell/FailureAdvice.h"
#include "shell/TessaryDlg.h"

namespace tessary {
namespace {

bool HasDisplay() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

}  // namespace

std::unique_ptr<platform::DialogHost> CTessaryApp::MakeHost(const std::string& ui) {
    if (ui == "none") return std::make_unique<platform::QueuedDialogHost>();
    if (ui == "gtk" || (ui.empty() && HasDisplay())) {
        if (auto host = platform::GtkDialogHost::Create()) return host;
        if (ui == "gtk") std::cerr << "No display can be opened; showing progress here.\n";
    }
    return std::make_unique<platform::TerminalDialogHost>();
}

int CTessaryApp::Run() {
    // The host outlives the dialog: the dialog's threads post to it until
    // the dialog is destroyed.
    const std::unique_ptr<platform::DialogHost> host = MakeHost(common::GetSetting("TESSARY_UI"));
    int status;
    bool ran;
    {
        CTessaryDlg dialog(*host);
        const platform::TerminationSignals signals([&host, &dialog](int signal) {
            const int exitStatus = platform::TerminationSignals::ExitStatusFor(signal);
            dialog.ForwardSignal(signal);
            if (dialog.IsStarting()) {
                // The dialog's thread waits on the network and would see the
                // quit only when that ends. The download's files survive an
                // end at any moment, as after a kill.
                dialog.LogInterrupted(signal);
                CloseLog();
                std::cerr << advice::kInterrupted << std::endl;
                std::_Exit(exitStatus);
            }
            host->Quit(exitStatus);
        });
        status = host->RunModal(dialog);
        if (status != 0) dialog.OnInterrupted(status - 128);
        ran = dialog.HasRunSetupProgram();
    }
    if (status != 0) return status;
    return ran ? kExitRan : kExitNothingRun;
}

}  // namespace tessary
