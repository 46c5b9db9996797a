#include "platform/power.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quorvane::platform::power {
namespace {

namespace fs = std::filesystem;

// UTF-8 forms of the Unicode White_Space characters.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trim(std::string_view s) {
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) s.remove_prefix(ws.size()), changed = true;
      if (s.ends_with(ws)) s.remove_suffix(ws.size()), changed = true;
    }
  }
  return s;
}

// Attribute files of the power-supply class are one short line; a sysfs
// attribute never exceeds one page.
constexpr std::size_t kAttributeLimit = 4096;

// The trimmed content of a small attribute file; empty when it cannot be read.
// Plain read(2): the stream library throws on some read errors (a folder
// where a file should be), and nothing here may throw.
std::string read_attribute(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string content;
  char buf[512];
  while (content.size() < kAttributeLimit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      content.clear();
      break;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::string(trim(content));
}

}  // namespace

bool read_on_battery(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return false;
  bool offline_mains_seen = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    if (read_attribute(entry / "type") != "Mains") continue;
    if (read_attribute(entry / "online") == "1") return false;
    offline_mains_seen = true;
  }
  return offline_mains_seen;
}

PowerProbe::PowerProbe(PowerProbeOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return SteadyClock::now(); };
}

bool PowerProbe::is_on_battery() {
  std::lock_guard lock(mutex_);
  const auto now = options_.clock();
  if (last_check_ &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *last_check_) < options_.cache_ttl) {
    return last_answer_;
  }
  last_answer_ = read_on_battery(options_.root);
  last_check_ = options_.clock();
  return last_answer_;
}

bool is_on_battery() {
  static PowerProbe probe;
  return probe.is_on_battery();
}

}  // namespace quorvane::platform::power
