/*
 * Carries out the account commands on the store and, for removal, on rclone as well. The commands
 * wrap the store work in action records, and rename and remove also tell the page that the
 * activity list changed. Pause and resume share one helper that differs only in the status
 * written. Removal is split in two: an inner function does the work and returns the removed
 * account, and the command around it adds the records and the event. Inside it the order is fixed:
 * remote, store rows, folder watching, activity entry.
 */
#include "commands/account_manage.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "commands/account_activity.h"
#include "db/db_pool.h"
#include "sidecar/rc_client.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"

namespace quorvane::commands {
namespace {

using Json = nlohmann::ordered_json;
using accounts::kLogTarget;

Json id_context(const std::string& id) { return Json{{"accountId", id}}; }

// The action name is passed in so that pause and resume appear under their own names in the
// records. A store error is both recorded and returned with the same text.
Status set_status(const db::DbPool& db, std::string_view action, const std::string& id,
                  std::string_view status) {
  telemetry::action_start(action, id_context(id));
  if (auto stored = db.update_account_status(id, status); !stored) {
    std::string text = stored.error().to_string();
    telemetry::action_error(action, text, id_context(id));
    return err(std::move(text));
  }
  telemetry::action_success(action, id_context(id));
  return ok();
}

// The store rows of one account, all or nothing. Gives the ids of the pairs
// that went with it.
Result<std::vector<std::string>, std::string> delete_account_rows(const db::DbPool& db,
                                                                  const std::string& id) {
  // The transaction below belongs to this one connection, so the select and the deletes must all
  // run on it.
  auto conn = db.checkout_sync_state();
  if (!conn) return err(conn.error().to_string());
  db::Connection& c = **conn;
  auto sql_error = [](db::SqliteError e) { return db::DbError::sqlite(std::move(e)).to_string(); };

  // Immediate takes SQLite's write lock at the start. No other connection can then add a pair
  // between reading the ids and deleting the rows, so the returned list matches what was deleted.
  auto tx = db::Transaction::begin(c, db::Transaction::Mode::Immediate);
  if (!tx) return err(sql_error(std::move(tx).error()));

  // Collected before the deletes, since the pair rows disappear with the account and could no
  // longer be asked for. The caller needs the ids to stop the folder watching.
  std::vector<std::string> pair_ids;
  {
    auto stmt = c.prepare("SELECT id FROM sync_pairs WHERE account_id = ?1 ORDER BY created_at");
    if (!stmt) return err(sql_error(std::move(stmt).error()));
    if (auto b = stmt->bind_text(1, id); !b) return err(sql_error(std::move(b).error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return err(sql_error(std::move(row).error()));
      // A false row means the result is exhausted; an account without pairs leaves the list empty
      // and the deletes still run.
      if (!*row) break;
      auto pair_id = stmt->read_text(0);
      if (!pair_id) return err(sql_error(std::move(pair_id).error()));
      pair_ids.push_back(std::move(*pair_id));
    }
  }
  // The journal and the conflicts refer to the pairs without cascading, so
  // they go first; the pairs and their baselines follow the account.
  const std::vector<db::BindValue> bind = {id};
  // The statements share the single bound id. The first two find their rows through sync_pairs, so
  // they would match nothing if the account, and with it the pairs, were deleted before them. An
  // error in one returns before the commit below.
  for (std::string_view sql : {
           "DELETE FROM sync_operations WHERE sync_pair_id IN "
           "(SELECT id FROM sync_pairs WHERE account_id = ?1)",
           "DELETE FROM conflicts WHERE sync_pair_id IN "
           "(SELECT id FROM sync_pairs WHERE account_id = ?1)",
           "DELETE FROM accounts WHERE id = ?1",
       }) {
    if (auto r = c.execute(sql, bind); !r) return err(sql_error(std::move(r).error()));
  }
  // The ids are handed out only after a successful commit, so the caller does not stop watching
  // pairs that are still stored.
  if (auto committed = tx->commit(); !committed) {
    return err(sql_error(std::move(committed).error()));
  }
  return pair_ids;
}

}  // namespace

// Only the number of accounts goes into the success record, not their names or remotes.
Result<std::vector<db::Account>, std::string> account_list(const db::DbPool& db) {
  constexpr std::string_view kAction = "account_list";
  telemetry::action_start(kAction, Json::object());
  auto listed = db.list_accounts();
  if (!listed) {
    std::string text = listed.error().to_string();
    telemetry::action_error(kAction, text, Json::object());
    return err(std::move(text));
  }
  telemetry::action_success(kAction, Json{{"count", listed->size()}});
  return std::move(listed).value();
}

Status account_pause(const db::DbPool& db, const std::string& id) {
  return set_status(db, "account_pause", id, kAccountStatusPaused);
}

Status account_resume(const db::DbPool& db, const std::string& id) {
  return set_status(db, "account_resume", id, kAccountStatusIdle);
}

// The old name is read first because the activity entry shows both names and the update overwrites
// it. The entry and the event come after the update, so a rename the store refused leaves neither
// behind.
Status account_rename(app::AppHandle& app, const db::DbPool& db, const std::string& id,
                      const std::string& new_name) {
  constexpr std::string_view kAction = "account_rename";
  telemetry::action_start(kAction, Json{{"accountId", id}, {"newName", new_name}});
  auto current = db.get_account(id);
  if (!current) return err(current.error().to_string());
  if (auto renamed = db.rename_account(id, new_name); !renamed) {
    std::string text = renamed.error().to_string();
    telemetry::action_error(kAction, text, id_context(id));
    return err(std::move(text));
  }
  // A row renamed between the read and the update still shows its old name
  // as it was read; an account that was absent was refused by the update.
  const std::string old_name = current->has_value() ? (*current)->name : std::string();
  accounts::record_activity(db, "info", accounts::kAccountCategory, id, "Account renamed",
                            fmt::format("From: {}\nTo: {}", old_name, new_name));
  (void)app.emit(accounts::kActivityChangedEvent, nlohmann::json{{"source", kAction}});
  telemetry::action_success(kAction, id_context(id));
  return ok();
}

// An id without an account is logged as a success but sends no event, because nothing changed that
// the page would have to reload. Repeating a removal is therefore harmless to the caller.
Status account_remove(app::AppHandle& app, const db::DbPool& db, const sidecar::RcClient& rc,
                      const std::string& id, const UnwatchPair& unwatch) {
  constexpr std::string_view kAction = "account_remove";
  telemetry::action_start(kAction, id_context(id));
  auto removed = accounts::remove_account(db, rc, id, unwatch);
  if (!removed) {
    telemetry::action_error(kAction, removed.error(), id_context(id));
    return err(std::move(removed).error());
  }
  if (removed->has_value()) {
    (void)app.emit(accounts::kActivityChangedEvent, nlohmann::json{{"source", kAction}});
  }
  telemetry::action_success(kAction, id_context(id));
  return ok();
}

// Starting from an explicit array makes an empty list come out as [] rather than null.
Json account_list_reply(const std::vector<db::Account>& list) {
  Json out = Json::array();
  for (const auto& a : list) out.push_back(a.to_json_value());
  return out;
}

namespace accounts {

// The outer result tells failure from success, and the optional inside tells "removed" from "there
// was no such account". With an unknown id it returns before rclone is contacted.
Result<std::optional<db::Account>, std::string> remove_account(const db::DbPool& db,
                                                               const sidecar::RcClient& rc,
                                                               const std::string& id,
                                                               const UnwatchPair& unwatch) {
  auto found = db.get_account(id);
  if (!found) return err(found.error().to_string());
  if (!found->has_value()) return std::optional<db::Account>();
  // The name, provider and remote name are still needed for the activity entry once the row is
  // gone.
  const db::Account account = **found;

  // The remote holds the account's tokens or keys: it goes first, and while
  // it cannot be deleted the account stays, so the removal can be tried
  // again instead of leaving secrets behind an account that no longer shows.
  if (auto deleted = rc.delete_remote(account.rclone_remote_name); !deleted) {
    std::string text = fmt::format("Failed to delete rclone remote '{}': {}",
                                   account.rclone_remote_name, deleted.error().to_string());
    QV_WARN(kLogTarget, "{}", text);
    return err(std::move(text));
  }

  auto pair_ids = delete_account_rows(db, id);
  if (!pair_ids) return err(std::move(pair_ids).error());

  // An empty std::function would throw when called, hence the test. Watching stops after the
  // commit, so a failed deletion leaves the remaining pairs watched.
  if (unwatch) {
    for (const auto& pair_id : *pair_ids) unwatch(pair_id);
  }
  record_activity(db, "info", kAccountCategory, account.id, "Account removed",
                  account_detail(account.name, account.provider, account.rclone_remote_name));
  return std::optional<db::Account>(account);
}

}  // namespace accounts
}  // namespace quorvane::commands
