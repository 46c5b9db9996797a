/*
 * Puts a WebKit view in a GTK window and connects both to the application. build() creates the
 * widgets, connects the signal handlers and loads the page last; the callbacks reach their Window
 * through the data pointer. A page message passes an origin check on its way to deliver_message(),
 * and its answer returns through a sink that moves to the main thread when needed. Window changes
 * go to DesktopApp as WindowEvent values. When GTK destroys the widgets, destroyed() disconnects
 * the handlers and nulls both pointers, which the methods acting on the widgets test first.
 */
#include "app/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "app/bridge_protocol.h"
#include "app/bridge_script.h"
#include "app/desktop_app.h"
#include "app/dispatcher.h"
#include "app/main_thread.h"
#include "app/scheme.h"
#include "app/tray_icons.h"
#include "telemetry/log.h"

namespace quorvane::app {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::app::window";

// True when the calling thread owns GLib's default main context, the one the GTK loop runs.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// The reply object of one page call and the script context its value is made
// in. Both are WebKit objects: referenced and released on the main thread
// only, and kept until the answer is given even when the window closes first.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // The last holder may let go on any thread. The pointers are copied into locals because a posted
  // release runs after this object is gone, so it must not capture this.
  ~PendingReply() {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_main_thread()) {
      release();
    } else {
      post_to_main(release);
    }
  }

  // WebKit gets a JavaScript string holding the envelope text. The local reference to the value is
  // dropped after the reply has been handed over.
  void send(const std::string& envelope) {  // main thread
    JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Takes ownership of a string allocated by GLib and frees it after copying; null becomes an empty
// string.
std::string gstring(char* owned) {
  std::string out = owned != nullptr ? owned : "";
  g_free(owned);
  return out;
}

}  // namespace

// Parses the URL instead of comparing prefixes, so a host that merely begins with the app's name
// does not match. A port of -1 means that none was written: the app's own address with :80 added
// is refused, as is one with a user name. The scheme is compared without regard to case, the host
// exactly.
bool is_app_url(std::string_view url) {
  // The view need not end in a null byte, which g_uri_parse() requires, hence the copy.
  const std::string text(url);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool own = scheme != nullptr &&
                   g_ascii_strcasecmp(scheme, std::string(kAppScheme).c_str()) == 0 &&
                   host != nullptr && std::string_view(host) == kAppHost &&
                   g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
  // scheme and host point into parsed, so the comparison has to be finished before this release.
  g_uri_unref(parsed);
  return own;
}

// The GTK and WebKit callbacks. As a nested type it can reach the private members of Window, and
// the data argument is the Window that build() passed when connecting.
struct Window::Signals {
  static gboolean message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // Commands are taken only while the view shows a page of the app's own origin. FALSE leaves
    // the message unhandled, and no reply object is kept.
    const char* uri = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (uri == nullptr || !is_app_url(uri)) {
      QV_WARN(kTarget, "Ignored a command message from {}", uri != nullptr ? uri : "(no page)");
      return FALSE;
    }
    // Shared because the sink can be copied and can outlive this callback; the reply and its
    // context are released when the last copy is gone.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    ReplySink sink = [pending](InvokeAnswer answer) {
      std::string envelope = answer_envelope(answer);
      if (on_main_thread()) {
        pending->send(envelope);
      } else {
        // The posted task holds its own share of pending, so the reply survives until it runs,
        // even if the sink has been destroyed by then.
        post_to_main([pending, envelope = std::move(envelope)] { pending->send(envelope); });
      }
    };
    // A message that is not a string is passed on as empty text rather than converted.
    const std::string text = jsc_value_is_string(value) ? gstring(jsc_value_to_string(value)) : "";
    deliver_message(*self->app_.dispatcher(), self->app_.handle(), text, std::move(sink));
    // TRUE tells WebKit that the reply is taken care of, either already or later through the sink.
    return TRUE;
  }

  // Decides where the view may go. The app's own URLs load here, http and https links are passed
  // to the desktop's opener, and everything else is refused. Returning TRUE means the decision has
  // been made with use or ignore; FALSE leaves it to WebKit's default.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitURIRequest* request = webkit_navigation_action_get_request(
          webkit_navigation_policy_decision_get_navigation_action(nav));
      QV_WARN(kTarget, "Refused a new window for {}", webkit_uri_request_get_uri(request));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // What remains here is the response decision for a load, which keeps WebKit's default
    // handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(
        webkit_navigation_policy_decision_get_navigation_action(nav));
    const std::string uri = webkit_uri_request_get_uri(request);
    if (is_app_url(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // rfind() with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the URL.
    if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0) {
      QV_INFO(kTarget, "Opening {} with the desktop instead of the window", uri);
      const auto& open = self->app_.url_opener();
      // An unset opener is turned into an error status, so it takes the same logging path as an
      // opener that failed.
      if (auto st = open ? open(uri) : Status(err("no opener")); !st) {
        QV_WARN(kTarget, "Failed to open {}: {}", uri, st.error());
      }
    } else {
      QV_WARN(kTarget, "Refused navigation to {}", uri);
    }
    return TRUE;
  }

  // Returning null gives WebKit no view for a window that the page asks for, so none opens.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Runs before the destruction. FALSE lets GTK's default handler destroy the window, which then
  // emits destroy and leads to destroyed().
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    self->app_.window_event(*self, WindowEvent::CloseRequested);
    return FALSE;  // go on: the window is destroyed
  }

  static void destroy(GtkWidget*, gpointer data) { static_cast<Window*>(data)->destroyed(); }

  static gboolean state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // The event also reports other states, such as maximized or focused. Testing the changed bit
    // keeps those from being announced as a minimize or restore.
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0) {
      self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      self->app_.window_event(*self, WindowEvent::Resized);
    }
    return FALSE;
  }

  static gboolean configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    // GTK sends this event for moves too, so only a new width or height counts. The stored size
    // starts at 0 by 0, which makes the first real size count as a change.
    if (event->width != self->last_width_ || event->height != self->last_height_) {
      self->last_width_ = event->width;
      self->last_height_ = event->height;
      self->app_.window_event(*self, WindowEvent::Resized);
    }
    return FALSE;
  }

  static gboolean focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    self->app_.window_event(*self, WindowEvent::Focused);
    return FALSE;
  }
};

