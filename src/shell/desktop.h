#pragma once
// Assembling and running the desktop application.

#include <memory>
#include <string>
#include <vector>

#include "app/desktop_app.h"
#include "app/dispatcher.h"
#include "base/result.h"

namespace quorvane::shell {

// Registers the application's commands; the command table plugs in here.
using CommandRegistrar = std::function<void(app::Dispatcher& dispatcher)>;
// The start-up set-up, run once when the loop is ready; start_hidden tells
// whether the main window must stay hidden.
using SetupSequence = std::function<Status(app::DesktopApp& app, bool start_hidden)>;

struct DesktopParts {
  CommandRegistrar register_commands;
  SetupSequence setup;
  // Empty: the configuration's identifier.
  std::string application_id;
};

// Builds the application: the context on a large-stack thread, the
// dispatcher with the framework's and the application's commands, the
// handlers of windows, run events and second starts, the launch-at-login
// service. Does not run it.
[[nodiscard]] std::shared_ptr<app::DesktopApp> build_desktop_app(
    const std::vector<std::string>& args, DesktopParts parts);

// The set-up used until the full start-up sequence is wired: logging, the
// window's start-up visibility, the quit flag and the tray.
Status minimal_setup(app::DesktopApp& app, bool start_hidden);

}  // namespace quorvane::shell
