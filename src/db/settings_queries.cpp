// The settings table: preference keys and their text values.

#include <sqlite3.h>

#include <limits>

#include "db/db_pool.h"
#include "db/query_support.h"

namespace quorvane::db {

std::optional<std::int64_t> parse_setting_i64(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulated as a negative number, whose range is one larger.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (acc < (kMin + digit) / 10) return std::nullopt;
    acc = acc * 10 - digit;
  }
  if (negative) return acc;
  if (acc == kMin) return std::nullopt;
  return -acc;
}

namespace {

// The read of one key on one connection. Only a value that is not text reads
// as unset; a statement that fails is an error.
SqlResult<std::optional<std::string>> read_setting(Connection& conn, std::string_view key) {
  auto stmt = conn.prepare("SELECT value FROM settings WHERE key = ?1");
  if (!stmt) return err(std::move(stmt).error());
  if (auto bound = stmt->bind_text(1, key); !bound) return err(std::move(bound).error());
  auto row = stmt->step();
  if (!row) return err(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  auto value = stmt->read_text(0);
  if (!value) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*value));
}

bool is_busy(const SqliteError& e) { return e.code == SQLITE_BUSY || e.code == SQLITE_LOCKED; }

}  // namespace

DbResult<std::optional<std::string>> DbPool::get_setting(std::string_view key) const {
  // A reader that gave up on a lock must not pass for a missing key: the
  // callers' defaults would then override what the user stored (a pause
  // read as "not paused" starts syncing).
  for (int attempt = 1;; ++attempt) {
    SqliteError failure;
    {  // the connection goes back to the pool before the pause
      auto conn = checkout_sync_state();
      if (!conn) return err(std::move(conn).error());
      auto read = read_setting(conn->get(), key);
      if (read) return std::move(*read);
      failure = std::move(read).error();
    }
    if (!is_busy(failure) || attempt >= setting_read_attempts_) return sqlite_err(failure);
    setting_retry_pause_();
  }
}

DbResult<std::optional<std::int64_t>> DbPool::get_setting_i64(std::string_view key) const {
  auto text = get_setting(key);
  if (!text) return err(std::move(text).error());
  if (!*text) return std::optional<std::int64_t>();
  return parse_setting_i64(**text);
}

DbResult<void> DbPool::set_setting(std::string_view key, std::string_view value) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto r = (*conn)->execute(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {std::string(key), std::string(value)});
  if (!r) return sqlite_err(std::move(r).error());
  return ok();
}

DbResult<std::unordered_map<std::string, std::string>> DbPool::get_all_settings() const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto stmt = (*conn)->prepare("SELECT key, value FROM settings ORDER BY key");
  if (!stmt) return sqlite_err(std::move(stmt).error());
  std::unordered_map<std::string, std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto k = stmt->read_text(0);
    auto v = stmt->read_text(1);
    if (k && v) out[std::move(*k)] = std::move(*v);
  }
  return out;
}

DbResult<void> DbPool::reset_settings() const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  if (auto r = (*conn)->execute("DELETE FROM settings"); !r) {
    return sqlite_err(std::move(r).error());
  }
  return ok();
}

}  // namespace quorvane::db
