// The cloud-account commands and the terminal client's two commands.

#include "commands/account_add.h"
#include "commands/account_manage.h"
#include "commands/provider_support.h"
#include "commands/providers.h"
#include "commands/sync_sidecar.h"
#include "runtime/runtime.h"
#include "shell/command_table_pending.h"
#include "shell/command_table_registrar.h"
#include "shell/rclone_config_problem.h"
#include "telemetry/log.h"

namespace quorvane::shell::table {
namespace {
using Json = nlohmann::ordered_json;
using pending::App;
using pending::Db;
using pending::Rc;

// The watcher stops by folder; the account's pairs are known by id.
void unwatch_pair(FileWatcher& watcher, const std::string& pair_id) {
  // Goes through all watched folders without stopping at a match, so an id listed under several
  // folders is unwatched in each. A folder that cannot be unwatched is only logged and does not
  // hold up the removal of the account.
  for (const auto& [local_path, watched_id] : watcher.watched_pairs()) {
    if (watched_id != pair_id) continue;
    if (auto stopped = watcher.unwatch(local_path); !stopped) {
      QV_WARN("quorvane_lib::commands::accounts", "{}", stopped.error());
    }
  }
}

// "providerParams" with the account commands' own reasons.
Result<commands::ProviderParams> provider_params(const nlohmann::json& value) {
  auto decoded = commands::decode_provider_params(&value);
  if (!decoded) return err(std::move(decoded).error());
  // Parameters that decode to nothing become a default ProviderParams, not an error.
  return decoded->value_or(commands::ProviderParams{});
}
}  // namespace

// The entries after a body supply its parameters in the same order, services before arguments.
// check_registration compares that order, the argument keys and kinds, and whether the body is a
// task with the command's row, and ends the process on a difference, so a change here needs the
// same change in the table.
void register_account_commands(Registrar& r) {
  using app::app_handle;
  using app::text;

  r.add(
      "account_list",
      [](Db db) -> Result<Json> {
        auto accounts = commands::account_list(*db);
        if (!accounts) return err(std::move(accounts).error());
        return commands::account_list_reply(*accounts);
      },
      service<db::DbPool>());
  r.add(
      "account_add",
      [](App app, Db db, Rc rc, std::string provider, std::string name,
         std::string rclone_remote_name,
         std::optional<commands::ProviderParams> params) -> runtime::Task<Result<Json>> {
        // request lives in the coroutine's frame, so the blocking call below may capture it by
        // reference: the frame stays alive while the coroutine waits.
        commands::AccountAddRequest request{std::move(provider), std::move(name),
                                            std::move(rclone_remote_name), std::move(params)};
        // A worker that cannot use the configuration would only fail later
        // and more obscurely, after the user typed credentials or signed in.
        if (commands::find_provider(request.provider) != nullptr) {
          // An unknown provider skips this check and the worker's start, and account_add alone
          // decides the answer.
          if (auto refused = rclone_config_refusal(*app)) co_return err(std::move(*refused));
        }
        // The remote is created on the rclone worker, which runs only on
        // demand: a first account is usually added before anything started it.
        auto sidecar = commands::find_provider(request.provider) != nullptr
                           ? app->try_state<commands::sync::SharedSidecar>()
                           : nullptr;
        if (sidecar) {
          // A failed start is only logged; account_add still runs and its result becomes the
          // reply.
          if (auto running = co_await commands::sync::ensure_sidecar_running(*sidecar); !running) {
            QV_WARN("quorvane_lib::commands::accounts", "Failed to start rclone: {}",
                    running.error().to_string());
          }
        }
        // Creating the remote waits on rclone (and on the browser sign-in).
        auto account = co_await runtime::run_blocking(
            [&] { return commands::account_add(*app, *db, *rc, request); });
        if (!account) co_return err(std::move(account).error());
        co_return commands::account_reply(*account);
      },
      app_handle(), service<db::DbPool>(), service<sidecar::RcClient>(), text("provider"),
      text("name"), text("rcloneRemoteName"),
      app::OptionalParam<commands::ProviderParams>{"providerParams", &provider_params});
  r.add(
      "account_remove",
      [](App app, Db db, Rc rc, std::string id) -> runtime::Task<Status> {
        // Deleting the account's remote needs the worker, which may be idle.
        auto known = co_await runtime::run_blocking([&] { return db->get_account(id); });
        // A failed lookup and an unknown id both just leave the worker alone; account_remove still
        // runs and gives the reply.
        auto sidecar =
            known && known->has_value() ? app->try_state<commands::sync::SharedSidecar>() : nullptr;
        if (sidecar) {
          if (auto running = co_await commands::sync::ensure_sidecar_running(*sidecar); !running) {
            QV_WARN("quorvane_lib::commands::accounts", "Failed to start rclone: {}",
                    running.error().to_string());
          }
        }
        // Stays empty when the application has no FileWatcher, and is passed on to account_remove
        // that way.
        commands::UnwatchPair unwatch;
        if (auto watcher = app->try_state<FileWatcher>()) {
          // Captures watcher by value, because that variable ends with this if block, before the
          // function is handed to account_remove.
          unwatch = [watcher](const std::string& pair_id) { unwatch_pair(*watcher, pair_id); };
        }
        co_return co_await runtime::run_blocking(
            [&] { return commands::account_remove(*app, *db, *rc, id, unwatch); });
      },
      app_handle(), service<db::DbPool>(), service<sidecar::RcClient>(), text("id"));
  r.add(
      "account_unsupported_providers",
      [](App app, Rc rc) -> runtime::Task<Result<Json>> {
        // Asking for the backends needs the worker, which may be idle.
        if (auto sidecar = app->try_state<commands::sync::SharedSidecar>()) {
          // Unlike adding and removing an account, a failed start ends this command with its
          // error, before the rclone client is asked for anything.
          if (auto running = co_await commands::sync::ensure_sidecar_running(*sidecar); !running) {
            co_return err(running.error().to_string());
          }
        }
        auto missing = co_await runtime::run_blocking(
            [&] { return commands::accounts::unsupported_providers(*rc); });
        if (!missing) co_return err(std::move(missing).error());
        co_return Json(*missing);
      },
      app_handle(), service<sidecar::RcClient>());
  r.add(
      "account_config_problem",
      [](App app) -> Json {
        auto problem = app->try_state<RcloneConfigProblem>();
        // Without a stored RcloneConfigProblem the reply is built from nullopt.
        return rclone_config_problem_json(problem ? std::optional(*problem) : std::nullopt);
      },
      app_handle());
  // Rename, pause and resume start no worker here and pass the result of their commands function
  // straight on.
  r.add(
      "account_rename",
      [](App app, Db db, std::string id, std::string new_name) {
        return commands::account_rename(*app, *db, id, new_name);
      },
      app_handle(), service<db::DbPool>(), text("id"), text("newName"));
  r.add(
      "account_pause", [](Db db, std::string id) { return commands::account_pause(*db, id); },
      service<db::DbPool>(), text("id"));
  r.add(
      "account_resume", [](Db db, std::string id) { return commands::account_resume(*db, id); },
      service<db::DbPool>(), text("id"));
}

// register_command_table calls this after the other groups and then looks for each row's name
// among the registered ones, so dropping either line while its row stays in the table ends the
// process at start.
void register_cli_commands(Registrar& r) {
  r.add("cli_install", &pending::cli_install);
  r.add("cli_get_exe_path", &pending::cli_get_exe_path);
}

}  // namespace quorvane::shell::table
