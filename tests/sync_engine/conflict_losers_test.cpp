// Both sides of a file edited since the last sync and the pair's "newest"
// rule picks one: the edit that loses is kept in the version history before
// it is replaced, even with versioning off, and the page can list it and put
// it back. A file changed on one side only replaces nothing anyone wrote
// since the last sync, so it leaves no version.

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "safety/version_commands.h"
#include "support/file_text.h"

namespace quorvane::sync_engine::testing {
namespace {

using test::read_text;

class RuleDecidedConflict : public ExecutingEngineTest {
 protected:
  void execute(const SyncPreview& p) {
    (void)runtime::block_on(orchestrator_->execute_batch(
        std::nullopt, p.batch_id, batch_rows(p.batch_id), p.sync_pair_id, nullptr));
  }
  safety::TrashRoot trash() const { return safety::TrashRoot(store_dir_.path() / "trash"); }

  std::vector<safety::VersionEntry> versions_of(const std::string& pair_id) {
    auto listed = safety::safety_version_list(trash());
    EXPECT_TRUE(listed) << listed.error();
    std::vector<safety::VersionEntry> out;
    if (!listed) return out;
    for (auto& v : *listed) {
      if (v.pair_id == pair_id) out.push_back(std::move(v));
    }
    return out;
  }

  std::string applied_summary(const std::string& batch_id) {
    for (const auto& e : activity()) {
      if (e.related_batch_id == batch_id && e.title.starts_with("Sync Applied")) {
        return e.detail.value_or("");
      }
    }
    ADD_FAILURE() << "no summary for batch " << batch_id;
    return {};
  }
};

TEST_F(RuleDecidedConflict, KeepsTheLosingEditListedAndRestorable) {
  constexpr std::string_view kLocalEdit = "the local edit";
  constexpr std::string_view kCloudEdit = "the cloud edit, a longer one";
  struct Case {
    const char* name;
    bool local_edited;
    bool cloud_edited;
    bool local_newer;
    const char* planned;
    std::string_view winner;
    std::string_view kept;  // empty: nothing is kept
    // A pair that compares contents: the local edit keeps the size and time
    // of the last sync, so only its hash tells it.
    bool safe_mode = false;
  };
  const Case cases[] = {
      {"cloud edit newer: the local edit is kept", true, true, false, "updates/to_local",
       kCloudEdit, kLocalEdit},
      {"local edit newer: the cloud edit is kept", true, true, true, "updates/to_remote",
       kLocalEdit, kCloudEdit},
      {"only the cloud edited", false, true, false, "updates/to_local", kCloudEdit, ""},
      {"only the local file edited", true, false, true, "updates/to_remote", kLocalEdit, ""},
      {"safe mode, local edit of the same size and time", true, true, false, "updates/to_local",
       kCloudEdit, "BASE", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("7d2e9f10-4c3b-4e5a-8f6d-00000000000{}", n);
    const fs::path local = local_.path() / std::to_string(n);
    const std::string remote = "c" + std::to_string(n++);
    fs::create_directories(local);
    write_file(remote_root_ / remote / "doc.txt", "base");
    auto pair = make_pair(id, local, "a:" + remote, "bidirectional", c.safe_mode ? "safe" : "fast");
    ASSERT_FALSE(pair.versioning_enabled);
    add_pair(pair);

    auto first = preview(id);
    ASSERT_TRUE(first) << first.error();
    execute(*first);
    ASSERT_EQ(read_text(local / "doc.txt"), "base");

    const std::int64_t older = kT0 + 1000;
    const std::int64_t newer = kT0 + 2000;
    if (c.local_edited && c.safe_mode) {
      write_file(local / "doc.txt", c.kept, kT0);
    } else if (c.local_edited) {
      write_file(local / "doc.txt", kLocalEdit, c.local_newer ? newer : older);
    }
    if (c.cloud_edited) {
      write_file(remote_root_ / remote / "doc.txt", kCloudEdit, c.local_newer ? older : newer);
    }
    auto p = preview(id);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(only_change(*p), c.planned);
    execute(*p);

    const auto rows = batch_rows(p->batch_id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "completed") << rows[0].error_message.value_or("");
    EXPECT_EQ(read_text(local / "doc.txt"), c.winner);
    EXPECT_EQ(read_text(remote_root_ / remote / "doc.txt"), c.winner);

    auto kept = versions_of(id);
    if (c.kept.empty()) {
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(applied_summary(p->batch_id).find("conflict rule"), std::string::npos);
      continue;
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].relative_path, "doc.txt");
    EXPECT_EQ(read_text(kept[0].version_path), c.kept);
    const std::string summary = applied_summary(p->batch_id);
    EXPECT_NE(summary.find("conflict rule \"newest\": doc.txt"), std::string::npos) << summary;
    EXPECT_NE(summary.find(kept[0].version_path), std::string::npos) << summary;

    // Restoring puts the lost edit back and keeps the file it replaces.
    auto restored = safety::safety_version_restore(*db_, trash(), kept[0].version_path);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(read_text(local / "doc.txt"), c.kept);
    const auto after = versions_of(id);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(read_text(after[0].version_path), c.winner);
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
