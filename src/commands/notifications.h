#pragma once
// The one way the engine, the watcher, the scheduler and the sync commands
// raise a desktop notification: look up the user's channel for that kind of
// event and, when it includes the desktop, send it in the background.
// Light on purpose; the sending itself is in notifications_send.h.
//
//   notifications::notify_if_enabled(app, db, preferences::kNotifyOnSyncError.key,
//                                     preferences::kNotifyOnSyncError.fallback,
//                                     "Sync failed", error_text);

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
}

namespace quorvane::commands::notifications {

// Notification channels (the values of the notifyOn* preferences).
inline constexpr std::string_view kChannelOff = "off";
inline constexpr std::string_view kChannelInApp = "inapp";
inline constexpr std::string_view kChannelSystem = "system";
inline constexpr std::string_view kChannelBoth = "both";

// "system" and "both" reach the desktop; every other text does not (case matters).
[[nodiscard]] constexpr bool reaches_desktop(std::string_view channel) {
  return channel == kChannelSystem || channel == kChannelBoth;
}

// Reads the channel under `key` (no row or a failed read gives
// `default_channel`) and, when it reaches the desktop, starts the send as a
// background task holding the application handle. Returns at once and
// reports nothing: the send logs its own failure.
void notify_if_enabled(const std::shared_ptr<app::AppHandle>& app, const db::DbPool& db,
                       std::string_view key, std::string_view default_channel, std::string title,
                       std::string body);

// notify_if_enabled bound to an application and a store, for code below the
// commands that is handed one instead of linking this module.
using Notifier = std::function<void(std::string_view key, std::string_view default_channel,
                                    std::string title, std::string body)>;
[[nodiscard]] Notifier bind_notifier(std::shared_ptr<app::AppHandle> app,
                                     std::shared_ptr<const db::DbPool> db);

// Desktop sends started by notify_if_enabled that have not finished yet.
[[nodiscard]] std::size_t sends_in_flight();

}  // namespace quorvane::commands::notifications
