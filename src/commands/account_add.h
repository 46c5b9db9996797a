#pragma once
// account_add: a provider choice, a display name, a wished rclone remote name
// and the provider's parameters become a configured rclone remote (under a
// name no account and no rclone remote has yet) and an account row. The
// remote is kept only once its root can be listed (after a browser
// authorization too); otherwise it is removed again and the error says in
// plain words what failed.
//
// The body is shared by the page's command (with action records and the
// "activity:changed" event) and the terminal client (without either).
// Provider parameters, passwords and tokens never reach a log record, an
// activity entry, an error text or a command line.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "base/result.h"
#include "commands/account_check.h"
#include "commands/account_rclone.h"
#include "commands/authorize.h"
#include "commands/providers.h"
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

inline constexpr std::string_view kRcUnavailable =
    "rclone remote-control daemon is not available. Restart Quorvane and try again.";
inline constexpr std::string_view kRemoteMissingAfterCreate =
    "Remote was not found after creation. Please try again.";

// The decoded arguments of account_add.
struct AccountAddRequest {
  std::string provider;                           // "provider"
  std::string name;                               // "name"
  std::string rclone_remote_name;                 // "rcloneRemoteName"
  std::optional<ProviderParams> provider_params;  // "providerParams" (absent or null: none)
};

struct AccountAddOptions {
  accounts::AuthorizeOptions authorize;
  accounts::RcloneCommandFactory rclone = accounts::default_rclone_command();
  std::chrono::milliseconds list_timeout = accounts::kListRemotesTimeout;
  // Opens the new remote before the account is kept.
  accounts::AccountCheck check = accounts::default_account_check();
};

// "providerParams" as the page sends it: absent or null is none; otherwise
// an object whose every value is a text. The error is the decoder's reason.
[[nodiscard]] Result<std::optional<ProviderParams>, std::string> decode_provider_params(
    const nlohmann::json* value);

// The page's command: action records around the body, "activity:changed"
// {"source": "account_add"} on success.
[[nodiscard]] Result<db::Account, std::string> account_add(app::AppHandle& app,
                                                           const db::DbPool& db,
                                                           const sidecar::RcClient& rc,
                                                           const AccountAddRequest& request,
                                                           const AccountAddOptions& options = {});

// The reply: the account's JSON (id, name, provider, rcloneRemoteName,
// status, lastSyncAt, createdAt).
[[nodiscard]] nlohmann::ordered_json account_reply(const db::Account& account);

namespace accounts {

// The body, for the page's command and the terminal client.
[[nodiscard]] Result<db::Account, std::string> add_account(const db::DbPool& db,
                                                           const sidecar::RcClient& rc,
                                                           const AccountAddRequest& request,
                                                           const AccountAddOptions& options = {});

}  // namespace accounts
}  // namespace quorvane::commands
