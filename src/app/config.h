#pragma once
// The application configuration: identity, the one window and where its page
// comes from. Fixed at build time; materialised once per start.

#include <string>
#include <string_view>

#include "base/version.h"

namespace quorvane::app {

inline constexpr std::string_view kProductName = "Quorvane";
// The project version of the build, the one every version text derives from.
inline constexpr std::string_view kProductVersion = QUORVANE_VERSION;
inline constexpr std::string_view kIdentifier = "com.quorvane.client";
inline constexpr std::string_view kDescription = "Quorvane - A cross-platform cloud sync client";

// The page's own origin: the embedded assets are served under this scheme and
// host, and nothing else may load in the web view.
inline constexpr std::string_view kAppScheme = "quorvane";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "quorvane://localhost";

inline constexpr std::string_view kMainWindowLabel = "main";

struct WindowConfig {
  std::string label{kMainWindowLabel};
  std::string page = "index.html";
  std::string title{kProductName};
  int width = 1050;
  int height = 800;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
};

struct AppConfig {
  std::string product_name{kProductName};
  std::string version{kProductVersion};
  std::string identifier{kIdentifier};
  std::string description{kDescription};
  WindowConfig main_window;
};

// The configuration of this build. Pure; run by the shell on a thread with a
// large stack, as the configuration may grow.
[[nodiscard]] AppConfig generate_context();

// "quorvane://localhost/index.html" for "index.html" (a leading '/' is allowed).
[[nodiscard]] std::string app_url(std::string_view page);

}  // namespace quorvane::app
