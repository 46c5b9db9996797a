// What a batch was planned against (batch_plans, operation_plans) and the
// claim of its planned rows when it runs.

#include <fmt/core.h>

#include <unordered_map>

#include "base/rfc3339.h"
#include "db/db_pool.h"
#include "db/query_support.h"

namespace quorvane::db {

// Stores what a batch was planned against, reads it back, and hands its planned operations to the
// run that executes them. insert_planned_batch writes the operations, the batch row, the plan of
// each operation and the temp files in one transaction, so other connections see a whole plan or
// none. get_batch_plan rebuilds the plan with several queries; operation_plans holds no batch id,
// so its rows are found through a join with sync_operations. claim_planned_operations moves rows
// from planned to in_progress and reports which ones it got.
DbResult<void> DbPool::insert_planned_batch(const std::vector<SyncOperation>& operations,
                                            const BatchPlan& plan) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto tx = Transaction::begin(conn->get());
  if (!tx) return sqlite_err(std::move(tx).error());
  if (auto w = detail::insert_operation_rows(conn->get(), operations); !w) return w;
  auto r = (*conn)->execute(
      "INSERT INTO batch_plans (batch_id, sync_pair_id, remote_fs, remote_path, local_path, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {plan.batch_id, plan.sync_pair_id, plan.remote_fs, plan.remote_path, plan.local_path,
       plan.created_at});
  if (!r) return sqlite_err(std::move(r).error());
  // mod_times drives the loop below, so a remote target is stored only if its id is listed there
  // too.
  if (!plan.mod_times.empty()) {
    std::unordered_map<std::string_view, const PlannedRemoteTarget*> targets;
    // The keys and pointers refer into plan, which must stay unchanged while the map is in use. Of
    // two targets with one id the first is kept.
    for (const auto& [id, target] : plan.remote_targets) targets.emplace(id, &target);
    auto stmt = (*conn)->prepare(
        "INSERT INTO operation_plans (operation_id, mod_time, remote_exists, remote_size, "
        "remote_mod_time, remote_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!stmt) return sqlite_err(std::move(stmt).error());
    for (const auto& [id, mod_time] : plan.mod_times) {
      // Needed before each new binding, as the previous pass left the statement stepped.
      stmt->reset();
      SqlResult<void> b = ok();
      if (const auto t = targets.find(id); t != targets.end()) {
        const PlannedRemoteTarget& target = *t->second;
        // exists is written as 1 or 0, which keeps a target known to be missing (0) apart from no
        // recorded target at all (NULL).
        b = stmt->bind_views({id, view_opt(mod_time), std::int64_t{target.exists ? 1 : 0},
                              target.size, view_opt(target.mod_time), view_opt(target.hash)});
      } else {
        // NULL in remote_exists marks an operation without a recorded target. get_batch_plan
        // leaves such a row out of remote_targets but still returns its mod_time.
        b = stmt->bind_views({id, view_opt(mod_time), nullptr, nullptr, nullptr, nullptr});
      }
      if (!b) return sqlite_err(std::move(b).error());
      if (auto e = stmt->execute(); !e) return sqlite_err(std::move(e).error());
    }
  }
  if (!plan.temps.empty()) {
    auto stmt = (*conn)->prepare(
        "INSERT INTO plan_temp_files (batch_id, side, relative_path, mod_time) "
        "VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return sqlite_err(std::move(stmt).error());
    for (const auto& temp : plan.temps) {
      stmt->reset();
      if (auto b = stmt->bind_all(
              {plan.batch_id, temp.side, temp.relative_path, bind_opt(temp.mod_time)});
          !b) {
        return sqlite_err(std::move(b).error());
      }
      if (auto e = stmt->execute(); !e) return sqlite_err(std::move(e).error());
    }
  }
  if (auto c = tx->commit(); !c) return sqlite_err(std::move(c).error());
  return ok();
}

DbResult<std::optional<BatchPlan>> DbPool::get_batch_plan(std::string_view batch_id) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto stmt = (*conn)->prepare(
      "SELECT batch_id, sync_pair_id, remote_fs, remote_path, local_path, created_at "
      "FROM batch_plans WHERE batch_id = ?1");
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto b = stmt->bind_text(1, batch_id); !b) return sqlite_err(std::move(b).error());
  auto row = stmt->step();
  if (!row) return sqlite_err(std::move(row).error());
  // A batch without a plan gives an empty optional, not an error.
  if (!*row) return std::optional<BatchPlan>();
  BatchPlan plan;
  // Field i takes column i, so this order must stay that of the SELECT: column 2, for instance,
  // fills remote_fs. A new column needs a new entry here and a higher loop bound.
  std::string* fields[] = {&plan.batch_id,    &plan.sync_pair_id, &plan.remote_fs,
                           &plan.remote_path, &plan.local_path,   &plan.created_at};
  for (int i = 0; i < 6; ++i) {
    auto text = stmt->read_text(i);
    if (!text) return sqlite_err(std::move(text).error());
    *fields[i] = std::move(*text);
  }
  // Operations with the same created_at are ordered by rowid, so ties come out in a fixed order.
  // The query for the targets sorts the same way.
  auto times = (*conn)->prepare(
      "SELECT p.operation_id, p.mod_time FROM operation_plans p "
      "JOIN sync_operations o ON o.id = p.operation_id WHERE o.batch_id = ?1 "
      "ORDER BY o.created_at, o.rowid");
  if (!times) return sqlite_err(std::move(times).error());
  if (auto b = times->bind_text(1, batch_id); !b) return sqlite_err(std::move(b).error());
  plan.mod_times = detail::read_list<std::pair<std::string, std::optional<std::string>>>(
      *times,
      [](const Statement& r) -> SqlResult<std::pair<std::string, std::optional<std::string>>> {
        auto id = r.read_text(0);
        if (!id) return err(std::move(id).error());
        auto mod_time = r.read_opt_text(1);
        if (!mod_time) return err(std::move(mod_time).error());
        return std::make_pair(std::move(*id), std::move(*mod_time));
      });
  auto targets = (*conn)->prepare(
      "SELECT p.operation_id, p.remote_exists, p.remote_size, p.remote_mod_time, p.remote_hash "
      "FROM operation_plans p JOIN sync_operations o ON o.id = p.operation_id "
      "WHERE o.batch_id = ?1 AND p.remote_exists IS NOT NULL ORDER BY o.created_at, o.rowid");
  if (!targets) return sqlite_err(std::move(targets).error());
  if (auto b = targets->bind_text(1, batch_id); !b) return sqlite_err(std::move(b).error());
  plan.remote_targets = detail::read_list<std::pair<std::string, PlannedRemoteTarget>>(
      *targets, [](const Statement& r) -> SqlResult<std::pair<std::string, PlannedRemoteTarget>> {
        auto id = r.read_text(0);
        if (!id) return err(std::move(id).error());
        auto exists = r.read_i64(1);
        if (!exists) return err(std::move(exists).error());
        auto size = r.read_opt_i64(2);
        if (!size) return err(std::move(size).error());
        auto mod_time = r.read_opt_text(3);
        if (!mod_time) return err(std::move(mod_time).error());
        auto hash = r.read_opt_text(4);
        if (!hash) return err(std::move(hash).error());
        // A NULL size becomes 0, while a NULL mod_time or hash stays an empty optional. A row
        // stored with remote_exists 0 comes back as a target whose exists is false.
        PlannedRemoteTarget target{*exists != 0, size->value_or(0), std::move(*mod_time),
                                   std::move(*hash)};
        return std::make_pair(std::move(*id), std::move(target));
      });
  auto temps = (*conn)->prepare(
      "SELECT side, relative_path, mod_time FROM plan_temp_files WHERE batch_id = ?1 "
      "ORDER BY rowid");
  if (!temps) return sqlite_err(std::move(temps).error());
  if (auto b = temps->bind_text(1, batch_id); !b) return sqlite_err(std::move(b).error());
  plan.temps =
      detail::read_list<PlannedTemp>(*temps, [](const Statement& r) -> SqlResult<PlannedTemp> {
        auto side = r.read_text(0);
        if (!side) return err(std::move(side).error());
        auto path = r.read_text(1);
        if (!path) return err(std::move(path).error());
        auto mod_time = r.read_opt_text(2);
        if (!mod_time) return err(std::move(mod_time).error());
        return PlannedTemp{std::move(*side), std::move(*path), std::move(*mod_time)};
      });
  return std::optional<BatchPlan>(std::move(plan));
}

