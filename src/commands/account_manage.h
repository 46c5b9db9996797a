#pragma once
// The commands that look after existing accounts: list, pause, resume,
// rename and remove. Each writes its action records; rename and remove also
// write an activity entry and announce "activity:changed".
//
// An account's status is informational: nothing that syncs, watches or
// schedules reads it.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/records.h"

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
}
namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::commands {

inline constexpr std::string_view kAccountStatusIdle = "idle";
inline constexpr std::string_view kAccountStatusPaused = "paused";

// Stops the folder watching of one sync pair. The application passes the
// file watcher's unwatch; without one (terminal client, tests) nothing is
// watched in this process and the seam stays empty.
using UnwatchPair = std::function<void(const std::string& pair_id)>;

// Every account, oldest first.
[[nodiscard]] Result<std::vector<db::Account>, std::string> account_list(const db::DbPool& db);
Status account_pause(const db::DbPool& db, const std::string& id);
Status account_resume(const db::DbPool& db, const std::string& id);
// Stores the new name unchanged (no trimming, an empty name is allowed).
Status account_rename(app::AppHandle& app, const db::DbPool& db, const std::string& id,
                      const std::string& new_name);
// Null result; an id without an account is a quiet success.
Status account_remove(app::AppHandle& app, const db::DbPool& db, const sidecar::RcClient& rc,
                      const std::string& id, const UnwatchPair& unwatch = {});

// Replies: the list as a JSON array of accounts (camelCase keys).
[[nodiscard]] nlohmann::ordered_json account_list_reply(const std::vector<db::Account>& accounts);

namespace accounts {

// The removal without action records or event (the terminal client runs it
// directly). Order: the rclone remote is deleted (the worker must be
// running); then the store rows of the account go in one transaction
// (operation journal and conflicts of its pairs, then the account, whose
// pairs and baselines follow by cascade); then the pairs' folders stop being
// watched. A remote that cannot be deleted fails the removal with nothing
// removed; a store failure after it leaves the account without its remote,
// and removing it again finishes the work. Gives the removed account,
// nothing when the id had none.
[[nodiscard]] Result<std::optional<db::Account>, std::string> remove_account(
    const db::DbPool& db, const sidecar::RcClient& rc, const std::string& id,
    const UnwatchPair& unwatch = {});

}  // namespace accounts
}  // namespace quorvane::commands
