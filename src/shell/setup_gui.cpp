// The two steps of the start-up that need the display: the main window's
// start-up visibility and the tray. Everything else is run_startup_steps.

#include <memory>

#include "app/config.h"
#include "app/desktop_app.h"
#include "app/main_thread.h"
#include "app/tray.h"
#include "app/tray_state.h"
#include "shell/setup.h"
#include "shell/startup_failure.h"
#include "shell/tray_menu.h"

namespace quorvane::shell {

Status setup_app(app::DesktopApp& app, bool start_hidden,
                 const std::shared_ptr<CommandHooks>& hooks) {
  SetupSeams seams = SetupSeams::defaults();
  seams.place_main_window = [&app, start_hidden] {
    // Hidden, the window stays alive; either call may fail harmlessly.
    if (app::Window* main = app.get_window(app::kMainWindowLabel)) {
      if (start_hidden) {
        main->hide();
      } else {
        main->focus();
      }
    }
  };
  std::weak_ptr<app::DesktopApp> weak = app.weak_from_this();
  seams.make_tray_state = [weak] {
    return app::TrayState::create(app::main_poster(), tray_presenter(weak));
  };
  seams.show_startup_failure = show_startup_failure_window;
  CommandHooks fallback;
  (void)run_startup_steps(app.handle(), seams, hooks ? *hooks : fallback);
  // 26. The tray; it finds the tray state registered above.
  return build_tray(app);
}

}  // namespace quorvane::shell
