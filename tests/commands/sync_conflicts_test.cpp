// The conflict commands on a real store: the open conflicts of every pair,
// newest first, with unknown sides as 0 and the empty text, and a decision
// stored, announced and taken off the list.

#include "commands/sync_conflicts.h"

#include <gtest/gtest.h>

#include "sync_pairs_test_support.h"

namespace quorvane::commands::pairs_test {
namespace {

class ConflictCommands : public PairStoreFixture {
 protected:
  db::Conflict add_conflict(const db::SyncPair& pair, std::string path, std::string detected_at) {
    db::Conflict c;
    c.id = uuid::new_v4();
    c.sync_pair_id = pair.id;
    c.relative_path = std::move(path);
    c.detected_at = std::move(detected_at);
    pending_[pair.id].push_back(c);
    auto stored = db_->reconcile_conflicts(pair.id, std::nullopt, pending_[pair.id]);
    EXPECT_TRUE(stored) << stored.error().to_string();
    return c;
  }

  std::vector<db::Conflict> list() {
    auto listed = runtime::block_on(sync::sync_list_conflicts(db_));
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : std::vector<db::Conflict>{};
  }

  Status resolve(const std::string& id, const std::string& resolution) {
    return runtime::block_on(sync::sync_resolve_conflict(app_, db_, id, resolution));
  }

  static std::vector<std::string> paths(const std::vector<db::Conflict>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.relative_path);
    return out;
  }

  std::map<std::string, std::vector<db::Conflict>> pending_;
};

TEST_F(ConflictCommands, OpenConflictsOfEveryPairNewestFirstThenResolved) {
  EXPECT_TRUE(list().empty());
  const db::SyncPair docs = make_pair(folder("docs"));
  const db::SyncPair photos = make_pair(folder("photos"), "work:Photos");
  ASSERT_TRUE(db_->insert_sync_pair(docs));
  ASSERT_TRUE(db_->insert_sync_pair(photos));
  add_conflict(docs, "old.txt", "2026-01-01T00:00:00+00:00");
  db::Conflict known = add_conflict(photos, "mid.jpg", "2026-01-02T00:00:00+00:00");
  add_conflict(docs, "new.txt", "2026-01-03T00:00:00+00:00");
  // Both sides known for one of them.
  known.local_size = 10;
  known.local_mod_time = "2026-01-01T10:00:00+00:00";
  known.local_hash = "lh";
  known.remote_size = 12;
  known.remote_mod_time = "2026-01-01T11:00:00+00:00";
  known.remote_hash = "quickxor:rh";
  pending_[photos.id] = {known};
  ASSERT_TRUE(db_->reconcile_conflicts(photos.id, std::nullopt, pending_[photos.id]));

  auto open = list();
  ASSERT_EQ(paths(open), (std::vector<std::string>{"new.txt", "mid.jpg", "old.txt"}));
  EXPECT_EQ(open[0].sync_pair_id, docs.id);
  EXPECT_EQ(open[0].local_size, 0);
  EXPECT_EQ(open[0].local_mod_time, "");
  EXPECT_EQ(open[0].local_hash, "");
  EXPECT_EQ(open[0].remote_size, 0);
  EXPECT_EQ(open[0].remote_mod_time, "");
  EXPECT_EQ(open[0].remote_hash, "");
  EXPECT_EQ(open[0].detected_at, "2026-01-03T00:00:00+00:00");
  EXPECT_EQ(open[1].local_size, 10);
  EXPECT_EQ(open[1].local_hash, "lh");
  EXPECT_EQ(open[1].remote_size, 12);
  EXPECT_EQ(open[1].remote_mod_time, "2026-01-01T11:00:00+00:00");
  EXPECT_EQ(open[1].remote_hash, "quickxor:rh");

  // Resolved: off the list at once, the row kept with its decision; a second
  // resolution overwrites the first and is announced again.
  ASSERT_TRUE(resolve(open[1].id, "keep_local"));
  ASSERT_TRUE(resolve(open[1].id, "keep_remote"));
  EXPECT_EQ(paths(list()), (std::vector<std::string>{"new.txt", "old.txt"}));
  auto decided = db_->get_conflict_resolutions(photos.id);
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->at("mid.jpg"), "keep_remote");
  EXPECT_EQ(activity_sources(),
            (std::vector<std::string>{"conflict_resolved", "conflict_resolved"}));
}

// The decision is the user's own change to the pair: the activity feed shows
// it with the file, and says when it takes effect.
TEST_F(ConflictCommands, AResolutionLeavesAnActivityEntry) {
  const db::SyncPair docs = make_pair(folder("docs"));
  ASSERT_TRUE(db_->insert_sync_pair(docs));
  const db::Conflict c = add_conflict(docs, "report.odt", "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(resolve(c.id, "keep_remote"));
  const auto entries = sync_entries(docs.id);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "info");
  EXPECT_EQ(entries[0].title, "Conflict resolved");
  EXPECT_EQ(entries[0].detail,
            "report.odt: keeping the remote copy; it applies at the pair's next sync");
  EXPECT_EQ(entries[0].account_id, docs.account_id);
}

TEST_F(ConflictCommands, ResolvingAnUnknownConflictFailsQuietly) {
  auto missing = resolve("no-such-conflict", "keep_local");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Not found: Conflict no-such-conflict");
  EXPECT_TRUE(app_->emissions().empty());
}

}  // namespace
}  // namespace quorvane::commands::pairs_test
