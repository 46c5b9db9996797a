/*
 * Builds the error values that carry a number beside their text and renders both error classes for
 * display; the prefix is added only in to_string, so the stored text stays bare, and the stream
 * operators print that same rendering.
 */
#include "sync_engine/errors.h"

#include <ostream>

#include "base/process.h"

namespace quorvane::sync_engine {

SyncError SyncError::job_timeout(std::uint64_t seconds) {
  // The text stays empty because the limit is kept as a number: 30 seconds renders as "Job timed
  // out after 30s".
  SyncError e(Kind::JobTimeout, {});
  e.seconds_ = seconds;
  return e;
}

std::string SyncError::to_string() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("Not found: {}", text_);
    case Kind::Diff:
      return fmt::format("Diff error: {}", text_);
    case Kind::Journal:
      return fmt::format("Journal error: {}", text_);
    case Kind::Rclone:
      return fmt::format("rclone error: {}", text_);
    case Kind::Config:
      return fmt::format("Config error: {}", text_);
    case Kind::Paused:
      return "Sync is paused";
    case Kind::AlreadySyncing:
      return fmt::format("Sync pair {} is already syncing", text_);
    case Kind::JobTimeout:
      return fmt::format("Job timed out after {}s", seconds_);
  }
  // Reached only if the kind holds no listed enumerator, since every case above returns.
  return text_;
}

DiffError DiffError::io(int os_errno, std::string_view path) {
  // An empty path drops the "path: " part, leaving no stray colon before the system's description.
  DiffError e(Kind::Io, path.empty()
                            ? process::os_error_text(os_errno)
                            : fmt::format("{}: {}", path, process::os_error_text(os_errno)));
  // Equality compares this number too, so an io_text error with identical text, whose number stays
  // 0, differs from one built here with a nonzero errno.
  e.os_errno_ = os_errno;
  return e;
}

std::string DiffError::to_string() const {
  switch (kind_) {
    case Kind::Rclone:
      return fmt::format("rclone error: {}", text_);
    case Kind::Io:
      return fmt::format("IO error: {}", text_);
    case Kind::Hash:
      return fmt::format("Hash error: {}", text_);
    case Kind::Database:
      return fmt::format("Database error: {}", text_);
  }
  return text_;
}

std::ostream& operator<<(std::ostream& os, const SyncError& e) { return os << e.to_string(); }
std::ostream& operator<<(std::ostream& os, const DiffError& e) { return os << e.to_string(); }

}  // namespace quorvane::sync_engine
