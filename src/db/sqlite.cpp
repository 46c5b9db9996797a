/*
 * Wraps sqlite3 handles in move-only owners and turns the engine's result codes into SqlResult
 * values. A Connection compiles SQL into a Statement, which is bound, stepped and read, and
 * finalizes its handle when destroyed. A Statement also keeps the connection's raw handle, without
 * owning it, for error messages and change counts. Transaction works through
 * Connection::execute_batch and holds a pointer to the Connection, which must therefore stay at
 * the same address until the transaction ends.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include <fmt/core.h>

namespace quorvane::db {
namespace {

// Decodes each sequence to its code point, since the bit patterns alone would let malformed values
// through. C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is accepted; C0 80 decodes to
// 0, below the two-byte minimum of 0x80, and is refused. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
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
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past the view.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

ColumnType to_column_type(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

}  // namespace

BindValue bind_opt(const std::optional<std::string>& v) {
  return v ? BindValue(*v) : BindValue(nullptr);
}

BindValue bind_opt(const std::optional<std::int64_t>& v) {
  return v ? BindValue(*v) : BindValue(nullptr);
}

std::string_view column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Real:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
    case ColumnType::Null:
      return "Null";
  }
  return "Null";
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// The statement held so far is finalized before its pointer is overwritten, or it would leak. The
// self-assignment test keeps that from destroying the very statement being moved.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Connection::open turns on extended result codes, so rc usually carries more than the primary
// code, which is its low byte: 2067 (a UNIQUE violation) & 0xFF is 19, SQLITE_CONSTRAINT.
SqliteError Statement::error_from(int rc) const {
  SqliteError e;
  e.extended_code = rc;
  e.code = rc & 0xFF;
  const char* msg = db_ != nullptr ? sqlite3_errmsg(db_) : nullptr;
  // The connection's message may describe a later call; the code is the truth.
  if (msg != nullptr && (sqlite3_extended_errcode(db_) == rc || sqlite3_errcode(db_) == e.code)) {
    e.message = msg;
  } else {
    e.message = sqlite3_errstr(rc);
  }
  return e;
}

SqliteError Statement::type_error(int index, ColumnType found) const {
  SqliteError e;
  e.code = SQLITE_MISMATCH;
  e.extended_code = SQLITE_MISMATCH;
  e.message = fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(found),
                          index, column_name(index));
  return e;
}

// The text case comes last and needs no test, as it is the one alternative left once NULL and
// integer are ruled out.
SqlResult<void> Statement::bind(int index, const BindValue& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return bind_null(index);
  if (const auto* i = std::get_if<std::int64_t>(&value)) return bind_i64(index, *i);
  return bind_text(index, std::get<std::string>(value));
}

SqlResult<void> Statement::bind_i64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return err(error_from(rc));
  return ok();
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
// The length is passed explicitly, so no terminating NUL is needed. A view whose data() is null
// binds NULL, not an empty text.
SqlResult<void> Statement::bind_text(int index, std::string_view value) {
  const int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return err(error_from(rc));
  return ok();
}

SqlResult<void> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return err(error_from(rc));
  return ok();
}

// Stops at the first failure, with the earlier bindings still in place. One value too many fails
// with SQLITE_RANGE, but too few go unreported: a parameter that was never bound reads as NULL.
SqlResult<void> Statement::bind_all(const std::vector<BindValue>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto r = bind(static_cast<int>(i + 1), values[i]);
    if (!r) return r;
  }
  return ok();
}

SqlResult<void> Statement::bind_views(std::initializer_list<BindView> values) {
  int index = 0;
  for (const BindView& value : values) {
    ++index;
    SqlResult<void> r = ok();
    if (std::holds_alternative<std::nullptr_t>(value)) {
      r = bind_null(index);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      r = bind_i64(index, *i);
    } else {
      r = bind_text(index, std::get<std::string_view>(value));
    }
    if (!r) return r;
  }
  return ok();
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// Anything but a row or the end is an error, including SQLITE_BUSY when a lock could not be
// obtained.
SqlResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(error_from(rc));
}

SqlResult<std::int64_t> Statement::execute() {
  for (;;) {
    auto r = step();
    if (!r) return err(std::move(r).error());
    if (!*r) break;
  }
  // SQLite keeps this count per connection, for the latest completed INSERT, UPDATE or DELETE.
  // After another kind of statement, such as a SELECT, it still describes the earlier change.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

// The result is dropped because sqlite3_reset only repeats the error of the last step, which
// step() has already returned.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string(name) : std::string();
}

ColumnType Statement::column_type(int index) const {
  return to_column_type(sqlite3_column_type(stmt_, index));
}

SqlResult<std::int64_t> Statement::read_i64(int index) const {
  // The type is checked before the value is fetched because sqlite3_column_int64 converts whatever
  // it finds.
  const ColumnType t = column_type(index);
  if (t != ColumnType::Integer) return err(type_error(index, t));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

SqlResult<std::optional<std::int64_t>> Statement::read_opt_i64(int index) const {
  const ColumnType t = column_type(index);
  if (t == ColumnType::Null) return std::optional<std::int64_t>();
  if (t != ColumnType::Integer) return err(type_error(index, t));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

SqlResult<std::string> Statement::read_text(int index) const {
  const ColumnType t = column_type(index);
  if (t != ColumnType::Text) return err(type_error(index, t));
  // The text is requested before its size, so that the size is that of the UTF-8 form. Building
  // the string from both keeps embedded NUL bytes, and copying is needed because SQLite's pointer
  // lasts only until the next step, reset or finalize.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  std::string text = p != nullptr ? std::string(p, static_cast<std::size_t>(n)) : std::string();
  if (!valid_utf8(text)) {
    SqliteError e;
    e.code = SQLITE_MISMATCH;
    e.extended_code = SQLITE_MISMATCH;
    e.message = fmt::format("Invalid UTF-8 text at index: {}, name: {}", index, column_name(index));
    return err(std::move(e));
  }
  return text;
}

SqlResult<std::optional<std::string>> Statement::read_opt_text(int index) const {
  // NULL has to be caught first, since read_text would report it as a type error.
  if (column_type(index) == ColumnType::Null) return std::optional<std::string>();
  auto r = read_text(index);
  if (!r) return err(std::move(r).error());
  return std::optional<std::string>(std::move(*r));
}

SqlResult<bool> Statement::read_bool(int index) const {
  auto r = read_i64(index);
  if (!r) return err(std::move(r).error());
  return *r != 0;
}

std::string Statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s != nullptr ? std::string(s) : std::string();
}

// ---- Connection ----

SqlResult<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // A failed open can still hand back a handle, which must be closed. The message is copied into e
  // first because it may belong to that handle; closing a null handle does nothing.
  if (rc != SQLITE_OK) {
    SqliteError e;
    e.extended_code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    e.code = rc & 0xFF;
    const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    e.message = fmt::format("{}: {}", msg, path);
    sqlite3_close_v2(db);
    return err(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // sqlite3_close_v2 puts off the real close while statements are still unfinalized, so a
    // Statement destroyed after its Connection can still finalize its handle.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Reads the error state stored in the connection, so it must be called right after the failing
// call, before another one replaces that state.
SqliteError Connection::last_error(int rc) const {
  SqliteError e;
  e.extended_code = sqlite3_extended_errcode(db_);
  e.code = rc & 0xFF;
  e.message = sqlite3_errmsg(db_);
  return e;
}

// Each statement is compiled only after the one before it has run, so a script can create a table
// and then use it. A failure does not undo the earlier statements; that takes a surrounding
// transaction.
SqlResult<void> Connection::execute_batch(std::string_view sql) {
  // Statement by statement rather than sqlite3_exec, so the text needs no
  // terminating NUL and every step reports the engine's own code.
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) return err(last_error(rc));
    // The position moves on before the null test, so a stretch holding only a comment cannot make
    // the loop repeat.
    tail = next;
    if (raw == nullptr) continue;  // white space or a comment
    Statement stmt(db_, raw);
    auto r = stmt.execute();
    if (!r) return err(std::move(r).error());
  }
  return ok();
}

// Compiles only the first statement in sql; text after it is ignored. For blank or comment-only
// input SQLite reports success with a null handle, which is turned into an error here so that a
// returned Statement always has something to run.
SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return err(last_error(rc));
  if (raw == nullptr) {
    SqliteError e;
    e.code = SQLITE_MISUSE;
    e.extended_code = SQLITE_MISUSE;
    e.message = "statement is empty";
    return err(std::move(e));
  }
  return Statement(db_, raw);
}

SqlResult<std::int64_t> Connection::execute(std::string_view sql,
                                            const std::vector<BindValue>& values) {
  auto stmt = prepare(sql);
  if (!stmt) return err(std::move(stmt).error());
  auto b = stmt->bind_all(values);
  if (!b) return err(std::move(b).error());
  return stmt->execute();
}

void Connection::set_busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, so 0 means a
// transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

SqlResult<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  // IMMEDIATE takes the write lock now, so a competing writer shows up as a failure here; DEFERRED
  // takes no lock until the first statement that needs one.
  auto r = conn.execute_batch(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return err(std::move(r).error());
  return Transaction(conn);
}

// Does nothing and succeeds once the transaction has been committed, rolled back or moved from.
SqlResult<void> Transaction::commit() {
  if (conn_ == nullptr) return ok();
  auto r = conn_->execute_batch("COMMIT");
  if (!r) {
    // A COMMIT refused as busy leaves the transaction open, so it is ended here; r still holds the
    // COMMIT's own error.
    rollback();
    return r;
  }
  conn_ = nullptr;
  return ok();
}

void Transaction::rollback() noexcept {
  if (conn_ == nullptr) return;
  // Some failures, such as a full disk, can make SQLite roll back by itself, and a ROLLBACK would
  // then fail for want of a transaction. Clearing conn_ afterwards makes a second call, or the
  // destructor, do nothing.
  if (conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace quorvane::db
