#pragma once
// The remote side of batch execution: rclone copy, move and delete jobs,
// started in the batch's stats group, polled to their end with a short first
// wait that doubles up to the tuning's interval, and retried with growing
// waits. Also the two small helpers every remote path goes through.

// Only the execution files include this header; it holds the config by value.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/task.h"
#include "sidecar/rc_records.h"
#include "sync_engine/errors.h"
#include "sync_engine/execution_options.h"
#include "sync_engine/progress.h"

namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::sync_engine::orchestrator {

// `base` and `relative` joined by one "/": leading "/" of the relative part
// and trailing "/" of the base dropped; either side empty gives the other.
[[nodiscard]] std::string join_remote_path(std::string_view base, std::string_view relative);

// Whether an error text is rclone saying that the object (or folder) itself
// is not there. Other "not found" texts (an unknown job, a remote missing
// from the configuration) are real failures.
[[nodiscard]] bool is_not_found_error(std::string_view text);

// Where the jobs of one batch run.
struct JobRunner {
  const sidecar::RcClient* rc = nullptr;
  std::string group;  // the batch id: every job's stats group
  std::optional<nlohmann::json> config;
  std::int64_t poll_interval_ms = 8000;
  const ExecutionOptions* options = nullptr;
};

// How long to wait after the n-th unfinished status request (n from 0).
[[nodiscard]] std::chrono::milliseconds poll_wait(const ExecutionOptions& options,
                                                  std::int64_t poll_interval_ms,
                                                  std::uint64_t job_id, int polls_done);

// How long to wait after the n-th unfinished status request of a bulk job.
[[nodiscard]] std::chrono::milliseconds bulk_poll_wait(const ExecutionOptions& options,
                                                       int polls_done);

// How a job is polled: at the profile's pace (poll_wait) or a bulk job's
// (bulk_poll_wait).
enum class JobPace { Profile, Bulk };

// Polls one job until it ends or `deadline` has passed since it started. The
// job must still belong to the worker that started it and to the batch's
// group. With a `progress` whose callback is set, every poll reports one
// statistics sample of the group. A finished job is left to the worker's
// expiry; only a job given up on at the deadline is stopped.
[[nodiscard]] runtime::Task<Result<void, SyncError>> wait_for_job(const JobRunner& runner,
                                                                  sidecar::JobId job,
                                                                  std::chrono::seconds deadline,
                                                                  const ProgressContext* progress,
                                                                  JobPace pace = JobPace::Profile);

// operations/copyfile, up to three attempts. A copy error never means done.
[[nodiscard]] runtime::Task<Result<void, SyncError>> copy_file_with_retry(
    const JobRunner& runner, std::string src_fs, std::string src_remote, std::string dst_fs,
    std::string dst_remote, std::string display_path, const ProgressContext* progress);

// What a move or a bulk job does with a file already at its target.
enum class AtTarget {
  Compare,  // rclone's own check: an equal one stays (and a moved source is dropped)
  Replace,  // always replaced (the caller has checked what is there)
};

// `config` with rclone told to replace what is at a target whatever its size
// and time: it would otherwise take one of the same size and time for equal,
// leave it, and drop the moved source.
[[nodiscard]] nlohmann::json replacing_targets(const std::optional<nlohmann::json>& config);

// operations/movefile inside one remote, up to three attempts; a source that
// rclone reports as not found counts as moved before. rclone takes a target
// of the same size and time (or size alone, where the remote keeps no
// times) for equal: only AtTarget::Replace moves the source over it.
[[nodiscard]] runtime::Task<Result<void, SyncError>> move_file_with_retry(
    const JobRunner& runner, std::string fs, std::string old_remote, std::string new_remote,
    AtTarget at_target = AtTarget::Compare);

// operations/deletefile, up to three attempts; an object rclone reports as
// not found is deleted already.
[[nodiscard]] runtime::Task<Result<void, SyncError>> delete_file_with_retry(const JobRunner& runner,
                                                                            std::string fs,
                                                                            std::string remote);

}  // namespace quorvane::sync_engine::orchestrator
