// Which stored pair a batch's baseline belongs to: the folders the batch
// worked in must still be the pair's, for folder pairs and pairs of one file
// alike, or the rows would describe files of folders the pair has left.

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "sync_engine/baseline_save.h"

namespace quorvane::sync_engine::testing {
namespace {

// Pair ids have the UUID shape: the version history names its folders by them.
constexpr char kSinglePairId[] = "2e9a4b6c-8d1f-4a3b-b5c7-d9e0f1a2b3c4";

TEST(PairWorksIn, TheStoredFoldersMustResolveToTheBatchFolders) {
  // The folders of a batch of pair a:docs, or of pair a:docs/report.pdf.
  const ResolvedLocation where{"a:", "docs", "/home/u/docs"};
  struct Case {
    const char* name;
    const char* local_path;
    const char* remote_path;
    std::vector<std::string> paths;
    bool works;
  };
  const Case cases[] = {
      {"same folders", "/home/u/docs", "a:docs", {"x.txt", "sub/y.txt"}, true},
      {"new local folder", "/home/u/elsewhere", "a:docs", {"x.txt"}, false},
      {"new remote folder", "/home/u/docs", "a:other", {"x.txt"}, false},
      {"another remote", "/home/u/docs", "b:docs", {"x.txt"}, false},
      {"no remote name", "/home/u/docs", "docs", {"x.txt"}, false},
      {"pair of one file", "/home/u/docs/report.pdf", "a:docs/report.pdf", {"report.pdf"}, true},
      // A folder pair moved onto one of its own files: the batch's other
      // paths are not that pair's.
      {"moved onto a file of the folder",
       "/home/u/docs/report.pdf",
       "a:docs/report.pdf",
       {"report.pdf", "notes.txt"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orchestrator::pair_works_in(c.local_path, c.remote_path, where, c.paths), c.works);
  }
}

using OneFilePair = ExecutingEngineTest;

TEST_F(OneFilePair, KeepsTheBaselineOfItsBatch) {
  write_file(local_.path() / "docs" / "report.pdf", "old report");
  write_file(local_.path() / "docs" / "other.txt", "not the pair's");
  write_file(remote_root_ / "docs" / "report.pdf", "new report", kT0 + 100);
  add_pair(make_pair(kSinglePairId, local_.path() / "docs" / "report.pdf", "a:docs/report.pdf"));

  auto p = preview(kSinglePairId);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(only_change(*p), "updates/to_local");
  auto done = runtime::block_on(orchestrator_->execute_batch(
      std::nullopt, p->batch_id, batch_rows(p->batch_id), kSinglePairId, nullptr));
  ASSERT_TRUE(done) << done.error();

  auto rows = db_->get_file_metadata(kSinglePairId);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).relative_path, "report.pdf");
  auto next = preview(kSinglePairId);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(only_change(*next), "-");
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
