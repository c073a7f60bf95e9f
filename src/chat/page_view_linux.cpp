// WebKitGTK implementation of the page view. Every GTK and WebKit call runs on the GTK thread; the
// callback's owner can go away at any time, so the signal holds the shared state, not the PageView.
#include "chat/page_view.h"

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "chat/page.h"
#include "gtk_ui/gtk_ui.h"

#include <webkit2/webkit2.h>
#undef Status

namespace chat {

// A script on its way into the page, with what to run once WebKit has run it.
struct PageScript {
  std::string text;
  std::function<void()> evaluated;
};

struct PageView::State {
  WebKitWebView* view = nullptr;  // GTK thread only
  // Scripts evaluated before the page's document exists would run in the empty document it replaces:
  // they wait for the load to commit (GTK thread only).
  bool committed = false;
  std::vector<PageScript> held;
  std::mutex mutex;
  PostedText on_posted;  // cleared when the PageView goes
};

namespace {

// The name the start-up script posts to: window.webkit.messageHandlers.ipc.
constexpr const char* kHandlerName = "ipc";

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* state = static_cast<std::shared_ptr<PageView::State>*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;  // the page posts texts only
  gchar* text = jsc_value_to_string(value);
  std::string posted = text ? text : "";
  g_free(text);
  PageView::PostedText callback;
  {
    std::lock_guard lock((*state)->mutex);
    callback = (*state)->on_posted;
  }
  if (callback) callback(std::move(posted));
}

// WebKit runs the script in the web process and reports back here on the GTK thread; the result and
// any failure are ignored.
void on_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void()>> evaluated(static_cast<std::function<void()>*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
  if (*evaluated) (*evaluated)();
}

void run_script(PageView::State& state, PageScript script) {
  const bool watched = static_cast<bool>(script.evaluated);
  webkit_web_view_evaluate_javascript(state.view, script.text.c_str(), static_cast<gssize>(script.text.size()),
                                      nullptr, nullptr, nullptr, watched ? on_script_done : nullptr,
                                      watched ? new std::function<void()>(std::move(script.evaluated)) : nullptr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& state = **static_cast<std::shared_ptr<PageView::State>*>(data);
  if (event != WEBKIT_LOAD_COMMITTED || state.committed) return;
  state.committed = true;
  auto held = std::move(state.held);
  for (auto& script : held) run_script(state, std::move(script));
}

void free_state(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PageView::State>*>(data); }

WebKitWebView* create_view(const std::shared_ptr<PageView::State>& state, const std::optional<std::string>& data_folder) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script(ipc_bootstrap_script());
  WebKitUserScript* bootstrap =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bootstrap);
  webkit_user_script_unref(bootstrap);
  g_signal_connect_data(content, "script-message-received::ipc", G_CALLBACK(on_script_message),
                        new std::shared_ptr<PageView::State>(state), free_state, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler(content, kHandlerName);
  WebKitWebView* view = nullptr;
  if (data_folder) {
    std::string cache = *data_folder + "/cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_folder->c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);  // the context holds it
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        nullptr));
    g_object_unref(context);  // the view holds it
  } else {
    view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  }
  g_object_unref(content);  // the view holds it
  g_object_ref_sink(view);  // ours until the PageView goes, whatever window holds it meanwhile
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed),
                        new std::shared_ptr<PageView::State>(state), free_state, GConnectFlags{});
  std::string page(chat_page_html());
  webkit_web_view_load_html(view, page.c_str(), nullptr);
  return view;
}

}  // namespace

common::Result<std::unique_ptr<PageView>> PageView::create(PostedText on_posted) {
  return create(std::move(on_posted), std::nullopt);
}

common::Result<std::unique_ptr<PageView>> PageView::create(PostedText on_posted, std::optional<std::string> data_folder) {
  auto state = std::make_shared<State>();
  state->on_posted = std::move(on_posted);
  auto made = gtk_ui::run([state, &data_folder] {
    state->view = create_view(state, data_folder);
    return state->view != nullptr;
  });
  if (!made) return std::move(made).error().context("creating the page view");
  if (!*made) return common::Error("WebKit could not create the view");
  return std::unique_ptr<PageView>(new PageView(state));
}

PageView::~PageView() {
  {
    std::lock_guard lock(state_->mutex);
    state_->on_posted = nullptr;
  }
  gtk_ui::post([state = state_] {
    if (!state->view) return;
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(state->view)))
      gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(state->view));
    g_object_unref(state->view);
    state->view = nullptr;
  });
}

void PageView::deliver(const PageMessage& message) { evaluate(delivery_script(message)); }

void PageView::evaluate(std::string script, std::function<void()> evaluated) {
  gtk_ui::post([state = state_, script = PageScript{std::move(script), std::move(evaluated)}]() mutable {
    if (!state->view) return;
    if (!state->committed) {
      state->held.push_back(std::move(script));
      return;
    }
    run_script(*state, std::move(script));
  });
}

void* PageView::widget() const { return state_->view; }

}  // namespace chat
