#pragma once
// What a killed sync leaves behind, cleared by the next batch of the pair.
//
// Downloads are written to "<folder>/.quorvane-part-<operation id>" and
// uploads to the same name beside their remote target; the listing and the
// scan never sync such names, so a temp file whose batch died stays hidden
// for good unless something removes it. A program killed mid-batch can also
// leave its rclone jobs running: the terminal client drives the
// application's worker, which outlives it, so such a job keeps writing its
// temp file after the program is gone.
//
// Both are only safe to clear by whoever holds the pair's lock: then no other
// batch of the pair runs anywhere, so a job of an earlier batch of the pair
// is an orphan, and a temp file not named after an operation of the running
// batch is a leftover. Only regular files whose name is the prefix followed
// by an operation id are ever removed; links are never followed, nothing
// outside the pair's folders and nothing in the folders of nested pairs is
// looked at.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/rfc3339.h"
#include "db/records.h"

namespace quorvane::db {
class DbPool;
}
namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::sync_engine::orchestrator {

// How long a batch waits for the jobs it stopped to end, and how often it
// asks.
inline constexpr std::chrono::milliseconds kOrphanJobStopWait{30'000};
inline constexpr std::chrono::milliseconds kOrphanJobPollInterval{100};
// A folder another pair writes in too (two pairs on one folder) may hold
// that pair's running transfers, which this pair's lock does not stop: there
// only temp files untouched for this long go.
inline constexpr std::chrono::minutes kSharedFolderQuietPeriod{30};

struct OrphanJobTimings {
  std::chrono::milliseconds stop_wait = kOrphanJobStopWait;
  std::chrono::milliseconds poll_interval = kOrphanJobPollInterval;
};

struct StoppedJobs {
  std::size_t stopped = 0;
  // The batches with a stopped job that had not ended when the wait was
  // over: their temp files may still be written.
  std::vector<std::string> still_running_batches;
};

// Stops every job still running in the worker that belongs to another batch
// of `pair_id` than `batch_id` (a job's stats group is its batch id), and
// waits until they have ended or `timings.stop_wait` has passed. Failures
// are logged, never returned. Blocking.
StoppedJobs stop_orphaned_jobs(const sidecar::RcClient& rc, const db::DbPool& db,
                               const std::string& pair_id, const std::string& batch_id,
                               const OrphanJobTimings& timings = {});

// Whether `name` is a temp file name of the program: the prefix followed by
// an operation id.
[[nodiscard]] bool is_temp_file_name(std::string_view name);

// Where leftover temp files are looked for.
struct LeftoverSweep {
  std::filesystem::path local_folder;
  // The remote side; skipped when `rc` is null.
  const sidecar::RcClient* rc = nullptr;
  std::string remote_fs;
  std::string remote_folder;
  const nlohmann::json* config = nullptr;  // the batch's worker config, if any
  // False for a pair of one file: only the folder holding it is looked at,
  // not what lies below.
  bool recursive = true;
  // Relative paths (on both sides) whose subtree belongs to another pair.
  std::vector<std::string> excluded;
  // Operation ids whose temp files are in use: the running batch's, and
  // those of batches with a job that would not stop.
  std::unordered_set<std::string> own_ids;
  // When set, only temp files last written before it go (on that side).
  std::optional<rfc3339::SysTime> local_written_before;
  std::optional<rfc3339::SysTime> remote_written_before;
  // The temp files the batch's preview came upon. When set only these are
  // looked at, each checked again as it is removed, and neither tree is
  // walked a second time; unset for a batch stored without a plan.
  std::optional<std::vector<db::PlannedTemp>> seen;
};

struct SweepResult {
  std::vector<std::string> local_removed;   // relative paths
  std::vector<std::string> remote_removed;  // relative paths
};

// Removes the leftover temp files on both sides. Failures are logged, never
// returned. Blocking.
SweepResult remove_leftover_temps(const LeftoverSweep& sweep);

}  // namespace quorvane::sync_engine::orchestrator
