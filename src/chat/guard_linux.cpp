// Linux seam of the local-input guards. The desktop is read over an XCB connection of its own: XCB
// hands errors back as values, so a guarded window that is gone simply passes, and the process-wide
// Xlib error handler is never involved. The confirmation dialog is a GTK dialog on the GTK thread.
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "chat/input_guard.h"
#include "chat/input_guard_linux.h"
#include "chat/page_protocol.h"
#include "common/log.h"
#include "gtk_ui/gtk_ui.h"
#include "input/injection_filter.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include "common/x11_linux.h"
#undef Status

namespace chat {

namespace {

// One connection for the filter, reopened when DISPLAY names another server or the connection broke.
class XcbDesktop final : public DesktopQuery {
 public:
  // Usable for this call; false when no X server can be reached (then everything passes).
  bool connect() {
    const char* env = std::getenv("DISPLAY");
    std::string name = env ? env : "";
    if (conn_ && (xcb_connection_has_error(conn_) || name != name_)) close();
    if (!conn_) {
      // XCB's open takes no Xlib lock, so it cannot close the wait of an open behind a grab by itself;
      // it keeps the process's one rule for opens all the same (common/x11_linux.h).
      std::lock_guard opening(common::x11::opens_and_grabs_mutex());
      conn_ = xcb_connect(name.empty() ? nullptr : name.c_str(), nullptr);
      name_ = name;
      if (xcb_connection_has_error(conn_)) {
        close();
        return false;
      }
      root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    }
    return true;
  }
  ~XcbDesktop() override { close(); }

  std::optional<ScreenRect> window_rect(WindowId window) override {
    auto top = top_level(static_cast<xcb_window_t>(window));
    if (!top) return std::nullopt;
    auto* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, *top), nullptr);
    if (!g) return std::nullopt;
    // A child of the root: its position is in root coordinates; the border belongs to the window.
    ScreenRect r{g->x, g->y, g->x + g->width + 2 * g->border_width, g->y + g->height + 2 * g->border_width};
    free(g);
    return r;
  }

  bool is_foreground(WindowId window) override {
    auto* f = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
    if (!f) return false;
    xcb_window_t focus = f->focus;
    free(f);
    if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT) return false;
    auto mine = top_level(static_cast<xcb_window_t>(window));
    return mine && top_level(focus) == mine;
  }

 private:
  // The ancestor of `w` that is a child of the root (the frame when a window manager reparented it).
  std::optional<xcb_window_t> top_level(xcb_window_t w) {
    for (int depth = 0; depth < 64; ++depth) {
      auto* t = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr);
      if (!t) return std::nullopt;
      xcb_window_t parent = t->parent;
      free(t);
      if (w == root_) return std::nullopt;
      if (parent == root_) return w;
      w = parent;
    }
    return std::nullopt;
  }

  void close() {
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
  }

  xcb_connection_t* conn_ = nullptr;
  std::string name_;
  xcb_window_t root_ = 0;
};

bool drop_injected(const input::InjectedPress& press) {
  static std::mutex mutex;
  static XcbDesktop* desktop = new XcbDesktop;  // used until the process ends, by the injecting thread
  auto members = guarded_windows().members();
  if (members.empty()) return false;
  std::lock_guard lock(mutex);
  if (!desktop->connect()) return false;
  if (press.kind == input::InjectedPress::Kind::Key) return swallow_key(KeyEvent{true, true}, members, *desktop);
  MouseEvent e;
  e.message = press.kind == input::InjectedPress::Kind::LeftButton ? MouseMessage::LeftDown : MouseMessage::RightDown;
  e.injected = true;
  e.x = press.x;
  e.y = press.y;
  return swallow_mouse(e, members, *desktop);
}

// The dialog on the GTK thread; the watch learns its X window before it is mapped, so it is guarded
// from its first frame.
class GtkConfirm final : public ConfirmDialogSeam {
 public:
  WatchResult install_activation_watch(std::function<void(WindowId)> on_activate) override {
    watch_ = std::move(on_activate);
    return {Install::Installed, {}};
  }
  void remove_activation_watch() override { watch_ = nullptr; }

  bool ask_yes_no(const std::string& caption, const std::string& text) override {
    auto answer = std::make_shared<std::promise<bool>>();
    auto answered = answer->get_future();
    auto watch = watch_;
    auto show = [&caption, &text, answer, watch] {
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO,
                                                 "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      gtk_widget_realize(dialog);
      GdkWindow* gdk_window = gtk_widget_get_window(dialog);
      if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) {
        VCA_DEBUG(kLogTarget, "the confirmation dialog could not be shown (no X window)", {"caption", caption});
        gtk_widget_destroy(dialog);
        answer->set_value(false);
        return;
      }
      if (watch) watch(static_cast<WindowId>(gdk_x11_window_get_xid(gdk_window)));
      g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                              auto* a = static_cast<std::shared_ptr<std::promise<bool>>*>(data);
                              VCA_DEBUG(kLogTarget, "confirmation dialog response",
                                        {"window", static_cast<std::uint64_t>(gdk_x11_window_get_xid(
                                                       gtk_widget_get_window(GTK_WIDGET(d))))},
                                        {"response", static_cast<std::int64_t>(response)});
                              (*a)->set_value(response == GTK_RESPONSE_YES);
                              // Answered once: later responses (the destroy below) find no promise.
                              g_signal_handlers_disconnect_by_data(d, data);
                              gtk_widget_destroy(GTK_WIDGET(d));
                            }),
                            new std::shared_ptr<std::promise<bool>>(answer),
                            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<bool>>*>(data); },
                            GConnectFlags{});
      gtk_widget_show_all(dialog);
      gtk_window_present(GTK_WINDOW(dialog));
    };
    if (!gtk_ui::run(show)) {
      VCA_DEBUG(kLogTarget, "the confirmation dialog could not be shown (no GTK thread)", {"caption", caption});
      return false;
    }
    if (gtk_ui::on_gtk_thread()) {
      while (answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
    }
    return answered.get();
  }

 private:
  std::function<void(WindowId)> watch_;
};

}  // namespace

void install_local_input_filter() {
  static std::once_flag once;
  std::call_once(once, [] { input::set_injection_filter(drop_injected); });
}

bool guarded_confirm(const std::string& caption, const std::string& text) {
  install_local_input_filter();
  GtkConfirm seam;
  return guarded_confirm_over(seam, caption, text);
}

}  // namespace chat
