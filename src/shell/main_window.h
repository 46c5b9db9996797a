#pragma once
// Bringing the main window to the user, and a second start of the program.

#include <string>
#include <vector>

#include "app/desktop_app.h"

namespace quorvane::shell {

// Shows and focuses window "main", building it again when it was closed.
void show_main_window(app::DesktopApp& app);

// A second graphical start handed over its arguments: show the window.
void on_second_instance(app::DesktopApp& app, const std::vector<std::string>& argv,
                        const std::string& cwd);

// ["a", "b"]: the debug form of an argument list.
[[nodiscard]] std::string debug_list(const std::vector<std::string>& items);

}  // namespace quorvane::shell
