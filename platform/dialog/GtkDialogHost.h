// The dialog as a GTK 3 window of fixed size: a title bar with the title and
// no close button, the message, the "Progress: " label with the percentage
// and the progress bar.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "platform/dialog/DialogHost.h"

// GTK types, declared here so that users of the host need no GTK headers.
typedef struct _GtkWidget GtkWidget;
typedef struct _GMainLoop GMainLoop;

namespace platform {

class GtkDialogHost : public DialogHost {
public:
    /// A host on the display, or null when GTK cannot open one.
    static std::unique_ptr<GtkDialogHost> Create();
    ~GtkDialogHost() override;

    int RunModal(DialogClient& client) override;
    void Quit(int status) override;
    void PostMessage(unsigned message) override;
    void SetTimer(int id, int intervalMs) override;
    void KillTimer(int id) override;
    void SetTitle(const std::string& title) override;
    void SetMessageText(const std::string& text) override;
    void SetProgressRange(int low, int high) override;
    void SetProgressPosition(int position) override;
    void SetPercentText(const std::string& text) override;
    /// The window shows the percentage only, as it always has.
    void SetProgressDetails(const std::string&) override {}
    void Hide() override;
    void ShowError(const std::string& text, const std::string& caption) override;
    /// The text in the window (shown again if hidden); the close that
    /// follows waits kFailureShownMs so it can be read.
    void ShowFailure(const std::string& text) override;

    static constexpr unsigned kFailureShownMs = 4000;

private:
    struct TimerTick;
    struct PostedMessage;

    GtkDialogHost();
    void BuildWindow();
    static int OnTimerSource(void* data);
    static int OnPostedSource(void* data);
    static int OnQuitSource(void* data);
    static int OnFailureShownSource(void* data);

    DialogClient* client_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* titleBar_ = nullptr;
    GtkWidget* message_ = nullptr;
    GtkWidget* percent_ = nullptr;
    GtkWidget* progressRow_ = nullptr;
    GtkWidget* progress_ = nullptr;
    int low_ = 0;
    int high_ = 100;
    std::map<int, unsigned> timers_;  // timer id -> GLib source id
    std::atomic<int> exitStatus_{0};
    bool failureShown_ = false;  // the next close waits kFailureShownMs
    unsigned failureClose_ = 0;  // GLib source of that delayed close, or 0
};

}  // namespace platform
