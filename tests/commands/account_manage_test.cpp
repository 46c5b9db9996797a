// Listing, pausing, resuming, renaming and removing accounts over a real
// store and a real rclone worker.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "commands/account_manage.h"
#include "commands/account_test_support.h"
#include "db/db_pool.h"

namespace quorvane::commands {
namespace {

using namespace accounts_test;
using nlohmann::json;

// Runs the account commands against a store in a temporary directory and compares rows, activity
// entries and events after each step. Accounts and pairs are written straight into the store, so
// nothing here depends on adding an account first. AccountManage works without rclone;
// AccountRemove extends it with a running worker, two accounts with the same kind of history and a
// callback that records which pairs were unwatched. Removal deletes the rclone remote first, then
// the rows, and only after that unwatches the pairs and reports; the two failure tests stop it
// before the first and before the second of these steps.
db::Account make_account(const std::string& id, const std::string& remote,
                         const std::string& created_at) {
  db::Account a;
  a.id = id;
  a.name = "Name of " + id;
  a.provider = "sftp";
  a.rclone_remote_name = remote;
  a.status = "idle";
  a.created_at = created_at;
  return a;
}

// The id goes into both paths, so two pairs of one account do not overlap: w-p1 with the remote
// work gives /home/u/w-p1 and work:w-p1. The folders are not created, as these tests only handle
// the rows.
db::SyncPair make_pair(const std::string& id, const std::string& account_id,
                       const std::string& remote) {
  db::SyncPair p;
  p.id = id;
  p.account_id = account_id;
  p.local_path = "/home/u/" + id;
  p.remote_path = remote + ":" + id;
  p.sync_mode = "bidirectional";
  p.deletion_policy = "archive";
  p.change_detection = "watch";
  p.created_at = "2026-01-01T00:00:00+00:00";
  p.updated_at = p.created_at;
  return p;
}

class AccountManage : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::open_store(dir_.path());
    ASSERT_NE(store_, nullptr);
  }

  // A fatal assertion returns without a value and so cannot be used in a function that returns
  // one. A failed query is therefore reported with EXPECT_TRUE and gives an empty list, not a
  // dereferenced error.
  std::vector<db::ActivityEvent> entries() const {
    auto listed = store_->query_activity_events({});
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<db::ActivityEvent>{};
  }

  // Keeps the recorded order and drops events of other names, so the counts in the tests concern
  // activity alone.
  std::vector<testing::Emission> activity_events() const {
    std::vector<testing::Emission> out;
    for (auto& e : app_.emissions()) {
      if (e.event == "activity:changed") out.push_back(e);
    }
    return out;
  }

  // One pair with an operation and a conflict, one without either.
  void add_pairs_with_history(const std::string& account_id, const std::string& remote) {
    // The ids begin with the account's id. The removal test relies on this when it counts the rows
    // of one account with LIKE 'w-%'.
    ASSERT_TRUE(store_->insert_sync_pair(make_pair(account_id + "-p1", account_id, remote)));
    ASSERT_TRUE(store_->insert_sync_pair(make_pair(account_id + "-p2", account_id, remote)));
    db::SyncOperation op;
    op.id = account_id + "-op";
    op.batch_id = account_id + "-batch";
    op.sync_pair_id = account_id + "-p1";
    op.operation_type = "create";
    op.direction = "to_remote";
    op.source_path = "a.txt";
    op.target_path = "a.txt";
    op.created_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(store_->insert_operations({op}));
    db::Conflict c;
    c.id = account_id + "-c";
    c.sync_pair_id = account_id + "-p1";
    c.relative_path = "b.txt";
    c.detected_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(store_->reconcile_conflicts(account_id + "-p1", std::nullopt, {c}));
  }

  test::TempDir dir_{"qv-accounts-manage"};
  std::shared_ptr<db::DbPool> store_;
  RecordingApp app_;
};

