/*
 * Decides whether minimizing hides the main window and whether an exit request goes through, and
 * stops rclone when the program exits. One preference governs the first two and is asked for at
 * each such event, so these handlers keep no copy of it. The tray's quit item gets past it through
 * QuitFlag.
 */
#include "shell/window_events.h"

#include <strings.h>

#include "app/config.h"
#include "shell/memory_trim.h"
#include "telemetry/log.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view kTarget = "quorvane_lib";
constexpr std::string_view kMinimizeToTrayKey = "minimizeToTray";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The static empty reader gives the returned reference something lasting to bind to when no
// services are registered; the preference then counts as on.
const SettingReader& reader_of(app::DesktopApp& app) {
  static const SettingReader kNone;
  auto services = app.handle()->try_state<ShellServices>();
  return services ? services->read_setting : kNone;
}

}  // namespace

bool minimize_to_tray_enabled(const SettingReader& read_setting) {
  if (!read_setting) return true;
  auto value = read_setting(kMinimizeToTrayKey);
  if (!value) {
    QV_WARN(kTarget, "Failed to read minimizeToTray setting, defaulting to true: {}",
            value.error());
    return true;
  }
  if (!value->has_value()) return true;
  // Any other stored text turns the preference off, "1" and an empty text included.
  return ascii_iequals(**value, "true");
}

void on_main_window_event(app::Window& window, app::WindowEvent event,
                          const SettingReader& read_setting) {
  if (window.label() != app::kMainWindowLabel) return;
  // Minimizing is picked up from the resize event, so the window is asked whether it is minimized
  // now; an ordinary resize changes nothing.
  if (event != app::WindowEvent::Resized) return;
  if (window.is_minimized() && minimize_to_tray_enabled(read_setting)) window.hide();
}

void log_rclone_stop(const RcloneStopOutcome& outcome) {
  switch (outcome.kind) {
    case RcloneStop::Stopped:
      QV_INFO(kTarget, "rclone stopped cleanly on app exit");
      break;
    case RcloneStop::NotRunning:
      QV_INFO(kTarget, "rclone was already stopped on app exit");
      break;
    case RcloneStop::Failed:
      QV_WARN(kTarget, "Failed to stop rclone on app exit: {}", outcome.error);
      break;
  }
}

void on_run_event(app::DesktopApp& app, app::RunEvent& event) {
  auto handle = app.handle();
  switch (event.kind) {
    case app::RunEventKind::ExitRequested: {
      auto quit = handle->try_state<QuitFlag>();
      // This comes before the preference, so that quitting works whatever is stored. The flag is
      // not cleared here, so later requests pass too.
      if (quit && quit->value.load()) return;
      if (!minimize_to_tray_enabled(reader_of(app))) return;
      event.request->prevent_exit();
      trim_working_set();
      return;
    }
    case app::RunEventKind::Exit: {
      auto services = handle->try_state<ShellServices>();
      // Without a stop function there is nothing to wait for, and the exit is logged as already
      // stopped.
      RcloneStopOutcome outcome{RcloneStop::NotRunning, {}};
      if (services && services->stop_rclone) outcome = services->stop_rclone();
      log_rclone_stop(outcome);
      return;
    }
  }
}

}  // namespace quorvane::shell
