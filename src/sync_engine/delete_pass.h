#pragma once
// One delete of a batch's delete pass. A target is deleted only while it is
// still what the preview planned to delete: a local file of the planned size
// and content, a remote object of the listed size and time; anything else is
// skipped and reported, never deleted. A target that is gone already counts
// as deleted.

#include <filesystem>
#include <optional>
#include <string>

#include "db/records.h"
#include "runtime/task.h"
#include "sync_engine/remote_jobs.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::sync_engine {

struct DeleteContext {
  orchestrator::JobRunner runner;
  std::string remote_fs;
  std::string remote_folder;
  std::string local_folder;
  const db::DbPool* db = nullptr;
  std::filesystem::path trash_root;
  // Local deletes go to the archive; off: a regular file is unlinked.
  bool archive = true;
};

struct DeleteOutcome {
  bool completed = false;
  // For a failed delete: the row's error text and the failure list entry.
  std::string error_text;
  std::string failure_entry;
};

namespace orchestrator {

// "Target changed after the preview; not deleted: {}".
[[nodiscard]] std::string changed_target_text(std::string_view target_path);

[[nodiscard]] runtime::Task<DeleteOutcome> run_delete(const DeleteContext& context,
                                                      const db::SyncOperation& operation,
                                                      std::optional<std::string> planned_mod_time);

}  // namespace orchestrator
}  // namespace quorvane::sync_engine
