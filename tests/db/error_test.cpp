/*
 * Pins the exact texts of DbError's two forms, to_string() and debug_string(), and the values an
 * error still carries after it is built. Other store tests compare whole error strings, so a
 * change of wording here reaches them too.
 */
#include "db/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvane::db {
namespace {

TEST(DbErrorTest, DisplayAndDebugForms) {
  struct Case {
    DbError error;
    const char* display;
    const char* debug;
  };
  // The last case shows how the forms differ: to_string() passes quotes and the newline through
  // raw, while debug_string() escapes them. An I/O error is built from errno alone; ENOENT
  // supplies both the 2 and the message.
  const Case cases[] = {
      {DbError::sqlite(SqliteError{19, 2067, "UNIQUE constraint failed: accounts.id"}),
       "SQLite error: UNIQUE constraint failed: accounts.id",
       "Sqlite(SqliteError { code: 19, extended_code: 2067, message: \"UNIQUE constraint "
       "failed: accounts.id\" })"},
      {DbError::migration("Not a directory (os error 20)"),
       "Migration error: Not a directory (os error 20)",
       "Migration(\"Not a directory (os error 20)\")"},
      {DbError::not_found("Account a1"), "Not found: Account a1", "NotFound(\"Account a1\")"},
      {DbError::io(ENOENT), "IO error: No such file or directory (os error 2)",
       "Io(Os { code: 2, message: \"No such file or directory\" })"},
      {DbError::pool("timed out waiting for connection"),
       "Pool error: timed out waiting for connection",
       "Pool(\"timed out waiting for connection\")"},
      {DbError::not_found("say \"hi\"\n"), "Not found: say \"hi\"\n",
       "NotFound(\"say \\\"hi\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// The original code stays readable beside the text: EACCES comes back through os_errno(), while
// text() holds the message without the kind's prefix.
TEST(DbErrorTest, KindsAndCarriedValues) {
  const auto io = DbError::io(EACCES);
  EXPECT_EQ(io.kind(), DbErrorKind::Io);
  EXPECT_EQ(io.os_errno(), EACCES);
  EXPECT_EQ(io.text(), "Permission denied (os error 13)");
  const auto sq = DbError::sqlite(SqliteError{5, 5, "database is locked"});
  EXPECT_EQ(sq.kind(), DbErrorKind::Sqlite);
  ASSERT_TRUE(sq.sqlite_error());
  EXPECT_EQ(sq.sqlite_error()->code, 5);
}

}  // namespace
}  // namespace quorvane::db
