// The replies of sync_start and sync_start_counts as the command table
// writes them, from a real scan: key order and JSON types.

#include <gtest/gtest.h>

#include "commands/sync_scan.h"
#include "commands/sync_test_support.h"
#include "shell/command_table_records.h"

namespace quorvane::shell {
namespace {

using commands::sync::testing::SyncCommandTest;
using commands::sync::testing::write_text;
using Json = nlohmann::ordered_json;

// Collects the keys in iteration order. This is meaningful because ordered_json iterates in
// insertion order, whereas plain nlohmann::json would sort the keys and hide a change of order.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

class ScanReplies : public SyncCommandTest {};

TEST_F(ScanReplies, KeysInOrderWithTheirTypes) {
  add_pair("p1", "Docs");
  // new.txt exists on the local side only, so the scan plans one create towards the remote.
  // both.txt exists on both sides with different contents, so it comes back as a conflict and not
  // as an update.
  write_text(local_root() / "Docs/new.txt", "new");
  write_text(local_root() / "Docs/both.txt", "local side");
  write_text(remote_root() / "Docs/both.txt", "the remote side");
  auto preview = runtime::block_on(commands::sync::sync_start(app_, db_, orchestrator_, sidecar_,
                                                              "p1", std::nullopt, std::nullopt));
  ASSERT_TRUE(preview) << preview.error();
  // Stops here without exactly one conflict, since the checks below read element 0 of the
  // conflicts list.
  ASSERT_EQ(preview->conflicts.size(), 1u);

  const Json full = scan_result_json(*preview);
  // Comparing whole vectors makes a missing, extra or moved key fail, not just a wrong one.
  EXPECT_EQ(keys_of(full),
            (std::vector<std::string>{"batchId", "syncPairId", "creates", "updates", "deletes",
                                      "conflicts", "newConflicts", "totalCreates", "totalUpdates",
                                      "totalDeletes", "totalSizeBytes", "deletionGuardTriggered",
                                      "ignoredFiles", "ignoredFolders", "remoteFs",
                                      "resolvedRemotePath", "resolvedLocalPath"}));
  for (const char* text :
       {"batchId", "syncPairId", "remoteFs", "resolvedRemotePath", "resolvedLocalPath"}) {
    EXPECT_TRUE(full[text].is_string()) << text;
  }
  for (const char* list : {"creates", "updates", "deletes", "conflicts", "newConflicts"}) {
    EXPECT_TRUE(full[list].is_array()) << list;
  }
  for (const char* number : {"totalCreates", "totalUpdates", "totalDeletes", "totalSizeBytes",
                             "ignoredFiles", "ignoredFolders"}) {
    // Stricter than is_number: a value stored from a signed integer fails here even when it is not
    // negative.
    EXPECT_TRUE(full[number].is_number_unsigned()) << number;
  }
  EXPECT_TRUE(full["deletionGuardTriggered"].is_boolean());
  // Paths in the reply are relative to the pair's Docs folder, hence both.txt and not
  // Docs/both.txt.
  EXPECT_EQ(full["newConflicts"], Json::array({"both.txt"}));
  const Json& create = full["creates"].at(0);
  EXPECT_EQ(keys_of(create),
            (std::vector<std::string>{"relativePath", "size", "modTime", "hash", "direction"}));
  EXPECT_EQ(create["relativePath"], "new.txt");
  EXPECT_EQ(create["direction"], "to_remote");
  EXPECT_EQ(full["conflicts"].at(0)["direction"], "conflict");

  // The same preview gives the short reply, which carries the batch id, the pair id, the totals,
  // the guard flag and the ignored counts, but no file lists or resolved paths.
  const Json counts = scan_counts_json(*preview);
  // Compares the exact compact text, so order, types and spacing are all fixed; the batch id is
  // spliced in from the preview. The size is 3, the three bytes of "new": both.txt adds nothing to
  // it, nor to totalUpdates.
  EXPECT_EQ(counts.dump(), R"({"batchId":")" + preview->batch_id +
                               R"(","syncPairId":"p1","totalCreates":1,"totalUpdates":0,)"
                               R"("totalDeletes":0,"totalSizeBytes":3,"deletionGuardTriggered":)"
                               R"(false,"ignoredFiles":0,"ignoredFolders":0})");
}

}  // namespace
}  // namespace quorvane::shell
