/*
 * Assembles the application object and connects its handlers without starting the loop. The
 * configuration is built first, on a large-stack thread, because the application is created from
 * it; framework commands, autostart, set-up, window and run handlers follow. The set-up runs later
 * and puts the shared services into the application's state, where the window handler looks them
 * up at each event.
 */
#include "shell/desktop.h"

#include <cstdio>
#include <cstdlib>

#include "app/autostart.h"
#include "app/config.h"
#include "app/framework_commands.h"
#include "base/paths.h"
#include "runtime/runtime.h"
#include "shell/context_thread.h"
#include "shell/main_window.h"
#include "shell/shell_state.h"
#include "shell/start_options.h"
#include "shell/tray_menu.h"
#include "shell/window_events.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view kTarget = "quorvane_lib";
constexpr int kContextFailedExitCode = 101;

app::AppConfig context_or_exit() {
  app::AppConfig config;
  bool built = false;
  auto started = run_on_large_stack([&] {
    // This lambda is the body of a raw thread, where an escaping exception would end the process
    // at once. Catching it leaves `built` false, and the calling thread reports the failure after
    // the join.
    try {
      config = app::generate_context();
      built = true;
    } catch (...) {
      built = false;
    }
  });
  // A thread that never ran aborts; a configuration that threw exits with code 101. Both end the
  // process, so the caller gets a complete configuration or nothing.
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  if (!built) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::exit(kContextFailedExitCode);
  }
  return config;
}

}  // namespace

std::shared_ptr<app::DesktopApp> build_desktop_app(const std::vector<std::string>& args,
                                                   DesktopParts parts) {
  const bool hidden = start_hidden(args);
  auto dispatcher = std::make_shared<app::Dispatcher>(runtime::executor());
  auto desktop =
      app::DesktopApp::create(context_or_exit(), dispatcher, std::move(parts.application_id));

  // Plug-ins, single instance first: a second start hands over in run().
  desktop->on_second_instance(on_second_instance);
  app::register_framework_commands(*dispatcher, desktop);
  if (auto launcher = app::Autostart::for_current_user()) {
    desktop->handle()->manage(std::make_shared<app::Autostart>(std::move(launcher).value()));
  }

  SetupSequence setup = parts.setup ? std::move(parts.setup) : minimal_setup;
  // Captured by value, since the set-up runs after build_desktop_app has returned.
  desktop->on_setup([setup, hidden](app::DesktopApp& app) { return setup(app, hidden); });
  // The application stores this handler, so a shared_ptr captured here would make it own itself
  // and never be freed.
  desktop->on_window_event([weak = std::weak_ptr<app::DesktopApp>(desktop)](
                               app::Window& window, app::WindowEvent event) {
    auto self = weak.lock();
    if (!self) return;
    auto services = self->handle()->try_state<ShellServices>();
    // Before the set-up has managed ShellServices there is nothing to read settings with, and the
    // handler gets an empty reader.
    on_main_window_event(window, event, services ? services->read_setting : SettingReader{});
  });
  if (parts.register_commands) parts.register_commands(*dispatcher);
  desktop->on_run_event(on_run_event);
  return desktop;
}

Status minimal_setup(app::DesktopApp& app, bool start_hidden) {
  // Logging starts here, ahead of the log lines further down. An unresolved data folder stops the
  // set-up, while a missing tray is merely logged.
  if (auto dir = paths::app_data_dir()) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    telemetry::init(*dir);
  } else {
    return err("Failed to resolve app data directory");
  }
  if (app::Window* main = app.get_window(app::kMainWindowLabel)) {
    if (start_hidden) {
      main->hide();
    } else {
      main->focus();
    }
  }
  auto handle = app.handle();
  handle->manage(std::make_shared<QuitFlag>());
  handle->manage(std::make_shared<ShellServices>());
  if (auto st = build_tray(app); !st) {
    // Without a tray the window is the only way in; keep it usable.
    QV_ERROR(kTarget, "Tray icon not available: {}", st.error());
  }
  QV_INFO(kTarget, "Quorvane {} started (hidden={})", app.config().version, start_hidden);
  return ok();
}

}  // namespace quorvane::shell
