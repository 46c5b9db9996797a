#pragma once
// What minimizing, closing and quitting do.

#include "app/desktop_app.h"
#include "app/window.h"
#include "shell/shell_state.h"

namespace quorvane::shell {

// The `minimizeToTray` preference: on when absent or "true" in any letter
// case; a read error counts as on.
[[nodiscard]] bool minimize_to_tray_enabled(const SettingReader& read_setting);

// Hides the main window when it is minimized while the preference is on.
void on_main_window_event(app::Window& window, app::WindowEvent event,
                          const SettingReader& read_setting);

// Exit requested: let through when quitting or the preference is off,
// otherwise refuse it and hand freed memory back. Exit: stop rclone.
void on_run_event(app::DesktopApp& app, app::RunEvent& event);

// The log line for each outcome of stopping rclone at exit.
void log_rclone_stop(const RcloneStopOutcome& outcome);

}  // namespace quorvane::shell
