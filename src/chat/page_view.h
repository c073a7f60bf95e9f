// The native end of the page protocol: a web view showing the chat page, with the start-up script in
// place before the page's own script runs. On Linux it is a WebKitGTK view living on the process's GTK
// thread; the window around it belongs to the window that creates it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chat/page_protocol.h"
#include "common/result.h"

namespace chat {

class PageView {
 public:
  // Called on the GTK thread with each text the page posts through window.ipc.postMessage, one at a
  // time, in the order posted.
  using PostedText = std::function<void(std::string text)>;

  // Creates the view (on the GTK thread; from any thread) and starts loading the page.
  static common::Result<std::unique_ptr<PageView>> create(PostedText on_posted);
  // The same with the view's website data and cache kept under `data_folder` (the web view's own
  // default when none is given).
  static common::Result<std::unique_ptr<PageView>> create(PostedText on_posted,
                                                          std::optional<std::string> data_folder);
  // Destroys the view on the GTK thread; nothing is handed to the callback afterwards.
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // Evaluates "window.__deliver(<json>)" in the page, after every delivery made before it. From any
  // thread; the result and any failure are ignored. Deliveries made while the page still loads are
  // queued by the start-up script and shown once the page's script runs.
  void deliver(const PageMessage& message);
  // Evaluates a script in the page, as deliver does (tests and the window's own needs); `evaluated`,
  // when given, runs on the GTK thread once WebKit has run the script or failed to.
  void evaluate(std::string script, std::function<void()> evaluated = {});

  // The view's GtkWidget*, for the window that shows it; touch it on the GTK thread only.
  void* widget() const;

  struct State;

 private:
  explicit PageView(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace chat
