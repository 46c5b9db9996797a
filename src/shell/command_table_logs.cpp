// The activity-log, notification and update commands.

#include "commands/logs.h"
#include "commands/notifications_send.h"
#include "commands/update_check.h"
#include "commands/update_download.h"
#include "runtime/runtime.h"
#include "shell/command_table_registrar.h"

namespace quorvane::shell::table {
namespace {
using Json = nlohmann::ordered_json;
using App = std::shared_ptr<app::AppHandle>;
using Db = std::shared_ptr<db::DbPool>;
using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;
}  // namespace

// The parameters after each body must repeat the row of the same name in command_table_rows.cpp:
// state keys first, then arguments, in the same order. add checks this while registering and a
// mismatch ends the process, so a row and its call here have to change together.
void register_log_commands(Registrar& r) {
  using app::app_handle;
  using app::opt_int;
  using app::opt_text;
  using app::text;

  r.add(
      "logs_query",
      [](Db db, OptText level, OptText account_id, OptInt limit, OptInt offset) -> Result<Json> {
        // An absent filter, limit or offset goes on as an empty optional; no default is chosen
        // here.
        auto events = commands::logs_query(*db, level, account_id, limit, offset);
        if (!events) return err(std::move(events).error());
        return commands::to_json(*events);
      },
      service<db::DbPool>(), opt_text("level"), opt_text("accountId"), opt_int("limit"),
      opt_int("offset"));
  r.add(
      "logs_clear", [](Db db) { return commands::logs_clear(*db); }, service<db::DbPool>());
  r.add(
      "logs_delete", [](Db db, std::string id) { return commands::logs_delete(*db, id); },
      service<db::DbPool>(), text("id"));
  r.add("logs_export", &commands::logs_export, text("path"), text("content"));
  r.add("logs_export_debug", &commands::logs_export_debug, text("path"));
  r.add("logs_stats", [] { return commands::to_json(commands::logs_stats()); });
  r.add("notify_send_linux", &commands::notify_send_linux, app_handle(), text("title"),
        text("body"));
  r.add(
      "update_check",
      [](App app) -> runtime::Task<Result<Json>> {
        // The check blocks on the network: off the runtime's workers.
        auto result = co_await runtime::run_blocking([&] { return commands::update_check(*app); });
        if (!result) co_return err(std::move(result).error());
        co_return commands::to_json(*result);
      },
      app_handle());
  r.add(
      "update_download_and_open",
      [](App app, nlohmann::json payload) -> runtime::Task<Status> {
        // Decoding comes first, so a payload that does not decode ends the command before any
        // blocking work starts. args then stays in the frame while the blocking call reads it by
        // reference.
        auto args = commands::decode_download_args(payload);
        if (!args) co_return err(std::move(args).error());
        co_return co_await runtime::run_blocking([&] {
          return commands::update_download_and_open(*app, args->asset, args->latest_version);
        });
      },
      app_handle(), PayloadParam{});
}

}  // namespace quorvane::shell::table