TEST_F(AccountManage, ListsOldestFirstAndPausesAndResumesWithoutEntries) {
  LogCapture log;
  auto empty = account_list(*store_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(account_list_reply(*empty).dump(), "[]");
  EXPECT_TRUE(log.contains("success action=account_list context={\"count\":0}"));

  // The newer account is inserted first, so a listing in insertion order would put b before a and
  // fail.
  ASSERT_TRUE(store_->insert_account(make_account("b", "rb", "2026-02-01T00:00:00+00:00")));
  ASSERT_TRUE(store_->insert_account(make_account("a", "ra", "2026-01-01T00:00:00+00:00")));
  auto listed = account_list(*store_);
  ASSERT_TRUE(listed);
  const auto reply = account_list_reply(*listed);
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[0].dump(),
            R"({"id":"a","name":"Name of a","provider":"sftp","rcloneRemoteName":"ra",)"
            R"("status":"idle","lastSyncAt":null,"createdAt":"2026-01-01T00:00:00+00:00"})");
  EXPECT_EQ(reply[1]["id"], "b");

  ASSERT_TRUE(account_pause(*store_, "a"));
  ASSERT_TRUE(account_pause(*store_, "a"));  // already paused: still a success
  // get_account returns a result that holds an optional: the first dereference is for the query,
  // the second for the row. An account that does not exist is an empty optional and not a failed
  // query.
  EXPECT_EQ((*store_->get_account("a"))->status, "paused");
  ASSERT_TRUE(account_resume(*store_, "a"));
  EXPECT_EQ((*store_->get_account("a"))->status, "idle");
  EXPECT_TRUE(log.contains("success action=account_pause context={\"accountId\":\"a\"}"));

  // Both functions have the same signature, so one loop can check that an unknown id is an error
  // for each of them and not a silent success.
  for (auto* op : {&account_pause, &account_resume}) {
    auto missing = (*op)(*store_, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Not found: Account nope");
  }
  EXPECT_TRUE(log.contains("error action=account_resume error=Not found: Account nope"));
  EXPECT_TRUE(entries().empty());
}

TEST_F(AccountManage, RenameStoresTheNameAsGivenWithEntryAndEvent) {
  ASSERT_TRUE(store_->insert_account(make_account("a", "ra", "2026-01-01T00:00:00+00:00")));
  ASSERT_TRUE(account_rename(app_, *store_, "a", "Work"));
  ASSERT_TRUE(account_rename(app_, *store_, "a", "Work"));  // same name: carried out again
  // An empty name is accepted and stored as it is.
  ASSERT_TRUE(account_rename(app_, *store_, "a", ""));
  EXPECT_EQ((*store_->get_account("a"))->name, "");

  auto log = entries();  // newest first
  ASSERT_EQ(log.size(), 3u);
  // "From" is the name the row held just before that call. The second rename therefore reads Work
  // to Work, and the third starts from Work and ends with nothing after "To: ".
  EXPECT_EQ(log[2].detail, "From: Name of a\nTo: Work");
  EXPECT_EQ(log[1].detail, "From: Work\nTo: Work");
  EXPECT_EQ(log[0].detail, "From: Work\nTo: ");
  for (const auto& e : log) {
    EXPECT_EQ(e.title, "Account renamed");
    EXPECT_EQ(e.level, "info");
    EXPECT_EQ(e.category, "account");
    EXPECT_EQ(e.account_id, "a");
  }
  ASSERT_EQ(activity_events().size(), 3u);
  EXPECT_EQ(activity_events()[0].payload, (json{{"source", "account_rename"}}));

  auto missing = account_rename(app_, *store_, "nope", "X");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Not found: Account nope");
  EXPECT_EQ(entries().size(), 3u);
  EXPECT_EQ(activity_events().size(), 3u);
}

class AccountRemove : public AccountManage {
 protected:
  // The base class opens the store before anything is inserted, and the accounts go in before the
  // pairs that refer to them. The remote names match the accounts' rclone_remote_name: w owns work
  // and h owns home.
  void SetUp() override {
    AccountManage::SetUp();
    rclone_.remote("work");
    rclone_.remote("home");
    ASSERT_TRUE(rclone_.start());
    rc_ = client_for(rclone_);
    ASSERT_TRUE(store_->insert_account(make_account("w", "work", "2026-01-01T00:00:00+00:00")));
    ASSERT_TRUE(store_->insert_account(make_account("h", "home", "2026-01-02T00:00:00+00:00")));
    add_pairs_with_history("w", "work");
    add_pairs_with_history("h", "home");
  }

  // Asks the running worker, so it is of no use once the worker has been stopped. The names are
  // sorted because their order is not under test.
  std::vector<std::string> rclone_remotes() {
    auto listed = rc_->list_remotes();
    EXPECT_TRUE(listed);
    auto names = listed ? *listed : std::vector<std::string>{};
    std::sort(names.begin(), names.end());
    return names;
  }

  // Expects a query whose first row holds one integer, which COUNT(*) gives even for an empty
  // table. step() has to move to that row before it can be read, and conn is declared first so
  // that the connection outlives the statement.
  std::int64_t count(const std::string& sql) {
    auto conn = store_->checkout_sync_state();
    auto stmt = (*conn)->prepare(sql);
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(*stmt->step());
    return *stmt->read_i64(0);
  }

  test::RcloneFixture rclone_;
  std::unique_ptr<sidecar::RcClient> rc_;
  std::vector<std::string> unwatched_;
  // Stands in for the file watcher and records the ids in the order of the calls, so the tests can
  // tell which pairs were released and whether one was released twice.
  UnwatchPair unwatch_ = [this](const std::string& id) { unwatched_.push_back(id); };
};

TEST_F(AccountRemove, RemovesRowsHistoryRemoteAndWatchingOfThatAccountOnly) {
  ASSERT_TRUE(account_remove(app_, *store_, *rc_, "w", unwatch_));

  EXPECT_FALSE(*store_->get_account("w"));
  EXPECT_TRUE(store_->list_sync_pairs(std::string_view("w"))->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE sync_pair_id LIKE 'w-%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts WHERE sync_pair_id LIKE 'w-%'"), 0);
  // The other account keeps everything.
  EXPECT_EQ(store_->list_sync_pairs(std::string_view("h"))->size(), 2u);
  // Each table held two rows, one per account. The one left must belong to h, since the counts for
  // w are zero.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts"), 1);

  EXPECT_EQ(rclone_remotes(), std::vector<std::string>{"home"});
  EXPECT_EQ(unwatched_, (std::vector<std::string>{"w-p1", "w-p2"}));

  auto log = entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].title, "Account removed");
  EXPECT_EQ(log[0].detail, "Name: Name of w\nProvider: sftp\nRemote: work");
  EXPECT_EQ(log[0].account_id, "w");
  ASSERT_EQ(activity_events().size(), 1u);
  EXPECT_EQ(activity_events()[0].payload, (json{{"source", "account_remove"}}));

  // A second removal of the same id finds nothing and says nothing.
  ASSERT_TRUE(account_remove(app_, *store_, *rc_, "w", unwatch_));
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_EQ(activity_events().size(), 1u);
  EXPECT_EQ(unwatched_.size(), 2u);
}

