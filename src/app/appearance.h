#pragma once
// Follows the desktop's light or dark appearance (the desktop portal's
// org.freedesktop.appearance color-scheme), so the page's
// prefers-color-scheme matches the desktop. Read over a private libdbus
// connection on a thread of its own; changes are applied on the main thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace quorvane::app {

enum class ColorScheme { NoPreference = 0, Dark = 1, Light = 2 };

inline constexpr std::chrono::milliseconds kPortalCallTimeout{2000};
inline constexpr std::chrono::milliseconds kPortalPollInterval{200};

// The portal's number for the setting; nothing for values it does not define.
[[nodiscard]] std::optional<ColorScheme> color_scheme_from_portal(std::uint32_t value);

// Makes GTK, and the web views with it, prefer the dark variant or not.
void apply_color_scheme(ColorScheme scheme);

class AppearanceWatcher {
 public:
  // `on_change` runs on the main thread with the initial value (when the
  // portal answers) and every change after it.
  explicit AppearanceWatcher(std::function<void(ColorScheme)> on_change = apply_color_scheme);
  AppearanceWatcher(const AppearanceWatcher&) = delete;
  AppearanceWatcher& operator=(const AppearanceWatcher&) = delete;
  ~AppearanceWatcher();

 private:
  void watch();

  std::shared_ptr<std::function<void(ColorScheme)>> on_change_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorvane::app
