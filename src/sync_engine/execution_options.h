#pragma once
// The timings and seams of batch execution. The defaults are the production
// values; tests shorten the waits and drive the hooks.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "safety/trash_env.h"

namespace quorvane::db {
struct SyncOperation;
}

namespace quorvane::sync_engine {

inline constexpr int kJobAttempts = 3;
// From this many new files one way, a batch copies them in one job rather
// than one job each.
inline constexpr std::size_t kBulkTransferMinFiles = 32;
// However long a profile's poll interval, a running job is asked again at
// least this often (before the spread below): the worker forgets a finished
// job soon after it ends.
inline constexpr std::chrono::milliseconds kJobPollCeiling{1500};
inline constexpr std::chrono::milliseconds kPollSpreadStep{50};

// A desktop notification through the user's channel preference: (preference
// key, default channel, title, body). The application binds it at start-up.
using ExecutionNotifier = std::function<void(std::string_view key, std::string_view default_channel,
                                             std::string title, std::string body)>;

struct ExecutionOptions {
  // A job not finished at its first status request is asked again after
  // this, then after twice as long each time, up to the tuning's interval
  // or kJobPollCeiling, whichever is shorter.
  // Most jobs (a rename, a delete, a small file) end within milliseconds:
  // a longer first wait would cost a batch more than the work itself.
  std::chrono::milliseconds first_poll_delay{2};
  // Added to the longest poll wait per unit of (job id mod 10), so the jobs
  // of one batch do not all ask at the same moment.
  std::chrono::milliseconds poll_spread_step{kPollSpreadStep};
  // While a job runs, its group's figures are sampled at most this often
  // (and once as it ends).
  std::chrono::milliseconds progress_sample_gap{250};
  // A bulk job (bulk_transfer.h) is asked at most this long apart, whatever
  // the profile's interval: a batch runs several in a row.
  std::chrono::milliseconds bulk_poll_ceiling{500};
  // The wait before attempt n + 1 is this times 2^n.
  std::chrono::milliseconds retry_base_wait{2000};
  std::chrono::seconds transfer_job_deadline{86'400};
  std::chrono::seconds delete_job_deadline{120};
  // See kBulkTransferMinFiles.
  std::size_t bulk_min_files = kBulkTransferMinFiles;
  // Where the lists of files a bulk job reads are written; empty for the
  // user's runtime folder.
  std::filesystem::path file_list_folder;
  // The one wait before a baseline write is tried again.
  std::chrono::milliseconds store_retry_wait{250};
  // Archive and version history moves, free-space probe.
  safety::TrashEnv trash_env;
  // Raises the insufficient-space notifications; none when empty.
  ExecutionNotifier notify;
  // Called as each operation starts (after its row is marked in progress).
  std::function<void(const db::SyncOperation&)> on_operation_started;
  // Called when a create, update or rename has moved its file into place,
  // before the file's baseline is read: the window in which the user's next
  // edit lands.
  std::function<void(const db::SyncOperation&)> on_operation_placed;
  // Called when a bulk job has copied its files (going `direction`) into
  // staging, before any of them is looked at or placed: the window in which
  // the user's edit of a source lands.
  std::function<void(std::string_view direction)> on_bulk_copied;
};

}  // namespace quorvane::sync_engine
