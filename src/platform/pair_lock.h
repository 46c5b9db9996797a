#pragma once
// The per-pair lock that keeps two processes (the window application and the
// terminal client) from running a batch of the same pair at once, and tells
// start-up recovery which unfinished batches are still being worked on.
//
// One lock file per pair under <app data dir>/pair-locks. The lock is an
// advisory whole-file lock on an open file description (Linux "OFD" lock):
// like flock(2) it belongs to the open file, not to a thread, so two handles
// in one process exclude each other too, and the kernel drops it when the
// holder exits or crashes. Unlike flock(2) it can be tested without being
// taken (F_OFD_GETLK), so a probe never makes a real holder fail to start.
//
// Whoever executes a batch holds the lock from the preview that planned it to
// the end of its execution. The lock files are never removed: removing one
// while another process opens it would let two holders lock different files.
//
//   auto lock = pair_lock::PairLock::try_acquire(data_dir, pair_id);
//   if (!lock) ...error...;
//   if (!*lock) ...another holder: the pair is busy...;
//   // run the batch; the lock goes with the PairLock object

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::platform::pair_lock {

inline constexpr std::string_view kLockFolderName = "pair-locks";
inline constexpr std::string_view kLockFileSuffix = ".lock";
// Pair ids longer than this, or with other characters than letters, digits,
// '-' and '_', are named by their hash so the name stays one safe component.
inline constexpr std::size_t kMaxPlainIdLength = 64;

// <data_dir>/pair-locks
[[nodiscard]] std::filesystem::path lock_folder(const std::filesystem::path& data_dir);
// <data_dir>/pair-locks/<id>.lock, or <data_dir>/pair-locks/h-<blake3 hex>.lock
// for an id that is not a plain token.
[[nodiscard]] std::filesystem::path lock_file(const std::filesystem::path& data_dir,
                                              std::string_view pair_id);

class PairLock {
 public:
  // The held lock; nothing when another holder has it. An error when the
  // folder or file cannot be made or opened, or the lock call itself fails.
  [[nodiscard]] static Result<std::optional<PairLock>> try_acquire(
      const std::filesystem::path& data_dir, std::string_view pair_id);

  PairLock(PairLock&& other) noexcept;
  PairLock& operator=(PairLock&& other) noexcept;
  PairLock(const PairLock&) = delete;
  PairLock& operator=(const PairLock&) = delete;
  ~PairLock() { release(); }

  [[nodiscard]] bool held() const { return fd_ >= 0; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Gives the lock up; later calls do nothing.
  void release() noexcept;

 private:
  PairLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Whether a holder (in any process, this one included) has the lock of the
// file. A missing file is not held. Never takes the lock.
[[nodiscard]] Result<bool> is_file_held(const std::filesystem::path& file);
// is_file_held for a pair.
[[nodiscard]] Result<bool> is_held(const std::filesystem::path& data_dir, std::string_view pair_id);
// Whether any lock file of the folder is held; false without the folder.
[[nodiscard]] Result<bool> any_held(const std::filesystem::path& data_dir);

}  // namespace quorvane::platform::pair_lock
