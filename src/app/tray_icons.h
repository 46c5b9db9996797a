#pragma once
// The program's small images, drawn at start: the tray's icons (idle,
// syncing, something to review, errors) and the window icon. Drawn rather than decoded from files,
// so no image file ships or is read at run time.

#include <filesystem>

#include "base/result.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace quorvane::app {

inline constexpr int kIconSize = 32;

// A new reference to the 32x32 window icon, or null.
[[nodiscard]] GdkPixbuf* window_icon();

// Writes the tray icons as PNG files into `dir`, each as <dir>/<name>.png
// with the names below.
Status write_tray_icons(const std::filesystem::path& dir);

inline constexpr const char* kIdleIconName = "quorvane-tray-idle";
inline constexpr const char* kSyncingIconName = "quorvane-tray-syncing";
inline constexpr const char* kAttentionIconName = "quorvane-tray-attention";
inline constexpr const char* kErrorIconName = "quorvane-tray-error";

}  // namespace quorvane::app
