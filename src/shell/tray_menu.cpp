/*
 * Builds the tray icon and its menu, keeps them in step with the program's status and carries out
 * the menu clicks. build_tray registers the state objects first and creates the icon after them;
 * the presenter given to TrayState then passes a status on to the icon. The callbacks hold the app
 * weakly and look it up at each call, so they neither keep it alive nor use it once it is gone.
 * Autostart and ShellServices are optional here: what depends on them is skipped when they are not
 * registered.
 */
#include "shell/tray_menu.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "app/autostart.h"
#include "app/main_thread.h"
#include "app/tray.h"
#include "app/tray_state.h"
#include "shell/main_window.h"
#include "shell/shell_state.h"
#include "telemetry/log.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view kTrayTarget = "quorvane_lib::tray";
constexpr std::string_view kTarget = "quorvane_lib";
constexpr guint kMenuThemePriority = 600;
constexpr std::string_view kLaunchAtStartupKey = "launchAtStartup";

constexpr const char* kMenuCss = R"CSS(
menu, menu menuitem { background-color: #1f2937; color: #f8fafc; }
menu { border: 1px solid #334155; padding: 4px 0; }
menu menuitem { min-height: 28px; padding: 4px 12px; }
menu menuitem:hover, menu menuitem:selected { background-color: #2563eb; color: #ffffff; }
menu menuitem:disabled, menu menuitem:disabled label { color: #94a3b8; }
menu menuitem label { color: #f8fafc; }
menu menuitem:hover label, menu menuitem:selected label { color: #ffffff; }
menu menuitem check { color: #f8fafc; background-color: transparent; }
menu menuitem check:checked { color: #ffffff; background-color: #2563eb; }
)CSS";

// Several kinds share an image: Conflicts and Pending both call for attention, while Paused,
// Synced and Unsynced look idle. With no default label the compiler can warn when a new kind is
// added; until it gets a case it shows as Idle.
app::TrayImage image_of(app::StatusKind kind) {
  switch (kind) {
    case app::StatusKind::Syncing:
      return app::TrayImage::Syncing;
    case app::StatusKind::Conflicts:
    case app::StatusKind::Pending:
      return app::TrayImage::Attention;
    case app::StatusKind::Errors:
      return app::TrayImage::Error;
    case app::StatusKind::Paused:
    case app::StatusKind::Synced:
    case app::StatusKind::Unsynced:
      break;
  }
  return app::TrayImage::Idle;
}

// Starts from what the launcher reports, not from the stored preference, and derives the stored
// text, the menu label and the event from that one reading. If it was on, they become "false", the
// Off label and "false".
void toggle_autostart(app::DesktopApp& app) {
  auto handle = app.handle();
  auto launcher = handle->try_state<app::Autostart>();
  if (!launcher) return;
  auto enabled = launcher->is_enabled();
  if (!enabled) return;  // cannot tell the state: change nothing
  const bool was_enabled = *enabled;
  (void)(was_enabled ? launcher->disable() : launcher->enable());

  const std::string stored = was_enabled ? "false" : "true";
  if (auto services = handle->try_state<ShellServices>(); services && services->write_setting) {
    // A failed save is only logged; the label and the event below still follow.
    if (auto st = services->write_setting(kLaunchAtStartupKey, stored); !st) {
      QV_ERROR(kTarget, "Failed to save launchAtStartup setting from tray: {}", st.error());
    }
  }
  if (auto item = handle->try_state<app::AutostartMenuItem>()) {
    if (auto st = item->set_text(was_enabled ? kAutostartOffText : kAutostartOnText); !st) {
      QV_WARN(kTarget, "Failed to update autostart tray menu item: {}", st.error());
    }
  }
  (void)handle->emit("settings:changed",
                     nlohmann::json{{"key", std::string(kLaunchAtStartupKey)}, {"value", stored}});
}

}  // namespace

void install_menu_theme() {
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) {
    QV_WARN(kTrayTarget, "Could not install Linux tray menu theme: no default GTK screen");
    return;
  }
  GtkCssProvider* provider = gtk_css_provider_new();
  GError* error = nullptr;
  // The length of -1 tells GTK that the text ends at its NUL.
  if (!gtk_css_provider_load_from_data(provider, kMenuCss, -1, &error)) {
    QV_WARN(kTrayTarget, "Could not load Linux tray menu theme CSS: {}",
            error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    g_object_unref(provider);
    return;
  }
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                            kMenuThemePriority);
  // The screen keeps its own reference to the provider, so dropping this one leaves the theme
  // installed.
  g_object_unref(provider);
}

// The presenter answers false when there is no icon to draw on, which is not an error. The first
// step that fails ends the update, so a failed tooltip leaves the new image beside the old status
// line.
app::TrayState::Presenter tray_presenter(std::weak_ptr<app::DesktopApp> app) {
  return [app = std::move(app)](const app::OverallStatus& status) -> Result<bool> {
    auto self = app.lock();
    app::TrayIcon* tray = self ? self->tray() : nullptr;
    if (tray == nullptr || tray->id() != kTrayId) return false;
    if (auto st = tray->set_image(image_of(status.kind)); !st) return err(st.error());
    if (auto st = tray->set_tooltip(fmt::format("Quorvane \u2014 {}", status.text)); !st) {
      return err(st.error());
    }
    if (auto st = tray->set_item_text(kStatusItem, status.text); !st) return err(st.error());
    return true;
  };
}

Status build_tray(app::DesktopApp& app) {
  auto handle = app.handle();
  std::weak_ptr<app::DesktopApp> weak = app.weak_from_this();

  // No-op when the start-up registered its own already.
  handle->manage(app::TrayState::create(app::main_poster(), tray_presenter(weak)));
  // Fetched back because an earlier registration wins: this must be the registered instance, or
  // the republish below would go to the wrong one.
  auto state = handle->managed<app::TrayState>();

  bool autostart_on = false;
  if (auto launcher = handle->try_state<app::Autostart>()) {
    // A state that cannot be read is shown as Off.
    autostart_on = launcher->is_enabled().value_or(false);
  }
  // The item finds the icon at each call, so it can be registered before the icon exists; until
  // then setting its text returns an error.
  handle->manage(
      std::make_shared<app::AutostartMenuItem>([weak](const std::string& text) -> Status {
        auto self = weak.lock();
        app::TrayIcon* tray = self ? self->tray() : nullptr;
        if (tray == nullptr) return err("the tray icon is gone");
        return tray->set_item_text(kAutostartItem, text);
      }));

  install_menu_theme();

  auto tray =
      app::TrayIcon::create(kTrayId,
                            {{kStatusItem, state->status().text, false},
                             {kOpenItem, "Open Quorvane"},
                             {kAutostartItem, autostart_on ? kAutostartOnText : kAutostartOffText},
                             {kQuitItem, "Quit"}},
                            [weak](const std::string& id) {
                              if (auto self = weak.lock()) on_tray_menu_event(*self, id);
                            });
  // The objects registered above stay managed after a failure, but no icon is set.
  if (!tray) return err(std::move(tray).error());
  app.set_tray(std::move(tray).value());
  // What the state derived before the icon existed was not shown yet.
  state->republish();
  return ok();
}

// An id that matches none of the three items, such as that of the status line, does nothing.
void on_tray_menu_event(app::DesktopApp& app, const std::string& item_id) {
  if (item_id == kOpenItem) {
    show_main_window(app);
  } else if (item_id == kQuitItem) {
    auto handle = app.handle();
    handle->manage(std::make_shared<QuitFlag>());  // no-op when registered at set-up
    // The flag must be set before exit is called: on_run_event looks at it when the exit is
    // requested, and without it the minimize-to-tray preference would refuse the quit.
    handle->managed<QuitFlag>()->value.store(true);
    app.exit(0);
  } else if (item_id == kAutostartItem) {
    toggle_autostart(app);
  }
}

}  // namespace quorvane::shell
