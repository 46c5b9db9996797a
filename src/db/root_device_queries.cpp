// The device of each pair's local folder at its last successful sync
// (root_devices), and the cheap "has this pair synced anything" question the
// root check asks before every preview.

#include "base/rfc3339.h"
#include "db/db_pool.h"
#include "db/query_support.h"

namespace quorvane::db {

// Tells whether the pair has at least one baseline row. EXISTS stops at the first match, so the
// cost does not grow with the number of files.
DbResult<bool> DbPool::has_file_metadata(std::string_view sync_pair_id) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto stmt =
      (*conn)->prepare("SELECT EXISTS(SELECT 1 FROM file_metadata WHERE sync_pair_id = ?1)");
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto b = stmt->bind_text(1, sync_pair_id); !b) return sqlite_err(std::move(b).error());
  auto row = stmt->step();
  if (!row) return sqlite_err(std::move(row).error());
  // EXISTS yields one row holding 0 or 1 even when nothing matches; the answer is in the column,
  // not in the presence of a row.
  if (!*row) return false;
  auto exists = stmt->read_i64(0);
  if (!exists) return sqlite_err(std::move(exists).error());
  return *exists != 0;
}

// A pair with no recorded device is a success holding nullopt; an error means the lookup itself
// failed. Callers must check the two levels separately.
DbResult<std::optional<RootDevice>> DbPool::get_root_device(std::string_view sync_pair_id) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto stmt =
      (*conn)->prepare("SELECT local_path, device FROM root_devices WHERE sync_pair_id = ?1");
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto b = stmt->bind_text(1, sync_pair_id); !b) return sqlite_err(std::move(b).error());
  auto row = stmt->step();
  if (!row) return sqlite_err(std::move(row).error());
  if (!*row) return std::optional<RootDevice>();
  auto path = stmt->read_text(0);
  if (!path) return sqlite_err(std::move(path).error());
  auto device = stmt->read_i64(1);
  if (!device) return sqlite_err(std::move(device).error());
  // st_dev is unsigned; it is stored as the signed integer of the same bits.
  return std::optional<RootDevice>(
      RootDevice{std::move(*path), static_cast<std::uint64_t>(*device)});
}

DbResult<void> DbPool::set_root_device(std::string_view sync_pair_id,
                                       const RootDevice& device) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  // The pair id is the primary key, so a second call overwrites the row and its time instead of
  // adding another. The cast keeps all 64 bits: device 18446744073709551615 is stored as -1 and
  // get_root_device turns it back into the same number.
  auto r = (*conn)->execute(
      "INSERT INTO root_devices (sync_pair_id, local_path, device, recorded_at) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(sync_pair_id) DO UPDATE SET "
      "local_path = excluded.local_path, device = excluded.device, "
      "recorded_at = excluded.recorded_at",
      {std::string(sync_pair_id), device.local_path, static_cast<std::int64_t>(device.device),
       rfc3339::now_text()});
  if (!r) return sqlite_err(std::move(r).error());
  return ok();
}

}  // namespace quorvane::db
