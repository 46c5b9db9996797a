#pragma once
// The file baseline a batch leaves behind, and its summary. Each copied,
// moved or renamed file's row is read right after its own transfer, so an
// edit made later in a long batch is not recorded as synced; the rows are
// stored together when the batch ends, with the rows of deleted and renamed
// paths dropped and the conflicts of every path the batch touched cleared.

// Only the execution files include this header; it holds the config by value.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/records.h"
#include "sidecar/rc_records.h"
#include "sync_engine/execute.h"

namespace quorvane::db {
class DbPool;
}
namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::sync_engine {

struct ExecutionOptions;

// What the baseline of one file is read against.
struct BaselineContext {
  const sidecar::RcClient* rc = nullptr;
  std::string pair_id;
  std::string remote_fs;
  std::string remote_folder;
  std::string local_folder;
  std::string synced_at;                 // one time for the whole batch
  std::optional<std::string> hash_type;  // agreed by both sides, if any
  std::optional<nlohmann::json> config;
};

namespace orchestrator {

// "{type}:{value}" in lower case for the item's hash of that type.
[[nodiscard]] std::optional<std::string> remote_hash_value(const sidecar::ListItem& item,
                                                           std::string_view hash_type);

// The baseline row of a file whose create, update or rename just completed,
// or nothing (with a warn line) when the file is not what the operation
// transferred: a download whose local file does not match the remote object,
// a file changed while it was hashed, a link, a remote object that is missing
// or of another size. An uploaded file saved again since the plan is
// recorded as the version the plan saw, so the next sync uploads the newer
// save. `listed`, when given, is the remote file as a listing right after
// the transfer found it, and is used instead of asking the worker. Blocking.
[[nodiscard]] std::optional<db::FileMetadata> read_file_baseline(
    const BaselineContext& context, const db::SyncOperation& operation,
    const std::optional<std::string>& planned_mod_time, const sidecar::ListItem* listed = nullptr);

// The paths whose rows the batch's completed operations drop, and those
// they record (for conflicts: dropped ones first).
struct BaselinePaths {
  std::vector<std::string> stale;
  std::vector<std::string> recorded;
};
// Of the operations whose id is in `completed` (a batch holds one row per
// file: no copy of them is made).
[[nodiscard]] BaselinePaths baseline_paths(const std::vector<db::SyncOperation>& operations,
                                           const std::unordered_set<std::string>& completed);

enum class BaselineSaved { Saved, Failed, PairMoved };

// Stores the rows, deletes the stale rows and the conflicts of every path,
// in one transaction tried once more after the options' wait, and only
// while the pair still works in `where`, the folders the batch worked in
// (see write_batch_baseline). Blocking.
[[nodiscard]] BaselineSaved save_baseline(const db::DbPool& db, std::string_view pair_id,
                                          const ResolvedLocation& where,
                                          const std::vector<db::FileMetadata>& rows,
                                          const BaselinePaths& paths,
                                          const ExecutionOptions& options);

// The detail of the "Sync Applied" entry, of the operations whose id is not
// in `left_out`.
[[nodiscard]] std::string summary_detail(const std::vector<db::SyncOperation>& operations,
                                         std::uint64_t total_bytes,
                                         const std::unordered_set<std::string>& left_out = {});

}  // namespace orchestrator
}  // namespace quorvane::sync_engine
