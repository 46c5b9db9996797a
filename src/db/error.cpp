/*
 * Builds the store's error values and renders them in two forms. Each factory fixes the kind and a
 * text when the error is made; those for engine and OS failures also keep the engine's error or
 * the errno, which the debug form needs for its codes. The display form puts a prefix for the kind
 * before that text, while the debug form quotes its text with escapes.
 */
#include "db/error.h"

#include "base/process.h"

#include <fmt/core.h>

#include <cstring>

namespace quorvane::db {
namespace {

// Quoted with the escapes a debug rendering of a text uses.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Plain char may be signed: without the cast, each byte of a UTF-8 sequence (0x80 and up)
    // could compare as negative, pass the test for c < 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string os_error_text(int os_errno) { return process::os_error_text(os_errno); }

std::string_view kind_name(DbErrorKind kind) {
  switch (kind) {
    case DbErrorKind::Sqlite:
      return "Sqlite";
    case DbErrorKind::Migration:
      return "Migration";
    case DbErrorKind::NotFound:
      return "NotFound";
    case DbErrorKind::Io:
      return "Io";
    case DbErrorKind::Pool:
      return "Pool";
  }
  return "Sqlite";
}

DbError DbError::sqlite(SqliteError e) {
  // Copies the message before the next line moves e away.
  DbError out(DbErrorKind::Sqlite, e.message);
  out.sqlite_ = std::move(e);
  return out;
}

DbError DbError::migration(std::string text) {
  return DbError(DbErrorKind::Migration, std::move(text));
}

DbError DbError::not_found(std::string text) {
  return DbError(DbErrorKind::NotFound, std::move(text));
}

DbError DbError::io(int os_errno) {
  DbError out(DbErrorKind::Io, os_error_text(os_errno));
  out.os_errno_ = os_errno;
  return out;
}

DbError DbError::pool(std::string text) { return DbError(DbErrorKind::Pool, std::move(text)); }

std::string DbError::to_string() const {
  switch (kind_) {
    case DbErrorKind::Sqlite:
      return "SQLite error: " + text_;
    case DbErrorKind::Migration:
      return "Migration error: " + text_;
    case DbErrorKind::NotFound:
      return "Not found: " + text_;
    case DbErrorKind::Io:
      return "IO error: " + text_;
    case DbErrorKind::Pool:
      return "Pool error: " + text_;
  }
  return text_;
}

std::string DbError::debug_string() const {
  switch (kind_) {
    case DbErrorKind::Sqlite:
      // A default-made DbError has this kind but no engine error, so both codes print as 0.
      return fmt::format("Sqlite(SqliteError {{ code: {}, extended_code: {}, message: {} }})",
                         sqlite_ ? sqlite_->code : 0, sqlite_ ? sqlite_->extended_code : 0,
                         debug_quoted(text_));
    case DbErrorKind::Io: {
      char buf[256];
      // Use the returned pointer, not buf: the GNU strerror_r may return a static text and leave
      // buf unwritten.
      const char* desc = strerror_r(os_errno_, buf, sizeof buf);
      return fmt::format("Io(Os {{ code: {}, message: {} }})", os_errno_, debug_quoted(desc));
    }
    default:
      return fmt::format("{}({})", kind_name(kind_), debug_quoted(text_));
  }
}

}  // namespace quorvane::db
