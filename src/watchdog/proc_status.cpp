/*
 * Reads a process's status file and draws two answers from it: its memory figures in MB and
 * whether it is alive. Both readers load the whole text first and then walk it line by line,
 * stopping as soon as they have what they need. Read failures differ in effect: the memory reader
 * returns the error text, while the liveness check counts them as not alive. The parsers work on
 * plain text and touch no files.
 */
#include "watchdog/proc_status.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/process.h"

namespace quorvane::watchdog::monitor {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kKbPerMb = 1024;
constexpr std::string_view kVmSize = "VmSize:";
constexpr std::string_view kVmData = "VmData:";
constexpr std::string_view kVmRss = "VmRSS:";
constexpr std::string_view kState = "State:";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The index-th word separated by runs of white space, or empty.
std::string_view nth_word(std::string_view line, int index) {
  std::size_t pos = 0;
  for (int i = 0;; ++i) {
    while (pos < line.size() && is_space(line[pos])) ++pos;
    if (pos >= line.size()) return {};
    std::size_t end = pos;
    while (end < line.size() && !is_space(line[end])) ++end;
    // Word 0 is the label itself, so callers ask for index 1 to get the value.
    if (i == index) return line.substr(pos, end - pos);
    pos = end;
  }
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // from_chars() does not accept a plus sign, so one is removed here; a lone "+" is then empty and
  // rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text holds only digits by now, so what is caught here is a number too large for 64 bits.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Calls f for each line until it returns false. A final line without a line feed is still passed
// on, and a closing line feed adds no empty line after it.
template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    // Must come before remove_prefix(): npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

Result<std::string> read_text(const fs::path& path) {
  auto failed = [&](int e) {
    return err(fmt::format("Failed to read {}: {}", path.string(), process::os_error_text(e)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::string text;
  char buf[4096];
  // Reads until end of file instead of asking for the size, since files under /proc commonly
  // report a size of 0.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, because close() may overwrite errno.
      const int e = errno;
      ::close(fd);
      return failed(e);
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

fs::path status_path(const fs::path& proc_root, std::uint32_t pid) {
  return proc_root / std::to_string(pid) / "status";
}

std::optional<std::uint64_t> parse_kb_value(std::string_view line, std::string_view prefix) {
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto kb = parse_unsigned(nth_word(line, 1));
  if (!kb) return std::nullopt;
  // Rounds down: "VmRSS: 524800 kB" is 512.5 MB and gives 512, which does not exceed a limit of
  // 512.
  return *kb / kKbPerMb;
}

ProcMemory parse_proc_memory(std::string_view status_text) {
  ProcMemory m;
  for_each_line(status_text, [&](std::string_view line) {
    // A field is filled once. A line that fails to parse leaves it absent, so a later line with
    // the same label can still supply it.
    if (!m.vm_size) m.vm_size = parse_kb_value(line, kVmSize);
    if (!m.vm_data) m.vm_data = parse_kb_value(line, kVmData);
    if (!m.vm_rss) m.vm_rss = parse_kb_value(line, kVmRss);
    return !(m.vm_size && m.vm_data && m.vm_rss);
  });
  return m;
}

Result<ProcMemory> read_proc_memory(std::uint32_t pid, const fs::path& proc_root) {
  auto text = read_text(status_path(proc_root, pid));
  if (!text) return err(std::move(text).error());
  return parse_proc_memory(*text);
}

bool status_shows_alive(std::string_view status_text) {
  bool alive = false;
  for_each_line(status_text, [&](std::string_view line) {
    if (line.substr(0, kState.size()) != kState) return true;
    // The first State: line decides: "State: S (sleeping)" is alive, "State: Z (zombie)" is not.
    // Text without such a line keeps the initial false.
    alive = line.find('Z') == std::string_view::npos;
    return false;
  });
  return alive;
}

bool process_alive(std::uint32_t pid, const fs::path& proc_root) {
  auto text = read_text(status_path(proc_root, pid));
  return text && status_shows_alive(*text);
}

}  // namespace quorvane::watchdog::monitor
