#pragma once
// The real window with none of the program's services: its set-up keeps only
// the quit flag, so a scenario can end the application whenever it is done.

#include <memory>
#include <string_view>
#include <utility>

#include "app/desktop_app.h"
#include "gui_harness.h"
#include "shell/desktop.h"
#include "shell/shell_state.h"

namespace quorvane::gui_test {

// `register_commands` adds the test's own commands to the dispatcher.
inline std::shared_ptr<app::DesktopApp> plain_app(std::string_view test,
                                                  shell::CommandRegistrar register_commands = {}) {
  shell::DesktopParts parts;
  parts.application_id = unique_app_id(test);
  parts.register_commands = std::move(register_commands);
  parts.setup = [](app::DesktopApp& app, bool) -> Status {
    app.handle()->manage(std::make_shared<shell::QuitFlag>());
    return ok();
  };
  return shell::build_desktop_app({"quorvane"}, std::move(parts));
}

// Ends the application as the tray's Quit does: with the quit flag set, the
// window's close is not taken for a hide.
inline void force_quit(app::DesktopApp& app) {
  app.handle()->managed<shell::QuitFlag>()->value = true;
  app.exit(0);
}

}  // namespace quorvane::gui_test
