#include "sync_engine/bulk_acceptance.h"

#include "sync_engine/baseline.h"
#include "sync_engine/remote_listing.h"

namespace quorvane::sync_engine::orchestrator {

bool source_as_planned(const db::SyncOperation& op,
                       const std::optional<std::string>& planned_mod_time,
                       const sidecar::ListItem& now) {
  if (now.is_dir || now.size != op.file_size) return false;
  return !planned_mod_time || differ::mod_times_equal(now.mod_time, *planned_mod_time);
}

bool same_file(const sidecar::ListItem& a, const sidecar::ListItem& b,
               const std::optional<std::string>& hash_type) {
  if (a.size != b.size || !differ::mod_times_equal(a.mod_time, b.mod_time)) return false;
  if (!hash_type) return true;
  const auto ha = remote_hash_value(a, *hash_type);
  const auto hb = remote_hash_value(b, *hash_type);
  return !ha || !hb || *ha == *hb;
}

}  // namespace quorvane::sync_engine::orchestrator
