#pragma once
// TrashError: the one error of the archive, the version history and undo.
// Its display text is what the engine logs and the page shows.

#include <cstdint>
#include <string>

namespace quorvane::safety {

enum class TrashErrorKind { Io, NotFound, InsufficientSpace, InvalidPath };

class TrashError {
 public:
  // Result<void, TrashError> needs a default; it is never shown.
  TrashError() = default;

  // "IO error: {}" with "<description> (os error N)"
  [[nodiscard]] static TrashError io(int os_errno);
  // "Trash path not found: {}"
  [[nodiscard]] static TrashError not_found(std::string path);
  // "Insufficient storage space for trash (needed: {}, available: {})"
  [[nodiscard]] static TrashError insufficient_space(std::uint64_t needed, std::uint64_t available);
  // "Invalid path for trash: {}": a pair id or relative path that could
  // reach outside the folder it names.
  [[nodiscard]] static TrashError invalid_path(std::string path);

  [[nodiscard]] TrashErrorKind kind() const { return kind_; }
  // Only for Io.
  [[nodiscard]] int os_errno() const { return os_errno_; }
  // The path of NotFound and InvalidPath.
  [[nodiscard]] const std::string& path() const { return path_; }
  // Only for InsufficientSpace.
  [[nodiscard]] std::uint64_t needed() const { return needed_; }
  [[nodiscard]] std::uint64_t available() const { return available_; }

  [[nodiscard]] std::string to_string() const;
  bool operator==(const TrashError&) const = default;

 private:
  TrashErrorKind kind_ = TrashErrorKind::Io;
  int os_errno_ = 0;
  std::string path_;
  std::uint64_t needed_ = 0;
  std::uint64_t available_ = 0;
};

}  // namespace quorvane::safety