// Claims by a conditional UPDATE: a row changes only while it is still planned, so an id that
// another run has taken, that has no row, or that occurs a second time in ids is not claimed.
// Callers must run only the returned ids, which keep the order of the input. With ids a, b, c and
// b already in_progress, the result is a, c.
DbResult<std::vector<std::string>> DbPool::claim_planned_operations(
    const std::vector<std::string>& ids) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto tx = Transaction::begin(conn->get());
  if (!tx) return sqlite_err(std::move(tx).error());
  std::vector<std::string> claimed;
  claimed.reserve(ids.size());
  if (!ids.empty()) {
    auto stmt = (*conn)->prepare(
        "UPDATE sync_operations SET status = 'in_progress', error_message = NULL, "
        "executed_at = ?1 WHERE id = ?2 AND status = 'planned'");
    if (!stmt) return sqlite_err(std::move(stmt).error());
    // One time for the whole call, so rows claimed together carry the same executed_at.
    const std::string now = rfc3339::now_text();
    for (const auto& id : ids) {
      stmt->reset();
      if (auto b = stmt->bind_views({now, id}); !b) return sqlite_err(std::move(b).error());
      auto changed = stmt->execute();
      if (!changed) return sqlite_err(std::move(changed).error());
      // The count of changed rows tells whether the status test in the UPDATE still held for this
      // id.
      if (*changed > 0) claimed.push_back(id);
    }
  }
  // The claimed ids are handed out only after the commit; before it, a caller could start
  // operations whose rows might still end up planned.
  if (auto c = tx->commit(); !c) return sqlite_err(std::move(c).error());
  return claimed;
}

}  // namespace quorvane::db
