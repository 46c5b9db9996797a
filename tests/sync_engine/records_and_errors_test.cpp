// Display texts of the engine's errors, the JSON forms of the diff records
// and of the preview, and the planned batch made from a diff.

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "sync_engine/diff_records.h"
#include "sync_engine/errors.h"
#include "sync_engine/journal.h"
#include "sync_engine/preview.h"

namespace quorvane::sync_engine {
namespace {

TEST(EngineErrors, DisplayTexts) {
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {SyncError::not_found("Sync pair p1").to_string(), "Not found: Sync pair p1"},
      {SyncError::diff("rclone error: x").to_string(), "Diff error: rclone error: x"},
      {SyncError::journal("SQLite error: busy").to_string(), "Journal error: SQLite error: busy"},
      {SyncError::rclone("boom").to_string(), "rclone error: boom"},
      {SyncError::config("bad").to_string(), "Config error: bad"},
      {SyncError::paused().to_string(), "Sync is paused"},
      {SyncError::already_syncing("p7").to_string(), "Sync pair p7 is already syncing"},
      {SyncError::job_timeout(3600).to_string(), "Job timed out after 3600s"},
      {DiffError::rclone("API error: x").to_string(), "rclone error: API error: x"},
      {DiffError::io(2, "/x/y").to_string(),
       "IO error: /x/y: No such file or directory (os error 2)"},
      {DiffError::hash("IO error on /a: b").to_string(), "Hash error: IO error on /a: b"},
      {DiffError::database("Pool error: t").to_string(), "Database error: Pool error: t"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(DiffRecords, FileChangeJsonLeavesOutSourcePathAndWritesNulls) {
  FileChange plain{"a/b.txt", std::nullopt, 12, std::nullopt, std::nullopt, "to_remote"};
  nlohmann::ordered_json j;
  to_json(j, plain);
  EXPECT_EQ(
      j.dump(),
      R"({"relativePath":"a/b.txt","size":12,"modTime":null,"hash":null,"direction":"to_remote"})");

  FileChange rename{"new.txt", "old.txt", 3, "2024-01-01T00:00:00+00:00", "abc", "to_local"};
  to_json(j, rename);
  EXPECT_EQ(j.dump(),
            R"({"relativePath":"new.txt","sourcePath":"old.txt","size":3,)"
            R"("modTime":"2024-01-01T00:00:00+00:00","hash":"abc","direction":"to_local"})");

  FileChange conflict{"c.txt", std::nullopt, 0, std::nullopt, std::nullopt, std::string(kConflict)};
  to_json(j, conflict);
  EXPECT_EQ(j["direction"], "conflict");
}

TEST(DiffRecords, SaturatingArithmetic) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add(kMax - 1, 5), kMax);
  EXPECT_EQ(saturating_add(2, 3), 5u);
  EXPECT_EQ(saturating_sub(2, 3), 0u);
  EXPECT_EQ(saturating_sub(7, 3), 4u);
}

TEST(DiffRecords, PrintablePathsShowInvalidBytes) {
  EXPECT_TRUE(is_valid_utf8("résumé/日本.txt"));
  EXPECT_FALSE(is_valid_utf8(std::string("bad\xff", 4)));
  EXPECT_FALSE(is_valid_utf8(std::string("\xc0\xaf", 2)));      // overlong "/"
  EXPECT_FALSE(is_valid_utf8(std::string("\xed\xa0\x80", 3)));  // surrogate
  EXPECT_EQ(printable_path(std::string("a\xff"
                                       "b",
                                       3)),
            "a\\xFFb");
  EXPECT_EQ(printable_path(std::string("x\0y", 3)), "x\\x00y");
  EXPECT_EQ(printable_path("plain/é"), "plain/é");
}

TEST(PlannedBatch, CreatesThenUpdatesAndRenamesThenDeletes) {
  std::vector<FileChange> creates{{"c1", std::nullopt, 1, std::nullopt, "h1", "to_remote"}};
  std::vector<FileChange> updates{{"u1", std::nullopt, 2, std::nullopt, std::nullopt, "to_local"},
                                  {"new", "old", 3, std::nullopt, "h3", "to_remote"}};
  std::vector<FileChange> deletes{{"d1", std::nullopt, 0, std::nullopt, std::nullopt, "to_remote"}};
  auto ops = plan_operations(creates, updates, deletes);
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0], (PlannedOperation{"create", "to_remote", "c1", "c1", "h1", 1}));
  EXPECT_EQ(ops[1], (PlannedOperation{"update", "to_local", "u1", "u1", std::nullopt, 2}));
  EXPECT_EQ(ops[2], (PlannedOperation{"rename", "to_remote", "old", "new", "h3", 3}));
  EXPECT_EQ(ops[3], (PlannedOperation{"delete", "to_remote", "d1", "d1", std::nullopt, 0}));
}

TEST(PreviewRecord, JsonKeysInOrder) {
  SyncPreview p;
  p.batch_id = "b";
  p.sync_pair_id = "p";
  p.new_conflicts = {"x"};
  p.remote_fs = "a:";
  auto j = to_json_value(p);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "batchId", "syncPairId", "creates", "updates", "deletes", "conflicts",
                      "newConflicts", "totalCreates", "totalUpdates", "totalDeletes",
                      "totalSizeBytes", "deletionGuardTriggered", "ignoredFiles", "ignoredFolders",
                      "remoteFs", "resolvedRemotePath", "resolvedLocalPath"}));
  EXPECT_EQ(j["newConflicts"], nlohmann::ordered_json::array({"x"}));
}

}  // namespace
}  // namespace quorvane::sync_engine
