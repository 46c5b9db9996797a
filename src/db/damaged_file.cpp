#include "db/damaged_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "db/error.h"

namespace quorvane::db {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDamagedSuffix = ".damaged-";
constexpr const char* kSideFiles[] = {"-wal", "-shm"};
// Kept files of one second apart never meet; within one second a counter.
constexpr int kMaxSameSecond = 100;

bool is_damage_code(int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; }

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// rename() that fails instead of replacing an existing target.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

}  // namespace

std::optional<SqliteError> unreadable_database(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto conn = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn) {
    if (is_damage_code(conn.error().code)) return conn.error();
    return std::nullopt;
  }
  // Reading the schema reads the header and the first page.
  auto read = conn->execute_batch("SELECT count(*) FROM sqlite_master");
  if (!read && is_damage_code(read.error().code)) return read.error();
  return std::nullopt;
}

bool is_damaged_database(const DbError& error) {
  return error.kind() == DbErrorKind::Sqlite && error.sqlite_error() &&
         is_damage_code(error.sqlite_error()->code);
}

Result<fs::path> set_aside_damaged(const fs::path& path) {
  const std::string base = path.string() + std::string(kDamagedSuffix) + utc_stamp();
  for (int n = 0; n < kMaxSameSecond; ++n) {
    fs::path kept = n == 0 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, n));
    if (rename_no_replace(path, kept) != 0) {
      if (errno == EEXIST) continue;
      return err(fmt::format("cannot move {} aside: {}", path.string(), os_error_text(errno)));
    }
    // The side files belong to the damaged file: kept with it, never applied
    // to the new one.
    for (const char* side : kSideFiles) {
      const fs::path from = path.string() + side;
      if (::access(from.c_str(), F_OK) == 0 && rename_no_replace(from, kept.string() + side) != 0) {
        (void)::unlink(from.c_str());
      }
    }
    return kept;
  }
  return err(fmt::format("cannot move {} aside: too many kept copies", path.string()));
}

}  // namespace quorvane::db
