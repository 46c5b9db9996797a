#pragma once
// The writer of planned batches into the operation journal.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.h"
#include "sync_engine/diff_records.h"
#include "sync_engine/execute.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::sync_engine {

struct PlannedOperation {
  std::string operation_type;  // kOpCreate, kOpUpdate, kOpRename, kOpDelete
  std::string direction;       // kToLocal, kToRemote
  std::string source_path;
  std::string target_path;
  std::optional<std::string> file_hash;
  std::int64_t file_size = 0;
  // The modification time the plan saw on the side the operation reads from
  // (or, for a delete, on the side it deletes from).
  std::optional<std::string> mod_time;
  // What an upload or a remote move found at its remote target.
  std::optional<db::PlannedRemoteTarget> remote_target;

  bool operator==(const PlannedOperation&) const = default;
};

// All creates, then updates and renames, then deletes, each in list order.
[[nodiscard]] std::vector<PlannedOperation> plan_operations(const std::vector<FileChange>& creates,
                                                            const std::vector<FileChange>& updates,
                                                            const std::vector<FileChange>& deletes);

class BatchJournal {
 public:
  explicit BatchJournal(std::shared_ptr<db::DbPool> db) : db_(std::move(db)) {}

  // Stores one "planned" row per operation under a new batch id, with the
  // folders it was resolved to, each operation's planned modification time
  // and the temp files the plan came upon, in one transaction, and returns
  // the id. Blocking.
  [[nodiscard]] db::DbResult<std::string> record_planned_batch(
      std::string_view sync_pair_id, const std::vector<PlannedOperation>& operations,
      const ResolvedLocation& location, std::vector<db::PlannedTemp> temps = {}) const;

  [[nodiscard]] const std::shared_ptr<db::DbPool>& db() const { return db_; }

 private:
  std::shared_ptr<db::DbPool> db_;
};

}  // namespace quorvane::sync_engine
