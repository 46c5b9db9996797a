#pragma once
// One progress sample of a running batch, as the copy tasks report it. The
// callback may be called from several copy tasks at once; callers make it
// thread-safe (the event emitters are).

#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace quorvane::sync_engine
