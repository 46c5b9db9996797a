#pragma once
// The tray icon "main", its three-item menu and what the items do.

#include <string>

#include "app/desktop_app.h"
#include "base/result.h"

namespace quorvane::shell {

inline constexpr const char* kTrayId = "main";
inline constexpr const char* kOpenItem = "open";
inline constexpr const char* kAutostartItem = "autostart";
inline constexpr const char* kQuitItem = "quit";
inline constexpr const char* kAutostartOnText = "Run at Startup: On";
inline constexpr const char* kAutostartOffText = "Run at Startup: Off";

// Creates and registers the TrayState and the AutostartMenuItem, installs the
// menu theme and shows the tray icon. Errors are those of creating the icon.
Status build_tray(app::DesktopApp& app);

// The dark style sheet of the tray's pop-up menu.
void install_menu_theme();

void on_tray_menu_event(app::DesktopApp& app, const std::string& item_id);

}  // namespace quorvane::shell
