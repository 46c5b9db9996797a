#pragma once
// Helpers of the archive tests: a fixed clock, file helpers with modes and
// times, and a real state store with one account and one pair.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_pool.h"
#include "safety/trash_env.h"
#include "support/temp_dir.h"

namespace quorvane::safety::testing {

namespace fs = std::filesystem;

inline constexpr const char* kPairId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kOtherPairId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// 2026-03-15 14:30:09 UTC.
inline SysTime fixed_time() {
  using namespace std::chrono;
  return time_point_cast<nanoseconds>(sys_days{year{2026} / March / 15} + hours{14} + minutes{30} +
                                      seconds{9});
}

// A local wall-clock time in the test's time zone.
inline SysTime local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::from_time_t(t));
}

// The real system, except a fixed clock and a free-space figure that never
// stops a test on a full /tmp.
inline TrashEnv test_env(SysTime now = fixed_time()) {
  TrashEnv env;
  env.now = [now] { return now; };
  env.available_space = [](const fs::path&) -> std::optional<std::uint64_t> {
    return std::uint64_t{1} << 50;
  };
  return env;
}

// The no-replace rename answering "cross-device link", which sends every
// move through the copy.
inline TrashEnv::RenameFn cross_device_rename() {
  return [](int, const char*, int, const char*) { return EXDEV; };
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Sets a file's modification time (and access time) to whole seconds plus nanoseconds.
inline void set_mtime(const fs::path& path, std::time_t secs, long nanos) {
  const struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

inline struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Names of the entries of a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A state store in a temp folder with account "acc" and pair kPairId over
// `local_root`.
inline std::shared_ptr<db::DbPool> open_store(const fs::path& dir, const fs::path& local_root) {
  auto created = db::DbPool::create(dir);
  if (!created) {
    ADD_FAILURE() << created.error().to_string();
    return nullptr;
  }
  auto store = std::move(*created);
  db::Account account;
  account.id = "acc";
  account.name = "Account";
  account.provider = "drive";
  account.rclone_remote_name = "remote1";
  account.status = "idle";
  account.created_at = "2026-01-01T00:00:00+00:00";
  EXPECT_TRUE(store->insert_account(account));
  db::SyncPair pair;
  pair.id = kPairId;
  pair.account_id = "acc";
  pair.local_path = local_root.string();
  pair.remote_path = "remote1:backup";
  pair.sync_mode = "bidirectional";
  pair.deletion_policy = "archive";
  pair.change_detection = "safe";
  pair.versioning_enabled = true;
  pair.created_at = "2026-01-01T00:00:00+00:00";
  pair.updated_at = pair.created_at;
  EXPECT_TRUE(store->insert_sync_pair(pair));
  return store;
}

}  // namespace quorvane::safety::testing