Window::Window(DesktopApp& app, WindowConfig config) : app_(app), config_(std::move(config)) {}

// After destroyed() the window pointer is null and nothing is left to do. Otherwise the handlers
// go first, so that gtk_widget_destroy() cannot call destroyed() on an object that is already
// being deleted.
Window::~Window() {
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_ != nullptr) {
      g_signal_handlers_disconnect_by_data(view_, this);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    }
    gtk_widget_destroy(window_);
  }
}

// Order matters here: the content manager with its script and message handler is ready before the
// view is constructed around it, and loading starts after all signals are connected. The window is
// not shown here; that is left to initial_show() or show().
void Window::build() {
  window_ = gtk_application_window_new(app_.gtk_app());
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config_.title.c_str());
  gtk_window_set_default_size(win, config_.width, config_.height);
  gtk_window_set_resizable(win, config_.resizable);
  gtk_window_set_decorated(win, config_.decorations);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(win, icon);
    // The window keeps its own reference, so the one from window_icon() is dropped.
    g_object_unref(icon);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string origin_pattern = std::string(kAppOrigin) + "/*";
  // A null-terminated list of URL patterns: the script is injected only into pages of the app's
  // origin, in the top frame, before the page's own scripts run.
  const gchar* allow[] = {origin_pattern.c_str(), nullptr};
  const std::string script_text(bridge_script());
  WebKitUserScript* script =
      webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string handler(kBridgeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  // The detail after the double colon limits the signal to messages sent to this one handler name.
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(Signals::message), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The mere presence of the variable counts: even an empty value turns the developer tools on.
  webkit_settings_set_enable_developer_extras(settings, g_getenv("QUORVANE_DEVTOOLS") != nullptr);
  // A driven run keeps the page's console lines beside the program's own log.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, app_.automation());

  // A driver only takes a view made for it; normal starts never make one.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_web_context(),
                                       "user-content-manager", content, "settings", settings,
                                       "is-controlled-by-automation",
                                       app_.automation() ? TRUE : FALSE, nullptr));
  // The view holds its own references to both objects, so the ones from their creation are
  // released.
  g_object_unref(content);
  g_object_unref(settings);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(Signals::create), this);
  // The container takes over the view's floating reference. view_ is therefore a borrowed pointer
  // that is valid only as long as the window's widgets are.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(Signals::delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(Signals::destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(Signals::state_event), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(Signals::configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(Signals::focus_in), this);

  webkit_web_view_load_uri(view_, app_url(config_.page).c_str());
}

// Applies the configured visibility only if nothing has decided it before: an earlier show() makes
// this do nothing, and after a hide() the window stays hidden even when the configuration says
// visible.
void Window::initial_show() {
  if (shown_once_) return;
  if (hide_requested_ || !config_.visible) return;
  show();
  if (config_.focus) focus();
}

void Window::destroyed() {
  // GTK is tearing the widgets down: no signal may reach this object again,
  // and nothing here touches the widgets any more.
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  }
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  // Both pointers are cleared before the application is told, so a call to show(), close() or
  // deliver_event() made from there does nothing. No member is used after that last call.
  window_ = nullptr;
  view_ = nullptr;
  app_.window_destroyed(*this);
}

bool Window::is_minimized() const { return window_ != nullptr && minimized_; }

bool Window::is_visible() const { return window_ != nullptr && gtk_widget_get_visible(window_); }

void Window::show() {
  if (window_ == nullptr) return;
  // Cancels an earlier hide(), so that hide_requested_ reflects the latest request.
  hide_requested_ = false;
  shown_once_ = true;
  gtk_widget_show_all(window_);
  if (minimized_) {
    gtk_window_deiconify(GTK_WINDOW(window_));
    // Shown again means not minimized, whether or not a window manager
    // confirms it with a state change.
    minimized_ = false;
  }
}

void Window::hide() {
  // Recorded even when there is no window yet, so that initial_show() respects it.
  hide_requested_ = true;
  if (window_ != nullptr) gtk_widget_hide(window_);
}

void Window::focus() {
  if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
}

// minimized_ is not set here; it follows when the window manager reports the new state to
// state_event().
void Window::minimize() {
  if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
}

void Window::close() {
  // Goes through delete-event like the close button, so CloseRequested is reported before the
  // widgets are destroyed.
  if (window_ != nullptr) gtk_window_close(GTK_WINDOW(window_));
}

// Name and payload travel as named arguments of a fixed function body instead of being pasted into
// script text, so quotes or line breaks in them cannot alter the code that runs. Without a view
// the event is dropped.
void Window::deliver_event(const std::string& event, const std::string& payload_json) {
  if (view_ == nullptr) return;
  // GVariant strings must be valid UTF-8 without null bytes; an event name that breaks this is
  // dropped silently.
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr)) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  const std::string body(emit_function_body());
  // The call takes over the floating dictionary from g_variant_builder_end(). With no callback
  // given, it returns at once and the script's result or error is not collected.
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), static_cast<gssize>(body.size()), g_variant_builder_end(&args), nullptr,
      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quorvane::app
