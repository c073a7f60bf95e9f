#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/text.h"
#include "credentials_window/message_box.h"
#include "credentials_window/show_id.h"
#include "gtk_ui/gtk_ui.h"

#include <gtk/gtk.h>
#include "service/log_dir.h"

namespace credentials_window {

std::string pipe_path() {
  auto runtime_dir = common::env("XDG_RUNTIME_DIR");
  std::string dir = runtime_dir && !runtime_dir->empty() ? *runtime_dir : "/tmp";
  return fmt::format("{}/VelkarionAIConnect.ShowId-{}", dir, ::getuid());
}

common::Status send_show_id_request() {
  std::string path = pipe_path();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Error(worker_unreachable_error(common::os_error_text(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return common::Error(worker_unreachable_error(common::os_error_text(ENAMETOOLONG)));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return common::Error(worker_unreachable_error(common::os_error_text(err)));
  }
  const char request = '1';
  for (;;) {
    ssize_t n = ::send(fd, &request, 1, MSG_NOSIGNAL);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return common::Error(common::os_error_text(err));
  }
  ::close(fd);
  return common::ok();
}

namespace detail {

namespace {

void on_box_response(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }
void on_box_destroy(GtkWidget*, gpointer gone) {
  auto* promise = static_cast<std::shared_ptr<std::promise<void>>*>(gone);
  (*promise)->set_value();
  delete promise;
}

}  // namespace

void run_message_box(const std::string& text) {
  if (!gtk_ui::start()) {
    // No display to show a box on: the text goes to the system log, where a person reading the
    // journal finds it.
    ::openlog(service::kProductTitle, LOG_PID, LOG_USER);
    ::syslog(LOG_NOTICE, "%s", text.c_str());
    ::closelog();
    return;
  }
  auto gone = std::make_shared<std::promise<void>>();
  auto dismissed = gone->get_future();
  auto show = [&text, &gone] {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), service::kProductTitle);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_box_response), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_box_destroy), new std::shared_ptr<std::promise<void>>(gone));
    gtk_widget_show_all(dialog);
  };
  if (!gtk_ui::run(show)) return;
  dismissed.wait();
}

}  // namespace detail

}  // namespace credentials_window
