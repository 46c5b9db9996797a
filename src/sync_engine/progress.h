#pragma once
// One progress sample of a running batch, as the copy tasks report it. The
// callback may be called from several copy tasks at once; callers make it
// thread-safe (the event emitters are).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sidecar/rc_records.h"

namespace quorvane::sync_engine {

struct ProgressUpdate {
  std::string current_file;          // the operation's source path, relative to the pair
  std::string direction;             // "to_remote" or "to_local"
  std::uint64_t file_completed = 0;  // bytes of the file done; 0 when rclone lists no transfer
  std::uint64_t file_total = 0;      // the file's size; 0 when rclone lists no transfer
  std::uint64_t completed = 0;       // bytes done by every job of the batch
  std::uint64_t total = 0;           // the batch's planned bytes (deletes not counted)
  double speed = 0.0;                // bytes per second: the file's, else the batch's average
  bool operator==(const ProgressUpdate&) const = default;
};

using ProgressCallback = std::function<void(const ProgressUpdate&)>;

// What one copy task reports against: its file, its direction, the batch's
// callback and planned bytes.
struct ProgressContext {
  std::string current_file;
  std::string direction;
  ProgressCallback callback;
  std::uint64_t total = 0;
};

namespace orchestrator {

// Whether rclone's name for a file in flight names `current_file`: equal to
// it, or ending in "/" followed by it ("b.txt" is not "ab.txt").
[[nodiscard]] bool transfer_names_file(std::string_view transfer_name,
                                       std::string_view current_file);

// The update one statistics sample of the batch's group gives: the figures of
// the first transfer naming the current file, else of the first transfer
// listed, else none for the file and the group's average speed.
[[nodiscard]] ProgressUpdate progress_from_stats(const ProgressContext& context,
                                                 const sidecar::RcStats& stats);

// Calls the context's callback (when set) with progress_from_stats; for a
// context of no single file (a job of many), once per file in flight, named
// by rclone's name for it. An exception thrown by the callback is logged and
// dropped.
void report_transfer_progress(const ProgressContext& context, const sidecar::RcStats& stats);

}  // namespace orchestrator

}  // namespace quorvane::sync_engine
