#pragma once
// Reading the output pipes of rclone children line by line, with a deadline.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"

namespace quorvane::commands::accounts {

// Bytes taken from the pipe per read.
inline constexpr std::size_t kPipeReadChunk = 8 * 1024;
// A longer line is treated as a read error rather than collected for ever.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

class PipeLineReader {
 public:
  enum class Outcome { Line, End, TimedOut, Failed };

  explicit PipeLineReader(process::OwnedFd fd, std::size_t max_line = kMaxLineBytes);

  // The next line without its line break (a trailing '\r' is kept; callers
  // trim). A last line without a break comes as a Line before End. Failed
  // sets `error` (the OS error text, or "line too long").
  Outcome next(std::string& line, std::string& error,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  process::OwnedFd fd_;
  std::size_t max_line_;
  std::string buffer_;
  bool at_end_ = false;
};

// The text that Rust-style readers report for a line that is not UTF-8.
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

[[nodiscard]] bool is_valid_utf8(std::string_view text);
// The bytes as UTF-8, each malformed sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
// Without leading and trailing ASCII white space.
[[nodiscard]] std::string_view trim_blank(std::string_view text);

}  // namespace quorvane::commands::accounts
