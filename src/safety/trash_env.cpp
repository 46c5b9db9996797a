/*
 * Supplies the system calls behind TrashEnv's default members, along with the time stamps used for
 * names. Failures come back as values: an errno, an empty optional or an empty string.
 */
#include "safety/trash_env.h"

#include <stdio.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "base/uuid.h"

namespace quorvane::safety {
namespace fs = std::filesystem;

namespace {

std::string format_tm(SysTime t, bool local, const char* pattern) {
  // Rounds down before converting, so half a second before the epoch becomes -1 and not 0.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if ((local ? ::localtime_r(&secs, &tm) : ::gmtime_r(&secs, &tm)) == nullptr) return {};
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

int rename_noreplace(int from_dir, const char* from_name, int to_dir, const char* to_name) {
  // The kernel tests for the target and renames in one step, so no other process can take the name
  // in between.
  if (::renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

std::optional<std::uint64_t> available_space(const fs::path& path) {
  // A folder that does not exist yet will be created on the file system of
  // its nearest existing ancestor.
  fs::path probe = path;
  std::error_code ec;
  while (!fs::exists(probe, ec)) {
    // The parent of "/" is "/" itself and a bare relative name has none; without this test the
    // loop would not end.
    if (!probe.has_parent_path() || probe.parent_path() == probe) break;
    probe = probe.parent_path();
  }
  struct statvfs st {};
  if (::statvfs(probe.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::string random_collision_tag() { return uuid::new_v4().substr(0, 8); }

std::string local_day_name(SysTime t) { return format_tm(t, true, "%Y-%m-%d"); }

std::string utc_version_stamp(SysTime t) { return format_tm(t, false, "%Y%m%d%H%M%S"); }

}  // namespace quorvane::safety
