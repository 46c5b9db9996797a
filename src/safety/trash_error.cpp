/*
 * Builds archive errors and turns them into text. Each factory sets the kind and only the fields
 * that belong to it. The others keep their defaults, so the defaulted comparison finds two errors
 * equal when kind and relevant values match.
 */
#include "safety/trash_error.h"

#include <fmt/core.h>

#include <utility>

#include "base/process.h"

namespace quorvane::safety {

TrashError TrashError::io(int os_errno) {
  TrashError e;
  e.kind_ = TrashErrorKind::Io;
  e.os_errno_ = os_errno;
  return e;
}

TrashError TrashError::not_found(std::string path) {
  TrashError e;
  e.kind_ = TrashErrorKind::NotFound;
  e.path_ = std::move(path);
  return e;
}

TrashError TrashError::insufficient_space(std::uint64_t needed, std::uint64_t available) {
  TrashError e;
  e.kind_ = TrashErrorKind::InsufficientSpace;
  e.needed_ = needed;
  e.available_ = available;
  return e;
}

TrashError TrashError::invalid_path(std::string path) {
  TrashError e;
  e.kind_ = TrashErrorKind::InvalidPath;
  e.path_ = std::move(path);
  return e;
}

std::string TrashError::to_string() const {
  switch (kind_) {
    case TrashErrorKind::Io:
      return fmt::format("IO error: {}", process::os_error_text(os_errno_));
    case TrashErrorKind::NotFound:
      return fmt::format("Trash path not found: {}", path_);
    case TrashErrorKind::InsufficientSpace:
      return fmt::format("Insufficient storage space for trash (needed: {}, available: {})",
                         needed_, available_);
    case TrashErrorKind::InvalidPath:
      return fmt::format("Invalid path for trash: {}", path_);
  }
  // Reached only for a value outside the enum. With no default case, compilers can warn when a new
  // kind lacks its text.
  return {};
}

}  // namespace quorvane::safety
