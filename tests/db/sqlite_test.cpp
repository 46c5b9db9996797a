/*
 * Pins down the contract of the SQLite wrapper: strict typed reads, binding, batches, open errors
 * and transactions. Most tests work on a fresh in-memory database, prepare a statement, step it to
 * a row and then read columns. Failures come back as results carrying a code and a message. For
 * transactions, the tests look at the connection afterwards, since a scope left without a commit
 * must leave neither an open transaction nor its rows.
 */
#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db_test_util.h"

namespace quorvane::db {
namespace {

using testing::TempDir;

// Each open of ":memory:" gives a separate empty database, so tests cannot see each other's
// tables. EXPECT is used because ASSERT would need a function returning void.
Connection memory_db() {
  auto c = Connection::open(":memory:");
  EXPECT_TRUE(c);
  return std::move(*c);
}

// One row holding each storage class; column i holds kinds[i].
struct ReaderCase {
  const char* reader;
  bool integer, real, text, blob, null;
};

TEST(SqliteReaders, AcceptOnlyTheirOwnStorageClass) {
  auto db = memory_db();
  auto stmt = db.prepare("SELECT 5, 5.0, '5', x'35', NULL");
  ASSERT_TRUE(stmt);
  // value_or(false) turns both an error and a missing row into a failed assertion.
  ASSERT_TRUE(stmt->step().value_or(false));

  const ReaderCase cases[] = {
      {"read_i64", true, false, false, false, false},
      {"read_opt_i64", true, false, false, false, true},
      {"read_bool", true, false, false, false, false},
      {"read_text", false, false, true, false, false},
      {"read_opt_text", false, false, true, false, true},
  };
  for (const auto& c : cases) {
    const bool expected[] = {c.integer, c.real, c.text, c.blob, c.null};
    for (int col = 0; col < 5; ++col) {
      // Stays false if no name below matches, so a reader added to the table but not to this chain
      // fails on the columns it should accept.
      bool got = false;
      const std::string r = c.reader;
      if (r == "read_i64") got = stmt->read_i64(col).has_value();
      if (r == "read_opt_i64") got = stmt->read_opt_i64(col).has_value();
      if (r == "read_bool") got = stmt->read_bool(col).has_value();
      if (r == "read_text") got = stmt->read_text(col).has_value();
      if (r == "read_opt_text") got = stmt->read_opt_text(col).has_value();
      EXPECT_EQ(got, expected[col]) << c.reader << " on column " << col;
    }
  }
  // The refusal names the column and the type found, with the mismatch code.
  auto refused = stmt->read_i64(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, SQLITE_MISMATCH);
  EXPECT_NE(refused.error().message.find("Real"), std::string::npos);
}

TEST(SqliteReaders, BoolIsAnyNonZeroIntegerAndTextMustBeUtf8) {
  auto db = memory_db();
  // CAST relabels the bytes as text without checking them. C3 A9 is a valid two-byte sequence,
  // while FF can never occur in UTF-8.
  auto stmt = db.prepare("SELECT 0, 2, -1, CAST(x'C3A9' AS TEXT), CAST(x'FF41' AS TEXT)");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_FALSE(*stmt->read_bool(0));
  EXPECT_TRUE(*stmt->read_bool(1));
  EXPECT_TRUE(*stmt->read_bool(2));
  EXPECT_EQ(*stmt->read_text(3), "\xC3\xA9");
  EXPECT_FALSE(stmt->read_text(4));
}

TEST(SqliteStatement, BindsEveryKindAndReportsBadIndexes) {
  auto db = memory_db();
  // Columns without a declared type convert nothing, so the values read back keep the storage
  // class they were bound with.
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a, b, c)"));
  auto ins = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(ins);
  // The explicit length 3 keeps the NUL inside the string; a plain literal would end at "x".
  ASSERT_TRUE(ins->bind_all({std::int64_t{-7}, std::string("x\0y", 3), nullptr}));
  EXPECT_EQ(*ins->execute(), 1);
  // Parameters count from 1 and the statement has three, while the column readers count from 0.
  EXPECT_FALSE(ins->bind_i64(4, 1));  // out of range

  auto sel = db.prepare("SELECT a, b, c, typeof(b) FROM t");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->step().value_or(false));
  EXPECT_EQ(*sel->read_i64(0), -7);
  EXPECT_EQ(*sel->read_text(1), std::string("x\0y", 3));
  EXPECT_EQ(*sel->read_opt_text(2), std::nullopt);
  EXPECT_EQ(*sel->read_text(3), "text");
  // With value_or(true) an error also fails this check; only a clean end of rows gives false.
  EXPECT_FALSE(sel->step().value_or(true));
}

TEST(SqliteConnection, BatchStopsAtTheFirstFailure) {
  auto db = memory_db();
  // The batch has no transaction of its own, so table a, created before the failing statement,
  // stays, and table b is never reached.
  auto r = db.execute_batch(
      "CREATE TABLE a (x); INSERT INTO a VALUES (1); INSERT INTO missing VALUES (1); "
      "CREATE TABLE b (x);");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("no such table: missing"), std::string::npos);
  EXPECT_TRUE(db.prepare("SELECT x FROM a"));
  EXPECT_FALSE(db.prepare("SELECT x FROM b"));
}

TEST(SqliteConnection, OpenFailureNamesThePath) {
  TempDir dir;
  // SQLite creates a missing database file but not a missing folder, which makes this open fail.
  auto c = Connection::open((dir / "no-such-folder/x.db").string());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, SQLITE_CANTOPEN);
  EXPECT_NE(c.error().message.find("no-such-folder"), std::string::npos);
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  auto db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (x)"));
  {
    // No commit follows, so leaving the block destroys tx and that must undo the insert.
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(testing::query_i64(db, "SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(db, Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(testing::query_i64(db, "SELECT COUNT(*) FROM t"), 1);
}

TEST(SqliteTransaction, FailedCommitRollsBack) {
  // A deferred foreign key is checked at COMMIT, which then fails and leaves
  // the transaction open unless the wrapper ends it.
  auto db = memory_db();
  ASSERT_TRUE(
      db.execute_batch("PRAGMA foreign_keys = ON; CREATE TABLE p (id PRIMARY KEY);"
                       "CREATE TABLE c (pid REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  auto tx = Transaction::begin(db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db.execute("INSERT INTO c VALUES ('nobody')"));
  auto r = tx->commit();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("FOREIGN KEY"), std::string::npos);
  // tx is still in scope here, so it was the failed commit itself, and not the destructor, that
  // ended the transaction.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(testing::query_i64(db, "SELECT COUNT(*) FROM c"), 0);
}

}  // namespace
}  // namespace quorvane::db