TEST_F(AccountRemove, WithRcloneDownNothingIsRemovedAndTheFailureIsReported) {
  LogCapture log;
  rclone_.stop();
  auto removed = account_remove(app_, *store_, *unreachable_client(), "w", unwatch_);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(
      removed.error().starts_with("Failed to delete rclone remote 'work': Connection error: "))
      << removed.error();
  EXPECT_TRUE(log.contains("error action=account_remove error=Failed to delete rclone remote"));
  // The account stays, so the removal can be tried again; its secrets are
  // still where the user can see them.
  EXPECT_TRUE(*store_->get_account("w"));
  EXPECT_EQ(store_->list_sync_pairs(std::string_view("w"))->size(), 2u);
  // The worker is stopped, so the configuration is dumped directly instead of being asked for
  // through rc_.
  EXPECT_TRUE(config_dump(rclone_.config_path()).contains("work"));
  EXPECT_TRUE(unwatched_.empty());
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(activity_events().empty());
}

TEST_F(AccountRemove, AStoreFailureKeepsTheAccountAndRemovingAgainFinishes) {
  // A second writer holds the database: the removal's transaction cannot start.
  db::DbPoolOptions quick = testing::fast_store_options();
  // The removal waits this long for the lock before it gives up, so a short timeout keeps the test
  // quick.
  quick.busy_timeout = std::chrono::milliseconds(100);
  // The first pool is released before the same directory is opened again, so the commands below
  // use the pool with the short timeout.
  store_.reset();
  auto reopened = db::DbPool::create(dir_.path(), quick);
  ASSERT_TRUE(reopened);
  store_ = std::move(reopened).value();
  sqlite3* blocker = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "sync-state.db").c_str(), &blocker), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without changing anything. Other connections can
  // still read, so the removal can look up the account but cannot begin its own write.
  ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto removed = account_remove(app_, *store_, *rc_, "w", unwatch_);
  // The lock is given up before the assertions, so a fatal failure cannot leave it held, and the
  // second removal finds the database free.
  sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(blocker);

  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("SQLite error: ")) << removed.error();
  EXPECT_TRUE(*store_->get_account("w"));
  EXPECT_EQ(store_->list_sync_pairs(std::string_view("w"))->size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 2);
  // The secrets went first; the account waits for the removal to be repeated.
  EXPECT_EQ(rclone_remotes(), (std::vector<std::string>{"home"}));
  EXPECT_TRUE(unwatched_.empty());
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(activity_events().empty());

  // The remote is already gone from the first attempt. That must not count as a failure, or the
  // account could never be removed.
  ASSERT_TRUE(account_remove(app_, *store_, *rc_, "w", unwatch_));
  EXPECT_FALSE(*store_->get_account("w"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 1);
  // Each pair is listed once over both attempts, because the failed one stopped before any
  // unwatching.
  EXPECT_EQ(unwatched_, (std::vector<std::string>{"w-p1", "w-p2"}));
  EXPECT_EQ(entries().size(), 1u);
}

}  // namespace
}  // namespace quorvane::commands
