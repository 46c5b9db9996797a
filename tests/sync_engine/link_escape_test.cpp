// A synced folder may hold links to folders elsewhere, and a folder may be
// swapped for one after the preview. No local write, move or removal of a
// batch may reach through one, nor through a "..", nor to an absolute path:
// the operation fails and the outside folder stays exactly as it was.

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "support/file_text.h"

namespace quorvane::sync_engine::testing {
namespace {

using test::read_text;

// Every file in `folder` (recursively) with its content.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  // Keys are paths relative to the folder, so the result compares directly with a literal map. The
  // iterator does not descend into linked folders, and empty folders leave no entry.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = read_text(e.path());
  }
  return out;
}

// One operation of a batch, rewritten so that the path it writes, moves or
// removes is the escaping one.
struct Kind {
  // Becomes the suffix of the generated test name, where gtest does not accept spaces; the
  // readable `name` goes into the failure trace instead.
  const char* id;
  const char* name;
  bool versioning;
  bool archive;
  // Edits a planned download row in place. The second argument turns a bare file name into a path
  // that leaves the pair folder, so each kind is written once and works with each escape.
  std::function<void(db::SyncOperation&, const std::function<std::string(std::string)>&)> shape;
};
// "victim.txt" exists outside and "new.txt" does not: a write that got through shows up as an
// extra or changed entry, a move or removal as a missing one.
const Kind kKinds[] = {
    {"NewDownload", "new download", false, true,
     [](db::SyncOperation& op, const auto& esc) { op.target_path = esc("new.txt"); }},
    {"DownloadOverAKeptVersion", "download over a kept version", true, true,
     [](db::SyncOperation& op, const auto& esc) {
       op.operation_type = kOpUpdate;
       op.target_path = esc("victim.txt");
     }},
    {"LocalRenameOut", "local rename out of the folder", true, true,
     [](db::SyncOperation& op, const auto& esc) {
       // The source is a real file inside the pair, so only the target can be the reason to
       // refuse. The file must still be in place afterwards.
       op.operation_type = kOpRename;
       op.source_path = "inside.txt";
       op.target_path = esc("new.txt");
     }},
    {"LocalRenameIn", "local rename into the folder", true, true,
     [](db::SyncOperation& op, const auto& esc) {
       op.operation_type = kOpRename;
       op.source_path = esc("victim.txt");
       op.target_path = "taken.txt";
     }},
    {"LocalDeleteToArchive", "local delete into the archive", false, true,
     [](db::SyncOperation& op, const auto& esc) {
       op.operation_type = kOpDelete;
       op.target_path = esc("victim.txt");
     }},
    {"LocalDeleteForGood", "local delete for good", false, false,
     [](db::SyncOperation& op, const auto& esc) {
       op.operation_type = kOpDelete;
       op.target_path = esc("victim.txt");
     }},
};

class LinkEscape : public ExecutingEngineTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(LinkEscape, LocalWritesMovesAndDeletesNeverLeaveThePairFolder) {
  // How one escaping path leads from the pair folder to outside/<name>.
  struct Escape {
    const char* name;
    std::function<std::string(const fs::path& outside, const std::string& file)> path;
  };
  // Paths are relative to the pair folder, except the last. With the pair at 2/pair,
  // "../outside/new.txt" lands in 2/outside, the same folder both links point to.
  const Escape escapes[] = {
      {"linked sub-folder", [](const fs::path&, const std::string& f) { return "out/" + f; }},
      {"linked parent further down",
       [](const fs::path&, const std::string& f) { return "real/out/" + f; }},
      {"dot-dot", [](const fs::path&, const std::string& f) { return "../outside/" + f; }},
      {"absolute", [](const fs::path& o, const std::string& f) { return (o / f).string(); }},
  };
  const Kind& kind = GetParam();
  ASSERT_TRUE(db_->set_setting("safetyTrashEnabled", kind.archive ? "true" : "false"));
  int n = 0;
  {
    for (const auto& escape : escapes) {
      SCOPED_TRACE(std::string(kind.name) + " through a " + escape.name);
      // The number is padded to twelve digits, so round 2 ends in 000000000002. The id, base
      // folder and remote name share one number, which is why n only goes up at the last of them.
      const std::string id = fmt::format("5e1b7a3c-2d4f-4a6b-8c9d-{:012}", n);
      const fs::path base = local_.path() / std::to_string(n);
      const fs::path local = base / "pair";
      const fs::path outside = base / "outside";
      const std::string remote = "p" + std::to_string(n++);
      write_file(outside / "victim.txt", "someone's file");
      write_file(local / "inside.txt", "inside");
      fs::create_directories(local / "real");
      fs::create_directory_symlink(outside, local / "out");
      fs::create_directory_symlink(outside, local / "real/out");
      write_file(remote_root_ / remote / "remote.txt", "from the cloud");
      auto pair = make_pair(id, local, "a:" + remote);
      // Set before the pair is stored, since the batch is run by pair id.
      pair.versioning_enabled = kind.versioning;
      add_pair(pair);

      auto p = preview(id);
      ASSERT_TRUE(p) << p.error();
      std::vector<db::SyncOperation> rows;
      for (auto& row : batch_rows(p->batch_id)) {
        // inside.txt exists only locally and is planned the other way. Leaving it out keeps the
        // download of remote.txt as the single row to reshape.
        if (row.direction != kToLocal) continue;
        kind.shape(row, [&](const std::string& f) { return escape.path(outside, f); });
        // The row still carries the size and hash of remote.txt. Giving it those of the victim
        // means a mismatch cannot explain the failure.
        if (row.operation_type == kOpDelete) {
          row.file_size = static_cast<std::int64_t>(std::string("someone's file").size());
          row.file_hash = blake3_of_file(outside / "victim.txt");
        }
        rows.push_back(row);
      }
      ASSERT_EQ(rows.size(), 1u);
      // Copied now because the rows are moved into the call below.
      const std::string op_id = rows[0].id;
      (void)runtime::block_on(
          orchestrator_->execute_batch(std::nullopt, p->batch_id, std::move(rows), id, nullptr));

      // Comparing the whole tree catches added, changed and missing files at once.
      EXPECT_EQ(tree_of(outside),
                (std::map<std::string, std::string>{{"victim.txt", "someone's file"}}));
      EXPECT_EQ(read_text(local / "inside.txt"), "inside");
      for (const auto& row : batch_rows(p->batch_id)) {
        if (row.id != op_id) continue;
        EXPECT_EQ(row.status, "failed");
        // The prefix tells a deliberate refusal from a failure for some other cause, such as a
        // missing file.
        EXPECT_NE(row.error_message.value_or("").find("Refused: "), std::string::npos)
            << row.error_message.value_or("");
      }
    }
  }
}

// Six kinds, each run against four escapes, give 24 combinations.
INSTANTIATE_TEST_SUITE_P(EveryLocalStep, LinkEscape, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace quorvane::sync_engine::testing
