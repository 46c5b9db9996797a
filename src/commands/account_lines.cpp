/*
 * Cuts the bytes of a pipe into lines, optionally up to a deadline, and supplies the UTF-8 and
 * trimming helpers for such text. The reader keeps bytes read beyond the current line in its
 * buffer, so nothing else may read the same descriptor. Validation and lossy repair share one
 * sequence decoder and therefore agree on what is malformed.
 */
#include "commands/account_lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quorvane::commands::accounts {

PipeLineReader::PipeLineReader(process::OwnedFd fd, std::size_t max_line)
    : fd_(std::move(fd)), max_line_(max_line) {}

PipeLineReader::Outcome PipeLineReader::next(
    std::string& line, std::string& error,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Clock = std::chrono::steady_clock;
  // Buffered lines are handed out before the deadline is looked at, so a line already read is
  // delivered even when time is up. The length limit is likewise tested only while no line break
  // is in the buffer.
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      line.assign(buffer_, 0, nl);
      buffer_.erase(0, nl + 1);
      return Outcome::Line;
    }
    if (buffer_.size() > max_line_) {
      error = "line too long";
      return Outcome::Failed;
    }
    // At the end of the pipe a rest without a break becomes the last line; the next call finds the
    // buffer empty and returns End.
    if (at_end_ || !fd_.valid()) {
      if (buffer_.empty()) return Outcome::End;
      line = std::move(buffer_);
      buffer_.clear();
      return Outcome::Line;
    }
    int wait_ms = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired. One wait lasts
      // at most 60 s; the loop then works out the remaining time again.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Outcome::TimedOut;
      wait_ms = left > 60'000 ? 60'000 : static_cast<int>(left);
    }
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = process::os_error_text(errno);
      return Outcome::Failed;
    }
    if (ready == 0) continue;  // the deadline check above decides
    char chunk[kPipeReadChunk];
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = process::os_error_text(errno);
      return Outcome::Failed;
    }
    if (n == 0) {
      at_end_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  // The lead byte gives the length and the first bits, and each continuation byte adds six more.
  // E2 82 AC starts with 2, becomes 130, then 8364, which is U+20AC.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequence_length(s, i);
    if (len == 0) {
      // One byte is skipped per mark, so a sequence cut off after E2 82 yields two marks, and a
      // valid character right after a bad byte is not swallowed.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

std::string_view trim_blank(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace quorvane::commands::accounts
