#pragma once
// The seams of the archive functions: the no-replace rename, the free-space
// probe, the clock and the random collision tag. A default-constructed
// TrashEnv is the real system; tests replace single members.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvane::safety {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// renameat2(from_dir, from_name, to_dir, to_name, RENAME_NOREPLACE): 0 on
// success, else the errno.
[[nodiscard]] int rename_noreplace(int from_dir, const char* from_name, int to_dir,
                                   const char* to_name);

// Free bytes for an unprivileged user on the file system that holds the path,
// measured at its nearest existing folder; nothing when statvfs fails.
[[nodiscard]] std::optional<std::uint64_t> available_space(const std::filesystem::path& path);

// The first 8 hex digits of a fresh random UUID.
[[nodiscard]] std::string random_collision_tag();

// "%Y-%m-%d" in the local time zone: the name of an archive day folder.
[[nodiscard]] std::string local_day_name(SysTime t);
// "%Y%m%d%H%M%S" in UTC: the stamp of a version name.
[[nodiscard]] std::string utc_version_stamp(SysTime t);

struct TrashEnv {
  using RenameFn = std::function<int(int, const char*, int, const char*)>;
  using SpaceFn = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
  using ClockFn = std::function<SysTime()>;
  using TagFn = std::function<std::string()>;

  RenameFn rename = rename_noreplace;
  SpaceFn available_space = safety::available_space;
  ClockFn now = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
  TagFn collision_tag = random_collision_tag;
};

}  // namespace quorvane::safety
