// The texts the sync paths show: completion verb and body, provider names,
// file names, friendly cloud errors, and the conflict notice end to end.

#include "commands/sync_activity.h"

#include <gtest/gtest.h>

#include "commands/sync_friendly_error.h"
#include "db/records.h"
#include "sync_engine/preview.h"
#include "sync_test_support.h"

namespace quorvane::commands::sync {
namespace {

// Builds a planned operation for the table tests below, which feed such rows to the verb and
// file-name helpers and compare the returned text. Both paths get the same value, so a test can't
// tell which side a name was read from. The path is copied into source_path before it is moved
// into target_path; the other way round, source_path would be left with a moved-from string. Tests
// that look only at type and direction keep the default path.
db::SyncOperation row(std::string type, std::string direction, std::string path = "x") {
  db::SyncOperation o;
  o.operation_type = std::move(type);
  o.direction = std::move(direction);
  o.source_path = path;
  o.target_path = std::move(path);
  return o;
}

TEST(SyncTexts, ActionVerb) {
  using Rows = std::vector<db::SyncOperation>;
  // The verb is specific only when the rows agree. Create and update to the remote both count as
  // uploading, so together they give "uploaded", while adding a delete drops the batch to the
  // neutral "synced". Rename and move share one verb, and neither they nor deletes depend on
  // direction. A create with an unknown direction contributes nothing, so the last case is decided
  // by its update alone.
  const struct {
    Rows rows;
    std::string_view verb;
  } cases[] = {
      {{}, "synced"},
      {{row("create", "to_remote"), row("update", "to_remote")}, "uploaded"},
      {{row("create", "to_remote"), row("delete", "to_local")}, "synced"},
      {{row("create", "to_local")}, "downloaded"},
      {{row("rename", "to_remote"), row("move", "to_local")}, "renamed"},
      {{row("delete", "to_local"), row("delete", "to_remote")}, "deleted"},
      {{row("create", "sideways")}, "synced"},  // no flag at all
      {{row("create", "sideways"), row("update", "to_local")}, "downloaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_action_verb(c.rows), c.verb) << c.rows.size();
}

TEST(SyncTexts, CompletionBody) {
  using Names = std::vector<std::string>;
  // With a count of 0 the verb is ignored, and the fallback name isn't used even when the account
  // is empty. Otherwise the fallback stands in for an empty account. The count is the whole batch
  // and the names only a sample: 5 files with 2 names gives "+3 more", while 2 files with 2 names
  // gets no suffix.
  const struct {
    std::string account, fallback;
    Names names;
    std::uint64_t count;
    std::string verb, body;
  } cases[] = {
      {"", "Photos", {}, 0, "synced", "Already up to date"},
      {"Work", "Photos", {}, 0, "synced", "Work \u2014 already up to date"},
      {"Work", "", {}, 1, "uploaded", "Work \u2014 1 file uploaded"},
      {"Work", "", {}, 4, "deleted", "Work \u2014 4 files deleted"},
      {"Work",
       "",
       {"a.txt", "b.txt"},
       5,
       "synced",
       "Work \u00b7 a.txt, b.txt +3 more \u2014 synced"},
      {"",
       "Photos",
       {"a.jpg", "b.jpg"},
       2,
       "downloaded",
       "Photos \u00b7 a.jpg, b.jpg \u2014 downloaded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(completion_body(c.account, c.fallback, c.names, c.count, c.verb), c.body);
  }
}

TEST(SyncTexts, ProviderDisplayName) {
  // Lookup is case-sensitive, and an id without a display name comes back unchanged: "drive" is
  // translated, "Drive" is not. The empty id yields the application's own name.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Quorvane"},
      {"drive", "Google Drive"},
      {"Drive", "Drive"},
      {"azureblob", "Microsoft Azure Blob"},
      {"cloudflare-r2", "Cloudflare R2"},
      {"pcloud", "pCloud"},
      {"alias", "alias"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(provider_display_name(id), name) << id;
}

TEST(SyncTexts, LastOrdinaryName) {
  // Trailing slashes and "." components are skipped, but a path ending in ".." has no name at all;
  // it does not fall back to "a". A byte that is not valid UTF-8 becomes U+FFFD, keeping the name
  // displayable.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/home/u/Photos/", "Photos"},
      {"/home/u/Photos/./", "Photos"},
      {"docs/sub/report.pdf", "report.pdf"},
      {"plain", "plain"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"a/..", std::nullopt},
      {".", std::nullopt},
      {"dir/bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(last_ordinary_name(path), name) << path;
  // Where there is no ordinary name, the display variant returns the whole path instead of
  // nothing.
  EXPECT_EQ(display_name_of("a/.."), "a/..");
}

TEST(SyncTexts, ChangedFileNamesSkipRenamesAndStopAtTheLimit) {
  const std::vector<db::SyncOperation> rows = {
      row("rename", "to_remote", "r/moved.txt"), row("create", "to_remote", "d/one.txt"),
      row("move", "to_local", "m.txt"),          row("delete", "to_local", "two.txt"),
      row("update", "to_remote", "three.txt"),
  };
  // The limit applies after renames and moves are dropped: the first row is skipped, then
  // "one.txt" and "two.txt" fill the two places in row order. Deletes count as changes.
  EXPECT_EQ(changed_file_names(rows, 2), (std::vector<std::string>{"one.txt", "two.txt"}));
  EXPECT_EQ(changed_file_names(rows, 10).size(), 3u);
}

TEST(SyncTexts, FriendlyCloudErrors) {
  const std::string auth =
      "Cloud authentication failed. Please re-connect your account in Settings \u2192 Accounts.";
  const std::string quota =
      "Cloud storage is full. Free up space in your cloud account, then retry.";
  const std::string missing =
      "The remote file or folder could not be found. It may have been moved or deleted.";
  const std::string network =
      "Could not reach the cloud service. Check your internet connection and try again.";
  const std::string timeout =
      "The request timed out. Check your internet connection and try again.";
  const std::string rate =
      "Too many requests \u2014 the cloud service is rate-limiting your account. Wait a moment "
      "and retry.";
  // Group order matters when a text fits several: the 403 beats "quota" in the first case, and
  // "quota" beats "rate limit" in the second. Matching ignores case, and a text that fits no group
  // is returned byte for byte.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP 403: storage quota exceeded", auth},  // the first group wins
      {"rclone error: user rate limit exceeded; quota", quota},
      {"Diff error: rclone error: object not found", missing},
      {"Not found: SyncPair 5f404e12", missing},  // a digit group inside an id
      {"dial tcp: Connection REFUSED", network},
      {"copy failed after a while: Timeout", timeout},
      {"HTTP 429", rate},
      // Full Unicode lower-casing: the Kelvin sign lower-cases to "k".
      {"TO\u212aEN EXPIRED", auth},
      {"bad byte \xff then timed out", timeout},
      {"Sync is paused", "Sync is paused"},
      {"Weird \xff text", "Weird \xff text"},  // unchanged, not lower-cased
  };
  for (const auto& [text, friendly] : cases)
    EXPECT_EQ(friendly_cloud_error(text), friendly) << text;
}

class ConflictNotice : public testing::SyncCommandTest {};

TEST_F(ConflictNotice, FiveConflictsListThreeNamesAndCountFive) {
  add_pair("p1", "Photos");
  ASSERT_TRUE(db_->set_setting("notifyOnConflict", "system"));
  sync_engine::SyncPreview preview;
  // Five conflicts exceed the three names the detail lists, so the total and the shortened list
  // can be told apart. The "sub/" folder must not appear in the names.
  for (int i = 0; i < 5; ++i) {
    sync_engine::FileChange c;
    c.relative_path = "sub/c" + std::to_string(i) + ".txt";
    c.direction = "conflict";
    preview.conflicts.push_back(c);
  }
  notify_conflicts(app_, *db_, "p1", preview, kWatcherConflictTitle, kSourceAutoSyncConflict);
  // No pair "ghost" is stored. The notice must still go out, with the id in place of the folder
  // name and no account.
  notify_conflicts(app_, *db_, "ghost", preview, kPeriodicConflictTitle, kSourceAutoSyncConflict);

  const auto entries = activity();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.level, "warning");
    EXPECT_EQ(e.category, "sync");
    EXPECT_EQ(e.detail, "Unresolved conflicts: 5\nConflicting files: c0.txt, c1.txt, c2.txt");
    EXPECT_FALSE(e.related_batch_id);
    // Entries are told apart by pair id, so the order in which the activity list returns them
    // doesn't matter.
    if (e.sync_pair_id == "p1") {
      EXPECT_EQ(e.title, "Auto-sync (file-change) \u00b7 conflict needs resolution");
      EXPECT_EQ(e.account_id, "acc1");
    } else {
      EXPECT_EQ(e.title, "Auto-sync (periodic) \u00b7 conflict needs resolution");
      EXPECT_FALSE(e.account_id);  // no pair to take it from
    }
  }
  const auto changed = app_->of(kActivityChangedEvent);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].text, R"({"source":"auto_sync_conflict"})");
  auto sent = notified(2);
  // Sorting makes the comparison independent of delivery order. Uppercase sorts before lowercase,
  // so "Photos" comes ahead of "ghost".
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "Sync conflict needs resolution|Photos \u2014 5 file(s) changed on both "
                      "sides. Open Activity \u25b8 Conflicts to resolve.",
                      "Sync conflict needs resolution|ghost \u2014 5 file(s) changed on both "
                      "sides. Open Activity \u25b8 Conflicts to resolve."}));
}

}  // namespace
}  // namespace quorvane::commands::sync
