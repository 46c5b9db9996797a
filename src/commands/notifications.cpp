/*
 * Looks up the channel stored for an event and, when it reaches the desktop, starts the send as a
 * detached task. An atomic counter goes up before the spawn and down when the task lets go of its
 * share, so a task still waiting to run is counted too.
 */
#include "commands/notifications.h"

#include <atomic>

#include "app/app_handle.h"
#include "commands/notifications_send.h"
#include "commands/preferences.h"
#include "db/db_pool.h"
#include "runtime/runtime.h"

namespace quorvane::commands::notifications {
namespace {

std::atomic<std::size_t> g_in_flight{0};

// Counts the send from before it is spawned until its task has ended.
struct InFlight {
  InFlight() { ++g_in_flight; }
  ~InFlight() { --g_in_flight; }
  // A copy would lower the counter without ever having raised it.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// Everything is taken by value because the task outlives its caller; `app` and `counted` are held
// until the coroutine's frame is gone.
runtime::Task<void> send_detached(std::shared_ptr<app::AppHandle> app,
                                  std::shared_ptr<InFlight> counted, NotifySendOptions options,
                                  std::string title, std::string body) {
  // The outcome is dropped: the send has logged any failure itself.
  (void)co_await send(std::move(options), std::move(title), std::move(body));
  (void)app;
  (void)counted;
}

}  // namespace

void notify_if_enabled(const std::shared_ptr<app::AppHandle>& app, const db::DbPool& db,
                       std::string_view key, std::string_view default_channel, std::string title,
                       std::string body) {
  const auto stored = preferences::read_stored(db, key);
  // The view points into `stored`, which therefore has to stay alive while the channel is checked.
  const std::string_view channel = stored ? std::string_view(*stored) : default_channel;
  if (!reaches_desktop(channel)) return;
  auto options = app ? options_from_state(*app) : NotifySendOptions::defaults();
  auto counted = std::make_shared<InFlight>();
  runtime::spawn(
      send_detached(app, std::move(counted), std::move(options), std::move(title), std::move(body)),
      "desktop-notification");
}

Notifier bind_notifier(std::shared_ptr<app::AppHandle> app, std::shared_ptr<const db::DbPool> db) {
  // The closure shares ownership of both, so it may outlive whoever bound it. `db` is dereferenced
  // on each call and must not be null.
  return [app = std::move(app), db = std::move(db)](std::string_view key,
                                                    std::string_view default_channel,
                                                    std::string title, std::string body) {
    notify_if_enabled(app, *db, key, default_channel, std::move(title), std::move(body));
  };
}

std::size_t sends_in_flight() { return g_in_flight.load(); }

}  // namespace quorvane::commands::notifications
