#pragma once
// Remote control of the window's web view by a WebDriver (WebKitWebDriver),
// for end-to-end tests of the real program. Off in every normal run: only a
// start with QUORVANE_AUTOMATION=1 in its environment lets a driver attach.
//
// WebKitWebDriver starts the program named in its session capabilities with
// the arguments listed there and WEBKIT_INSPECTOR_SERVER set; it passes
// "--automation" only to its own default browser. A test names the argument
// itself, so that the start is marked as driven on the command line too.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace quorvane::app {

inline constexpr std::string_view kAutomationEnv = "QUORVANE_AUTOMATION";
inline constexpr std::string_view kAutomationArg = "--automation";

// True only for the value "1" (a missing variable is null).
[[nodiscard]] bool automation_switch(const char* env_value);

// "--automation" among the arguments (the program path included) is an error
// unless the switch is on: a driven start must never happen by accident.
[[nodiscard]] Status check_automation_args(const std::vector<std::string>& args, bool switch_on);

// The web view a driver's session gets for its browsing context; null when
// the window is gone.
using AutomationViewSource = std::function<WebKitWebView*()>;

// Allows automation on the context and answers every session with the web
// view from `view`. The application name and version are what the driver
// reports as browserName and browserVersion. Main thread only.
void allow_automation(WebKitWebContext* context, const std::string& app_name,
                      const std::string& app_version, AutomationViewSource view);

}  // namespace quorvane::app
