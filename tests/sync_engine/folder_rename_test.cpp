// A renamed folder of equal-sized files, previewed against a real rclone
// worker: it is planned as moves, and a tie that size, time and name cannot
// settle is planned as copies and deletes instead of a guessed move.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine_test_util.h"

namespace quorvane::sync_engine::testing {
namespace {

class FolderRename : public EngineTest {
 protected:
  // Synced files of 1,024 bytes each (distinct content), all with the same
  // modification time, on both sides of pair `id` with the given detection.
  void synced(const std::string& id, const std::vector<std::string>& files,
              const std::string& detection) {
    const fs::path l = local_.path() / id;
    const fs::path r = remote_root_ / id;
    fs::create_directories(l);
    fs::create_directories(r);
    auto pair = add_pair(make_pair(id, l, "a:" + id, "bidirectional", detection));
    std::vector<db::FileMetadata> rows;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string content(1024, static_cast<char>('a' + i));
      write_file(l / files[i], content);
      write_file(r / files[i], content);
      rows.push_back(synced_row(pair, l / files[i], r / files[i], files[i]));
    }
    auto stored = db_->upsert_file_metadata(rows);
    ASSERT_TRUE(stored) << stored.error().to_string();
  }

  static std::vector<std::string> planned(const std::vector<db::SyncOperation>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
      out.push_back(row.operation_type + " " + row.direction + " " + row.source_path + " -> " +
                    row.target_path);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(FolderRename, EqualSizedFilesBecomeMovesAndTiesStayCopies) {
  struct Case {
    const char* name;
    std::string detection;
    bool on_remote;  // renamed in the remote folder instead of the local one
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> folder_renames;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"fast, local folder",
       "fast",
       false,
       {"a/x.txt", "a/y.txt", "a/z.txt"},
       {{"a", "b"}},
       {"rename to_remote a/x.txt -> b/x.txt", "rename to_remote a/y.txt -> b/y.txt",
        "rename to_remote a/z.txt -> b/z.txt"}},
      {"fast, remote folder",
       "fast",
       true,
       {"a/x.txt", "a/y.txt"},
       {{"a", "b"}},
       {"rename to_local a/x.txt -> b/x.txt", "rename to_local a/y.txt -> b/y.txt"}},
      {"safe, local folder",
       "safe",
       false,
       {"a/x.txt", "a/y.txt"},
       {{"a", "b"}},
       {"rename to_remote a/x.txt -> b/x.txt", "rename to_remote a/y.txt -> b/y.txt"}},
      {"fast, one name in two renamed folders",
       "fast",
       false,
       {"a/x.txt", "c/x.txt"},
       {{"a", "b"}, {"c", "d"}},
       {"create to_remote b/x.txt -> b/x.txt", "create to_remote d/x.txt -> d/x.txt",
        "delete to_remote a/x.txt -> a/x.txt", "delete to_remote c/x.txt -> c/x.txt"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(n++);
    const fs::path side = c.on_remote ? remote_root_ / id : local_.path() / id;
    synced(id, c.files, c.detection);
    for (const auto& [from, to] : c.folder_renames) fs::rename(side / from, side / to);

    auto p = preview(id);
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(p->deletion_guard_triggered);
    EXPECT_EQ(planned(batch_rows(p->batch_id)), c.expected);
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
