#pragma once
// The tray icon "main", its menu (the program's status line, then three
// items) and what the items do.

#include <memory>
#include <string>

#include "app/desktop_app.h"
#include "app/tray_state.h"
#include "base/result.h"

namespace quorvane::shell {

inline constexpr const char* kTrayId = "main";
inline constexpr const char* kStatusItem = "status";
inline constexpr const char* kOpenItem = "open";
inline constexpr const char* kAutostartItem = "autostart";
inline constexpr const char* kQuitItem = "quit";
inline constexpr const char* kAutostartOnText = "Run at Startup: On";
inline constexpr const char* kAutostartOffText = "Run at Startup: Off";

// Shows a status on the tray icon "main" of `app`: its image, its tooltip
// and the menu's status line.
[[nodiscard]] app::TrayState::Presenter tray_presenter(std::weak_ptr<app::DesktopApp> app);

// Creates and registers the TrayState and the AutostartMenuItem, installs the
// menu theme and shows the tray icon. Errors are those of creating the icon.
Status build_tray(app::DesktopApp& app);

// The dark style sheet of the tray's pop-up menu.
void install_menu_theme();

void on_tray_menu_event(app::DesktopApp& app, const std::string& item_id);

}  // namespace quorvane::shell
