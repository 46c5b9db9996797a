#pragma once
// DbError: the one error of every store operation. Its display form is the
// text logged and shown to the page; its debug form is used by the fatal
// start-up message.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/sqlite.h"

namespace quorvane::db {

enum class DbErrorKind { Sqlite, Migration, NotFound, Io, Pool };

class DbError {
 public:
  // An empty Sqlite error; Result<void, DbError> needs a default.
  DbError() = default;
  // "SQLite error: {}"
  [[nodiscard]] static DbError sqlite(SqliteError e);
  // "Migration error: {}"
  [[nodiscard]] static DbError migration(std::string text);
  // "Not found: {}"
  [[nodiscard]] static DbError not_found(std::string text);
  // "IO error: {}" with "<description> (os error N)"
  [[nodiscard]] static DbError io(int os_errno);
  // "Pool error: {}"
  [[nodiscard]] static DbError pool(std::string text);

  [[nodiscard]] DbErrorKind kind() const { return kind_; }
  // The carried value as text: the engine's message, the text, or the OS error.
  [[nodiscard]] const std::string& text() const { return text_; }
  // Only for the Sqlite kind.
  [[nodiscard]] const std::optional<SqliteError>& sqlite_error() const { return sqlite_; }
  // Only for the Io kind.
  [[nodiscard]] int os_errno() const { return os_errno_; }

  [[nodiscard]] std::string to_string() const;
  // e.g. Pool("timed out waiting for connection")
  [[nodiscard]] std::string debug_string() const;

 private:
  DbError(DbErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  DbErrorKind kind_ = DbErrorKind::Sqlite;
  std::string text_;
  std::optional<SqliteError> sqlite_;
  int os_errno_ = 0;
};

[[nodiscard]] std::string_view kind_name(DbErrorKind kind);

// "<strerror description> (os error N)"
[[nodiscard]] std::string os_error_text(int os_errno);

template <class T>
using DbResult = Result<T, DbError>;

// Shorthand for the many places that wrap an engine failure.
[[nodiscard]] inline Err<DbError> sqlite_err(SqliteError e) {
  return err(DbError::sqlite(std::move(e)));
}

}  // namespace quorvane::db
