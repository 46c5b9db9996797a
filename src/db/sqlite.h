#pragma once
// A thin RAII layer over the sqlite3 C API: connections, prepared statements,
// transactions. Column readers are strict: they check the stored type and
// never convert, so a REAL or a TEXT is refused where an INTEGER is expected
// (a coercing reader would turn "abc" into 0 and hide a damaged row).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvane::db {

// A failure reported by the database engine, or by this layer for a column of
// the wrong type (code SQLITE_MISMATCH) or a row that was not there.
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code
  std::string message;    // the engine's message; what users see
};

template <class T>
using SqlResult = Result<T, SqliteError>;

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
inline constexpr int kDefaultOpenFlags = 0x8046;

// A value to bind: NULL, a 64-bit integer or a text.
using BindValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

[[nodiscard]] BindValue bind_opt(const std::optional<std::string>& v);
[[nodiscard]] BindValue bind_opt(const std::optional<std::int64_t>& v);
[[nodiscard]] inline BindValue bind_bool(bool v) { return BindValue(std::int64_t{v ? 1 : 0}); }

// A value to bind that is not copied until SQLite copies it at the bind: for
// statements run once per row of a large batch.
using BindView = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

[[nodiscard]] inline BindView view_opt(const std::optional<std::string>& v) {
  return v ? BindView(std::string_view(*v)) : BindView(nullptr);
}

enum class ColumnType { Integer, Real, Text, Blob, Null };
[[nodiscard]] std::string_view column_type_name(ColumnType t);

class Connection;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  SqlResult<void> bind(int index, const BindValue& value);
  SqlResult<void> bind_i64(int index, std::int64_t value);
  SqlResult<void> bind_text(int index, std::string_view value);
  SqlResult<void> bind_null(int index);
  // Binds values[i] to parameter i + 1.
  SqlResult<void> bind_all(const std::vector<BindValue>& values);
  SqlResult<void> bind_views(std::initializer_list<BindView> values);
  [[nodiscard]] int parameter_count() const;

  // Advances to the next row: true when a row is ready, false when done.
  SqlResult<bool> step();
  // Steps to the end (a statement that yields rows has them skipped) and
  // gives the number of rows the statement changed.
  SqlResult<std::int64_t> execute();
  // Makes the statement runnable again; bindings are kept.
  void reset();

  // Columns of the current row, numbered from 0.
  [[nodiscard]] int column_count() const;
  [[nodiscard]] std::string column_name(int index) const;
  [[nodiscard]] ColumnType column_type(int index) const;
  [[nodiscard]] SqlResult<std::int64_t> read_i64(int index) const;
  [[nodiscard]] SqlResult<std::optional<std::int64_t>> read_opt_i64(int index) const;
  // Only a TEXT value that is valid UTF-8.
  [[nodiscard]] SqlResult<std::string> read_text(int index) const;
  [[nodiscard]] SqlResult<std::optional<std::string>> read_opt_text(int index) const;
  // Only an INTEGER; any non-zero value is true.
  [[nodiscard]] SqlResult<bool> read_bool(int index) const;

  [[nodiscard]] std::string sql() const;
  [[nodiscard]] sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  [[nodiscard]] SqliteError error_from(int rc) const;
  [[nodiscard]] SqliteError type_error(int index, ColumnType found) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (and with SQLITE_OPEN_CREATE creates) the database at path.
  [[nodiscard]] static SqlResult<Connection> open(const std::string& path,
                                                  int flags = kDefaultOpenFlags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every statement of a script in order; stops at the first failure.
  SqlResult<void> execute_batch(std::string_view sql);
  [[nodiscard]] SqlResult<Statement> prepare(std::string_view sql);
  // Prepares, binds values[i] to ?(i+1), runs to the end; gives the changed row count.
  SqlResult<std::int64_t> execute(std::string_view sql, const std::vector<BindValue>& values = {});

  void set_busy_timeout(int milliseconds);
  [[nodiscard]] bool in_transaction() const;
  [[nodiscard]] sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  [[nodiscard]] SqliteError last_error(int rc) const;

  sqlite3* db_ = nullptr;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };

  [[nodiscard]] static SqlResult<Transaction> begin(Connection& conn, Mode mode = Mode::Deferred);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // A failed COMMIT rolls back before it reports the failure.
  SqlResult<void> commit();
  // Rolls back; a failing ROLLBACK is ignored (the engine may already have
  // ended the transaction itself).
  void rollback() noexcept;

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace quorvane::db
