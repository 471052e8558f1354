#include "platform/dialog/GtkDialogHost.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace platform {
namespace {

// The layout after the GNOME HIG: 12 px around the content, 12 px between
// the message and the progress label, 6 px between the label and its bar,
// and a fixed width that holds the message on two lines.
constexpr int kMargin = 12;
constexpr int kMessageGap = 12;
constexpr int kBarGap = 6;
constexpr int kContentWidth = 456;

/// Our own icon: a white arrow into a tray on a blue rounded square.
GdkPixbuf* DrawIcon(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, size / 64.0, size / 64.0);
    const double r = 12;
    cairo_new_sub_path(cr);
    cairo_arc(cr, 64 - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, 64 - r, 64 - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, 64 - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.13, 0.40, 0.75);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 27, 10, 10, 22);
    cairo_fill(cr);
    cairo_move_to(cr, 16, 30);
    cairo_line_to(cr, 48, 30);
    cairo_line_to(cr, 32, 46);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_rectangle(cr, 12, 50, 40, 5);
    cairo_fill(cr);
    cairo_destroy(cr);
    GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return icon;
}

}  // namespace

struct GtkDialogHost::TimerTick {
    GtkDialogHost* host;
    int id;
};

struct GtkDialogHost::PostedMessage {
    GtkDialogHost* host;
    unsigned message;
};

std::unique_ptr<GtkDialogHost> GtkDialogHost::Create() {
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::unique_ptr<GtkDialogHost>(new GtkDialogHost());
}

GtkDialogHost::GtkDialogHost() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    BuildWindow();
}

GtkDialogHost::~GtkDialogHost() {
    for (const auto& [id, source] : timers_) g_source_remove(source);
    // A close still waiting for its failure to be read must not fire into
    // the loop of a later host.
    if (failureClose_ != 0) g_source_remove(failureClose_);
    gtk_widget_destroy(window_);
    // Posted messages still queued hold the host's address: run them out
    // while the host exists, with no client left to call.
    client_ = nullptr;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_loop_unref(loop_);
}

void GtkDialogHost::BuildWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_deletable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    // The close command is disabled: a close request from the window
    // manager (or Alt+F4) is refused.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_true), nullptr);
    // A header bar shows the title in the window itself, also where no
    // window manager draws one; it has no close button.
    titleBar_ = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(titleBar_), FALSE);
    gtk_window_set_titlebar(GTK_WINDOW(window_), titleBar_);

    GList* icons = nullptr;
    icons = g_list_append(icons, DrawIcon(16));
    icons = g_list_append(icons, DrawIcon(64));
    gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
    g_list_free_full(icons, g_object_unref);

    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_set(content, "margin", kMargin, nullptr);
    gtk_widget_set_size_request(content, kContentWidth, -1);
    gtk_container_add(GTK_CONTAINER(window_), content);

    message_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(message_), 0);
    gtk_label_set_line_wrap(GTK_LABEL(message_), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(message_), 1);  // wraps at the box's width
    gtk_box_pack_start(GTK_BOX(content), message_, FALSE, FALSE, 0);

    progressRow_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_margin_top(progressRow_, kMessageGap);
    gtk_box_pack_start(GTK_BOX(progressRow_), gtk_label_new("Progress: "), FALSE, FALSE, 0);
    percent_ = gtk_label_new("0%");
    gtk_box_pack_start(GTK_BOX(progressRow_), percent_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), progressRow_, FALSE, FALSE, 0);

    progress_ = gtk_progress_bar_new();
    gtk_widget_set_margin_top(progress_, kBarGap);
    gtk_box_pack_start(GTK_BOX(content), progress_, FALSE, FALSE, 0);
}

int GtkDialogHost::RunModal(DialogClient& client) {
    client_ = &client;
    client.OnInitDialog();
    gtk_widget_show_all(window_);
    g_main_loop_run(loop_);
    client_ = nullptr;
    return exitStatus_.load();
}

