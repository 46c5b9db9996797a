// Which staged folders go into place whole: only one every upload of the
// batch below which is new and cleared in the same chunk, so the move of
// the folder carries no staged file that must stay behind.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sync_engine/bulk_folders.h"
#include "sync_engine/bulk_steps.h"
#include "sync_engine/diff_records.h"

namespace quorvane::sync_engine::orchestrator::bulk {
namespace {

db::SyncOperation upload(const std::string& path, std::string_view type = kOpCreate) {
  db::SyncOperation op;
  op.operation_type = std::string(type);
  op.source_path = path;
  op.target_path = path;
  return op;
}

std::vector<std::size_t> all_of(const std::vector<db::SyncOperation>& ops) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < ops.size(); ++i) out.push_back(i);
  return out;
}

// Each cleared path with the folder it moves with ("" when on its own).
std::map<std::string, std::string> owners(const std::vector<db::SyncOperation>& batch,
                                          const std::vector<std::string>& cleared) {
  const FolderPlan plan = whole_folders(UploadFolders(batch, all_of(batch)), cleared);
  std::map<std::string, std::string> out;
  for (std::size_t k = 0; k < cleared.size(); ++k) {
    out[cleared[k]] = plan.owner[k] == FolderPlan::kAlone ? "" : plan.whole.at(plan.owner[k]);
  }
  return out;
}

TEST(WholeFolders, OnlyFoldersWhoseEveryUploadIsNewAndClearedGoWhole) {
  const std::vector<db::SyncOperation> batch{
      upload("top.txt"),     upload("a/1.txt"),
      upload("a/b/2.txt"),   upload("a/b/3.txt"),
      upload("c/d/4.txt"),   upload("c/e/5.txt"),
      upload("u/6.txt"),     upload("u/v/7.txt", kOpUpdate),
      upload("x/y/z/8.txt"),
  };
  struct Case {
    std::string name;
    std::vector<std::string> cleared;
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases{
      {"everything cleared: the shallowest folder of each",
       {"top.txt", "a/1.txt", "a/b/2.txt", "a/b/3.txt", "c/d/4.txt", "c/e/5.txt", "x/y/z/8.txt"},
       {{"top.txt", ""},
        {"a/1.txt", "a"},
        {"a/b/2.txt", "a"},
        {"a/b/3.txt", "a"},
        {"c/d/4.txt", "c"},
        {"c/e/5.txt", "c"},
        {"x/y/z/8.txt", "x"}}},
      // A file held back (a conflict, a source changed since the copy, or
      // placed with another chunk) keeps its folders and those above it.
      {"one file held back",
       {"a/1.txt", "a/b/2.txt", "c/d/4.txt"},
       {{"a/1.txt", ""}, {"a/b/2.txt", ""}, {"c/d/4.txt", "c/d"}}},
      // An update's folder is in the cloud already: no folder above it
      // moves whole.
      {"an update below", {"u/6.txt", "u/v/7.txt"}, {{"u/6.txt", ""}, {"u/v/7.txt", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(owners(batch, c.cleared), c.expected);
  }
}

TEST(WholeFolders, RunsForPlacingEndWhereAFolderEnds) {
  std::vector<db::SyncOperation> ops;
  // Folders of 300 files: a run passes kPlaceChunk inside the fourth folder
  // and ends with it.
  for (int f = 0; f < 8; ++f) {
    for (int i = 0; i < 300; ++i) ops.push_back(upload(fmt::format("d{}/f{}.txt", f, i)));
  }
  // One folder larger than two runs is cut at twice the size.
  for (int i = 0; i < 5000; ++i) ops.push_back(upload(fmt::format("big/f{}.txt", i)));
  const auto runs = folder_chunks(ops, all_of(ops));
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  for (const auto& run : runs) {
    sizes.push_back(run.size());
    total += run.size();
  }
  EXPECT_EQ(total, ops.size());
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 1200u);
  EXPECT_EQ(sizes[1], 1200u);
  EXPECT_EQ(sizes[2], 2 * kPlaceChunk);
}

}  // namespace
}  // namespace quorvane::sync_engine::orchestrator::bulk
