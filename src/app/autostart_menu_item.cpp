// The launch-at-login item's text, apart from the tray's GTK code: settings
// commands set it from the terminal-capable half of the program, which never
// links the window libraries.

#include <glib.h>

#include "app/main_thread.h"
#include "app/tray.h"
#include "telemetry/log.h"

namespace quorvane::app {

Status AutostartMenuItem::set_text(std::string text) {
  if (!setter_) return err("no tray menu item");
  if (g_main_context_is_owner(g_main_context_default())) return setter_(text);
  auto setter = setter_;
  post_to_main([setter, text = std::move(text)] {
    if (auto st = setter(text); !st) {
      QV_WARN("quorvane_lib", "Failed to update autostart tray menu item: {}", st.error());
    }
  });
  return ok();
}

}  // namespace quorvane::app