void GtkDialogHost::Quit(int status) {
    exitStatus_.store(status);
    // From any thread: the loop is left on its own thread.
    g_idle_add(&GtkDialogHost::OnQuitSource, this);
}

int GtkDialogHost::OnFailureShownSource(void* data) {
    static_cast<GtkDialogHost*>(data)->failureClose_ = 0;
    return OnQuitSource(data);
}

int GtkDialogHost::OnQuitSource(void* data) {
    auto* host = static_cast<GtkDialogHost*>(data);
    g_main_loop_quit(host->loop_);
    return G_SOURCE_REMOVE;
}

void GtkDialogHost::PostMessage(unsigned message) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkDialogHost::OnPostedSource,
                    new PostedMessage{this, message},
                    [](void* data) { delete static_cast<PostedMessage*>(data); });
}

int GtkDialogHost::OnPostedSource(void* data) {
    const auto* posted = static_cast<PostedMessage*>(data);
    GtkDialogHost* host = posted->host;
    if (posted->message == kCloseMessage && host->failureShown_) {
        host->failureShown_ = false;
        host->failureClose_ =
            g_timeout_add(kFailureShownMs, &GtkDialogHost::OnFailureShownSource, host);
    } else if (posted->message == kCloseMessage) {
        g_main_loop_quit(host->loop_);
    } else if (host->client_) {
        host->client_->OnMessage(posted->message);
    }
    return G_SOURCE_REMOVE;
}

void GtkDialogHost::SetTimer(int id, int intervalMs) {
    KillTimer(id);
    timers_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(intervalMs),
                                     &GtkDialogHost::OnTimerSource, new TimerTick{this, id},
                                     [](void* data) { delete static_cast<TimerTick*>(data); });
}

void GtkDialogHost::KillTimer(int id) {
    const auto found = timers_.find(id);
    if (found == timers_.end()) return;
    g_source_remove(found->second);
    timers_.erase(found);
}

int GtkDialogHost::OnTimerSource(void* data) {
    const auto* tick = static_cast<TimerTick*>(data);
    GtkDialogHost* host = tick->host;
    const int id = tick->id;
    const auto before = host->timers_.find(id);
    if (before == host->timers_.end() || !host->client_) return G_SOURCE_CONTINUE;
    const unsigned source = before->second;
    host->client_->OnTimer(id);
    // The handler may have killed or restarted this timer: then the source
    // is already removed (and `tick` with it).
    const auto after = host->timers_.find(id);
    return after != host->timers_.end() && after->second == source ? G_SOURCE_CONTINUE
                                                                   : G_SOURCE_REMOVE;
}

void GtkDialogHost::SetTitle(const std::string& title) {
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_header_bar_set_title(GTK_HEADER_BAR(titleBar_), title.c_str());
}

void GtkDialogHost::SetMessageText(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(message_), text.c_str());
}

void GtkDialogHost::SetProgressRange(int low, int high) {
    low_ = low;
    high_ = std::max(high, low + 1);
}

void GtkDialogHost::SetProgressPosition(int position) {
    const int clamped = std::clamp(position, low_, high_);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_),
                                  static_cast<double>(clamped - low_) / (high_ - low_));
}

void GtkDialogHost::SetPercentText(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(percent_), text.c_str());
}

void GtkDialogHost::Hide() { gtk_widget_hide(window_); }

void GtkDialogHost::ShowFailure(const std::string& text) {
    // The reason takes the place of the progress: it has nothing to say
    // any more.
    gtk_widget_hide(progressRow_);
    gtk_widget_hide(progress_);
    gtk_label_set_text(GTK_LABEL(message_), text.c_str());
    gtk_widget_show(window_);
    failureShown_ = true;
}

void GtkDialogHost::ShowError(const std::string& text, const std::string& caption) {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

}  // namespace platform
