// Pairs that sync in one direction, previewed and executed against a real
// rclone worker: the side they copy from is the truth, so a file missing
// only on the other side is put back there, and a one-way pair's "archive"
// policy keeps what it deletes locally whatever the archive preference says.

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "support/file_text.h"

namespace quorvane::sync_engine::testing {
namespace {

using test::read_text;

class OneWayPairs : public ExecutingEngineTest {
 protected:
  fs::path local_dir(const std::string& name) { return local_.path() / name; }
  fs::path remote_dir(const std::string& name) { return remote_root_ / name; }

  // Pair `name` in `mode`, with `file` synced on both sides.
  db::SyncPair synced_pair(const std::string& name, const std::string& mode,
                           const std::string& policy, const std::string& file) {
    auto pair = make_pair(name, local_dir(name), "a:" + name, mode);
    pair.deletion_policy = policy;
    add_pair(pair);
    write_file(local_dir(name) / file, "content of " + file);
    write_file(remote_dir(name) / file, "content of " + file);
    store_baseline({synced_row(pair, local_dir(name) / file, remote_dir(name) / file, file)});
    return pair;
  }
};

TEST_F(OneWayPairs, AFileMissingOnlyOnTheReceivingSideIsPutBack) {
  struct Case {
    const char* mode;
    bool delete_in_cloud;  // otherwise the local copy is deleted
    const char* planned;
  };
  const Case cases[] = {
      {"push", true, "creates/to_remote"},    {"push-only", true, "creates/to_remote"},
      {"pull", false, "creates/to_local"},    {"pull-only", false, "creates/to_local"},
      {"one_way", false, "creates/to_local"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string name = "p" + std::to_string(n++);
    synced_pair(name, c.mode, "mirror", "a.txt");
    const fs::path gone = (c.delete_in_cloud ? remote_dir(name) : local_dir(name)) / "a.txt";
    fs::remove(gone);

    const SyncPreview p = planned(name);
    EXPECT_EQ(only_change(p), c.planned);
    auto done = execute(p);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_text(gone), "content of a.txt");
    EXPECT_EQ(only_change(planned(name)), "-");
  }
}

TEST_F(OneWayPairs, TheArchivePolicyWinsOverTheArchivePreference) {
  ASSERT_TRUE(db_->set_setting("safetyTrashEnabled", "false"));
  struct Case {
    const char* mode;
    const char* policy;
    bool archived;
  };
  const Case cases[] = {
      {"one_way", "archive", true},
      // Without the pair's policy the preference decides.
      {"one_way", "mirror", false},
      {"bidirectional", "archive", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.policy);
    const std::string name = "p" + std::to_string(n++);
    synced_pair(name, c.mode, c.policy, "a.txt");
    fs::remove(remote_dir(name) / "a.txt");

    // The cloud folder is emptied on purpose: the user confirms it.
    const SyncPreview p = planned(name, /*confirm_empty_root=*/true);
    ASSERT_EQ(only_change(p), "deletes/to_local");
    auto done = execute(p);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(fs::exists(local_dir(name) / "a.txt"));
    const auto rows = batch_rows(p.batch_id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].trash_path.has_value(), c.archived);
    if (c.archived) {
      ASSERT_TRUE(rows[0].trash_path);
      EXPECT_EQ(read_text(*rows[0].trash_path), "content of a.txt");
    }
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
