/*
 * Brings the main window to the front, whether it still exists or has to be built again from a
 * fixed configuration. A second start takes the same path after its arguments are logged in
 * quoted, escaped form.
 */
#include "shell/main_window.h"

#include "app/config.h"
#include "telemetry/log.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view kTarget = "quorvane_lib";

// The main window as rebuilt after a close: the page, the title and the size
// of the configured one, everything else at the defaults.
app::WindowConfig rebuilt_main_window() {
  app::WindowConfig config;
  config.label = std::string(app::kMainWindowLabel);
  config.page = "index.html";
  config.title = std::string(app::kProductName);
  config.width = 1050;
  config.height = 800;
  return config;
}

void escape_into(std::string& out, const std::string& s) {
  out += '"';
  // Unsigned, because as signed chars the bytes of UTF-8 text would be negative and pass the <
  // 0x20 test below.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    escape_into(out, items[i]);
  }
  out += "]";
  return out;
}

void show_main_window(app::DesktopApp& app) {
  if (app::Window* window = app.get_window(app::kMainWindowLabel)) {
    window->show();
    window->focus();
    return;
  }
  auto built = app.build_window(rebuilt_main_window());
  // A failed rebuild is logged and goes no further, so callers are not told.
  if (!built) {
    QV_ERROR(kTarget, "Failed to recreate main window: {}", built.error());
    return;
  }
  (*built)->show();
  (*built)->focus();
}

void on_second_instance(app::DesktopApp& app, const std::vector<std::string>& argv,
                        const std::string& /*cwd*/) {
  QV_INFO(kTarget, "single_instance callback: argv={}", debug_list(argv));
  show_main_window(app);
}

}  // namespace quorvane::shell
