/*
 * Lets a WebDriver attach to the existing window when the environment switch is on. At start-up,
 * check_automation_args refuses the automation argument without the switch; allow_automation then
 * enables the context and connects automation_started. That handler describes the application to
 * each new session and connects create_web_view, which answers with the view from the supplied
 * source. One AutomationInfo is passed to both handlers as their data.
 */
#include "app/automation.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

#include "telemetry/log.h"

namespace quorvane::app {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::app::automation";

struct AutomationInfo {
  std::string name;
  std::string version;
  AutomationViewSource view;
};

WebKitWebView* create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* info = static_cast<AutomationInfo*>(data);
  WebKitWebView* view = info->view ? info->view() : nullptr;
  // A null view is only logged here and still returned to WebKit.
  if (view == nullptr) QV_WARN(kTarget, "Automation asked for a web view while no window exists");
  return view;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* info = static_cast<AutomationInfo*>(data);
  QV_INFO(kTarget, "Automation session {} started", webkit_automation_session_get_id(session));
  WebKitApplicationInfo* app = webkit_application_info_new();
  webkit_application_info_set_name(app, info->name.c_str());
  // Parts that sscanf cannot read keep their zero: "5.7" is reported as 5.7.0, and text without a
  // leading number as 0.0.0.
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
  (void)std::sscanf(info->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(app, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, app);
  webkit_application_info_unref(app);
  // The session lives as long as the context holds it; the info lives for the
  // whole run (the context is never freed).
  g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view), data);
}

}  // namespace

bool automation_switch(const char* env_value) {
  // Exact comparison, so "true", "01" and an empty value leave it off. The null test must come
  // first, as a string_view cannot be built from null.
  return env_value != nullptr && std::string_view(env_value) == "1";
}

Status check_automation_args(const std::vector<std::string>& args, bool switch_on) {
  if (switch_on) return {};
  for (const auto& a : args) {
    // Only the exact argument counts; "--automation=x" does not match.
    if (a == kAutomationArg) {
      return err(std::string(kAutomationArg) +
                 " is refused: the program allows automation only "
                 "when started with " +
                 std::string(kAutomationEnv) + "=1");
    }
  }
  return {};
}

void allow_automation(WebKitWebContext* context, const std::string& app_name,
                      const std::string& app_version, AutomationViewSource view) {
  // Owned by the signal connection below, whose destroy callback deletes it when the handler goes
  // away. Sessions borrow the same pointer without owning it, so the context's handler must stay
  // connected while a session can still ask for a view.
  auto* info = new AutomationInfo{app_name, app_version, std::move(view)};
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect_data(
      context, "automation-started", G_CALLBACK(automation_started), info,
      [](gpointer data, GClosure*) { delete static_cast<AutomationInfo*>(data); },
      static_cast<GConnectFlags>(0));
  QV_WARN(kTarget, "Automation is allowed: a WebDriver may control the window");
}

}  // namespace quorvane::app
