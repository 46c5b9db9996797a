/*
 * Undoes sync batches over a real state store, archive and pair folder. Each test lays out the
 * files and operation rows as a sync would have left them, calls undo_batch through run_undo, then
 * compares the result, the files, the row statuses and the baseline. Rows are reversed last to
 * first, so errors come back in the opposite order to the add calls. The pair is claimed through a
 * fake that can also play a busy pair.
 */
#include "safety/undo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/db_pool.h"
#include "safety/trash.h"
#include "safety/versions.h"
#include "safety_test_util.h"

namespace quorvane::safety {
namespace {

using namespace testing;

// Rows added by the fixture carry this batch id and run_undo asks for it. Tests do not see each
// other's rows because each opens its own store.
constexpr const char* kBatch = "6a1f3c1e-5d0e-4a8f-9d63-0f1bb1e2c001";

// Records which pairs were claimed and can play a pair that is syncing.
struct FakeClaims {
  std::vector<std::string> claimed;
  bool busy = false;
  // Number of claims alive right now; it returns to 0 once undo has let go of the pair.
  int held = 0;

  // Counts itself in on construction and out on destruction, so held shows whether a claim was
  // released. It refers to the counter in FakeClaims, which therefore has to outlive it.
  struct Claim : PairClaim {
    explicit Claim(int& held) : held_(held) { ++held_; }
    ~Claim() override { --held_; }
    int& held_;
  };
  // The returned function keeps a pointer to this object and must not be called after it is gone.
  ClaimPair fn() {
    return [this](const std::string& pair_id) -> std::unique_ptr<PairClaim> {
      // Recorded before the busy check, so refused attempts are listed too.
      claimed.push_back(pair_id);
      // A null claim is how the caller learns that the pair is already syncing.
      if (busy) return nullptr;
      return std::make_unique<Claim>(held);
    };
  }
};

class Undo : public ::testing::Test {
 protected:
  // Opening the store here and not in an initializer lets a failed open stop the test before its
  // body uses a null store. The pair folder is only named in the store, not created.
  void SetUp() override {
    store_ = open_store(dir_.file("data"), pair_);
    ASSERT_TRUE(store_);
  }

  // Appends a row in plan order.
  void add(const std::string& type, const std::string& direction, const std::string& source,
           const std::string& target, const std::string& status = "completed",
           std::optional<std::string> trash_path = std::nullopt) {
    db::SyncOperation op;
    // The count is taken before the row is appended, so the first row is op-1 and its time ends in
    // second 10, the next is op-2 at second 11. The seconds stay valid for up to 50 rows.
    op.id = "op-" + std::to_string(rows_.size() + 1);
    op.batch_id = kBatch;
    op.sync_pair_id = kPairId;
    op.operation_type = type;
    op.direction = direction;
    op.source_path = source;
    op.target_path = target;
    op.status = status;
    op.trash_path = std::move(trash_path);
    op.created_at = "2026-03-15T14:30:" + std::to_string(10 + rows_.size()) + "+00:00";
    rows_.push_back(op);
    // A failure here returns from this helper only; the test body runs on with the failure
    // recorded.
    ASSERT_TRUE(store_->insert_operations({op}));
  }

  // Both hashes are filled in, as for a file known on the two sides. The id comes from the path,
  // so each path needs to be listed once.
  void add_baseline(const std::vector<std::string>& paths) {
    std::vector<db::FileMetadata> rows;
    for (const auto& p : paths) {
      db::FileMetadata m;
      m.id = "meta-" + p;
      m.sync_pair_id = kPairId;
      m.relative_path = p;
      m.local_hash = "hash";
      m.remote_hash = "md5:hash";
      rows.push_back(m);
    }
    ASSERT_TRUE(store_->upsert_file_metadata(rows));
  }

  // Paths come in the store's order, not the order they were added: unrelated.txt is expected
  // before up.txt although it goes in after it.
  std::vector<std::string> baseline_paths() const {
    std::vector<std::string> out;
    const auto rows = store_->get_file_metadata(kPairId);
    for (const auto& m : *rows) out.push_back(m.relative_path);
    return out;
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    const auto rows = store_->get_batch_operations(kBatch);
    for (const auto& r : *rows) out.push_back(r.status);
    return out;
  }

  // Takes env_ as it is at the moment of the call, so a test can set files up with the normal
  // environment and break it just before undoing.
  Result<UndoResult, std::string> run_undo() {
    return undo_batch(*store_, root_, claims_.fn(), kBatch, env_);
  }

  // The content of every archived file, sorted.
  std::vector<std::string> archived_contents() const {
    // Compares contents and not names, because a collision may rename an archived file. Saved
    // versions do not appear, as list_trash does not look below the first-level folders.
    std::vector<std::string> out;
    const auto entries = list_trash(root_);
    for (const auto& e : *entries) out.push_back(read_file(e.trash_path));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Has to stay the first member: root_ and pair_ are built from it, and being declared first it
  // is destroyed last, after store_.
  test::TempDir dir_{"qv-safety-undo"};
  fs::path root_ = dir_.file("trash");
  fs::path pair_ = dir_.file("pair");
  TrashEnv env_ = test_env();
  std::shared_ptr<db::DbPool> store_;
  std::vector<db::SyncOperation> rows_;
  FakeClaims claims_;
};

// A batch as the engine leaves it: a download, a local delete into the
// archive, an update with the previous version saved, a local rename, plus
// rows undo must leave alone.
TEST_F(Undo, ReversesAnExecutedBatchOnceAndForgetsItsBaseline) {
  write_file(pair_ / "dl/new.txt", "downloaded");
  add("create", "to_local", "dl/new.txt", "dl/new.txt");

  write_file(pair_ / "gone.txt", "deleted locally");
  // A real archive move, so the path recorded in the row points to an existing file, which undoing
  // a delete depends on.
  auto archived = move_to_trash(root_, pair_ / "gone.txt", env_);
  ASSERT_TRUE(archived);
  add("delete", "to_local", "gone.txt", "gone.txt", "completed", archived->string());

  write_file(pair_ / "docs/doc.txt", "previous");
  // Saving the version moves the previous file away; the write after it plays the download that
  // took its place. In the other order the saved version would hold the new content.
  auto version = save_version(root_, pair_ / "docs/doc.txt", kPairId, "docs/doc.txt", 5, env_);
  ASSERT_TRUE(version);
  write_file(pair_ / "docs/doc.txt", "overwritten by download");
  add("update", "to_local", "docs/doc.txt", "docs/doc.txt", "completed", version->string());

  // Only the new name exists on disk, as after a finished rename; undo has to create the old
  // folder again.
  write_file(pair_ / "new/name.txt", "renamed");
  add("rename", "to_local", "old/name.txt", "new/name.txt");

  write_file(pair_ / "up.txt", "uploaded");
  // An upload and a failed row: undo works on completed local changes, so these two count neither
  // as reversed nor as failed.
  add("create", "to_remote", "up.txt", "up.txt");
  add("create", "to_local", "failed.txt", "failed.txt", "failed");

  add_baseline({"dl/new.txt", "docs/doc.txt", "new/name.txt", "up.txt", "unrelated.txt"});
  EXPECT_TRUE(can_undo(*store_, root_, kBatch));

  auto result = run_undo();
  ASSERT_TRUE(result) << result.error();
  // Four of the six rows are reversed: download, delete, update and rename.
  EXPECT_EQ(*result, (UndoResult{kBatch, 4, 0, {}}));
  // One claim covers the whole batch, however many rows it has, and it is released by the time
  // undo returns.
  EXPECT_EQ(claims_.claimed, std::vector<std::string>{kPairId});
  EXPECT_EQ(claims_.held, 0);

  EXPECT_FALSE(exists_no_follow(pair_ / "dl/new.txt"));
  EXPECT_EQ(read_file(pair_ / "gone.txt"), "deleted locally");
  EXPECT_EQ(read_file(pair_ / "docs/doc.txt"), "previous");
  EXPECT_EQ(read_file(pair_ / "old/name.txt"), "renamed");
  EXPECT_FALSE(exists_no_follow(pair_ / "new/name.txt"));
  EXPECT_EQ(read_file(pair_ / "up.txt"), "uploaded");
  // Nothing undo took away is lost: the download and the overwriting
  // version wait in the archive.
  EXPECT_EQ(archived_contents(),
            (std::vector<std::string>{"downloaded", "overwritten by download"}));

  EXPECT_EQ(statuses(), (std::vector<std::string>{"rolled_back", "rolled_back", "rolled_back",
                                                  "rolled_back", "completed", "failed"}));
  const auto rows = store_->get_batch_operations(kBatch);
  for (const auto& r : *rows) {
    if (r.status == "rolled_back") {
      // The rows were added without this time, so a value here was written by undo.
      EXPECT_TRUE(r.executed_at.has_value());
    }
  }
  // The next sync sees these paths as new local state, never as local
  // deletions to carry to the remote side.
  EXPECT_EQ(baseline_paths(), (std::vector<std::string>{"unrelated.txt", "up.txt"}));

  EXPECT_FALSE(can_undo(*store_, root_, kBatch));
  // Reversed rows no longer qualify, so a second run succeeds with zero counts and moves nothing.
  auto again = run_undo();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (UndoResult{kBatch, 0, 0, {}}));
  EXPECT_EQ(read_file(pair_ / "docs/doc.txt"), "previous");
  EXPECT_EQ(read_file(pair_ / "old/name.txt"), "renamed");
}

TEST_F(Undo, RowsAreUndoneLastFirst) {
  // The batch created x.txt, then renamed it to y.txt.
  write_file(pair_ / "y.txt", "x");
  // Last first, the rename is undone to give x.txt, and undoing the create then archives it. First
  // to last, the create would find no x.txt and count as done, and the rename would then leave
  // x.txt behind in the pair.
  add("create", "to_local", "x.txt", "x.txt");
  add("rename", "to_local", "x.txt", "y.txt");
  auto result = run_undo();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (UndoResult{kBatch, 2, 0, {}}));
  EXPECT_FALSE(exists_no_follow(pair_ / "x.txt"));
  EXPECT_FALSE(exists_no_follow(pair_ / "y.txt"));
  EXPECT_EQ(archived_contents(), std::vector<std::string>{"x"});
}

TEST_F(Undo, NothingToMoveStillCountsAsReversed) {
  // The user removed the download since, and the renamed file is gone.
  add("create", "to_local", "removed.txt", "removed.txt");
  add("rename", "to_local", "a.txt", "b.txt");
  // The baseline knows the renamed file by its new name. Both entries have to go even though no
  // file was moved.
  add_baseline({"removed.txt", "b.txt"});
  auto result = run_undo();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (UndoResult{kBatch, 2, 0, {}}));
  EXPECT_TRUE(baseline_paths().empty());
}

TEST_F(Undo, AnUpdateWhoseCurrentFileCannotBeArchivedIsLeftAlone) {
  write_file(pair_ / "doc.txt", "previous");
  auto version = save_version(root_, pair_ / "doc.txt", kPairId, "doc.txt", 5, env_);
  ASSERT_TRUE(version);
  write_file(pair_ / "doc.txt", "current");
  add("update", "to_local", "doc.txt", "doc.txt", "completed", version->string());
  add_baseline({"doc.txt"});

  // Set only now, because save_version above needs room as well. Undoing an update archives the
  // current file first: its 7 bytes plus the reserve of 524288000 give the 524288007 in the
  // message.
  env_.available_space = [](const fs::path&) { return std::optional<std::uint64_t>(10); };
  auto result = run_undo();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->operations_failed, 1u);
  EXPECT_EQ(result->errors, std::vector<std::string>{
                                "doc.txt: Insufficient storage space for trash (needed: 524288007, "
                                "available: 10)"});
  EXPECT_EQ(read_file(pair_ / "doc.txt"), "current");
  EXPECT_EQ(read_file(*version), "previous");
  // The row keeps its status and the baseline its entry, so the store still describes what is on
  // disk.
  EXPECT_EQ(statuses(), std::vector<std::string>{"completed"});
  EXPECT_EQ(baseline_paths(), std::vector<std::string>{"doc.txt"});
}

TEST_F(Undo, AFailedRestorePutsTheCurrentFileBack) {
  write_file(pair_ / "doc.txt", "previous");
  auto version = save_version(root_, pair_ / "doc.txt", kPairId, "doc.txt", 5, env_);
  ASSERT_TRUE(version);
  write_file(pair_ / "doc.txt", "current");
  add("update", "to_local", "doc.txt", "doc.txt", "completed", version->string());
  add_baseline({"doc.txt"});

  // The saved version cannot be moved; everything else can.
  const std::string version_name = version->filename().string();
  // The name is captured by value because env_ outlives this test's local variables. The
  // comparison works on the bare file name, since the move passes names relative to folder
  // descriptors. EIO, unlike EXDEV, does not lead to a copy.
  env_.rename = [version_name](int from_dir, const char* from, int to_dir, const char* to) {
    if (version_name == from) return EIO;
    return rename_noreplace(from_dir, from, to_dir, to);
  };
  auto result = run_undo();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->errors,
            std::vector<std::string>{"doc.txt: IO error: Input/output error (os error 5)"});
  // By the time the restore fails, the current file has already gone to the archive, so finding it
  // here shows that it was moved back.
  EXPECT_EQ(read_file(pair_ / "doc.txt"), "current");
  EXPECT_EQ(read_file(*version), "previous");
  EXPECT_EQ(baseline_paths(), std::vector<std::string>{"doc.txt"});
}

TEST_F(Undo, RowsWithoutTheirArchivedFileFail) {
  write_file(pair_ / "u.txt", "current");
  add("update", "to_local", "u.txt", "u.txt");
  add("delete", "to_local", "d.txt", "d.txt");
  add("delete", "to_local", "m.txt", "m.txt", "completed", (root_ / "2026-03-15/m.txt").string());
  // This file does exist, so the row fails only because it lies outside the archive. The message
  // is the same as for a missing file.
  add("delete", "to_local", "o.txt", "o.txt", "completed", dir_.write("outside.txt", "o").string());
  // Having rows is not enough: an update or delete counts only with an archived file that can be
  // found.
  EXPECT_FALSE(can_undo(*store_, root_, kBatch));

  auto result = run_undo();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->operations_reversed, 0u);
  EXPECT_EQ(result->errors,
            (std::vector<std::string>{
                "o.txt: Trash path not found: " + dir_.file("outside.txt").string(),
                "m.txt: Trash path not found: " + (root_ / "2026-03-15/m.txt").string(),
                "d.txt: No trash path recorded",
                "u.txt: No previous version available",
            }));
  EXPECT_EQ(read_file(pair_ / "u.txt"), "current");
  EXPECT_EQ(read_file(dir_.file("outside.txt")), "o");
  EXPECT_FALSE(exists_no_follow(pair_ / "o.txt"));
}

TEST_F(Undo, PathsThatLeaveThePairFolderAreRefused) {
  write_file(dir_.file("victim.txt"), "outside the pair");
  add("create", "to_local", "../victim.txt", "../victim.txt");
  // Undone first, as the later row, so errors[0] belongs to it. Its source is absolute and its
  // target climbs out of the pair.
  add("rename", "to_local", "/tmp/elsewhere.txt", "../victim.txt");
  auto result = run_undo();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->operations_failed, 2u);
  EXPECT_EQ(result->errors[0], "../victim.txt: Invalid path for trash: ../victim.txt");
  EXPECT_EQ(read_file(dir_.file("victim.txt")), "outside the pair");
}

// A folder of the pair that is (or became) a link to somewhere else is
// never reached through: each reversal fails and the outside stays as it was.
TEST_F(Undo, LinkedFoldersInsideThePairAreNeverFollowed) {
  const fs::path outside = dir_.file("outside");
  write_file(outside / "victim.txt", "outside the pair");
  fs::create_directories(pair_ / "real");
  fs::create_directory_symlink(outside, pair_ / "out");
  // The second link lies one level deeper, so checking only the first folder of a path would miss
  // it.
  fs::create_directory_symlink(outside, pair_ / "real/out");
  write_file(pair_ / "inside.txt", "inside");
  for (const char* via : {"out/", "real/out/"}) {
    const std::string v = via;
    write_file(dir_.file("staged/" + v + "a.txt"), "archived");
    // Archived from a staging folder outside the pair, so a real archived file exists and the rows
    // below can fail only because of the link.
    auto archived = move_to_trash(root_, dir_.file("staged/" + v + "a.txt"), env_);
    ASSERT_TRUE(archived);
    add("delete", "to_local", v + "restored.txt", v + "restored.txt", "completed",
        archived->string());
    add("create", "to_local", v + "victim.txt", v + "victim.txt");
    add("update", "to_local", v + "victim.txt", v + "victim.txt", "completed", archived->string());
    // The two renames cover both directions: undoing this one would push inside.txt out through
    // the link, undoing the next would pull victim.txt in.
    add("rename", "to_local", v + "back.txt", "inside.txt");
    add("rename", "to_local", "inside.txt", v + "victim.txt");
  }
  auto result = run_undo();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->operations_reversed, 0u);
  // Five rows for each of the two links.
  EXPECT_EQ(result->operations_failed, 10u);
  for (const auto& e : result->errors) EXPECT_NE(e.find("Refused: "), std::string::npos) << e;
  // A single name left means that neither restored.txt nor back.txt was created through the link.
  EXPECT_EQ(std::vector<std::string>({"victim.txt"}), [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside))
      names.push_back(e.path().filename().string());
    return names;
  }());
  EXPECT_EQ(read_file(outside / "victim.txt"), "outside the pair");
  EXPECT_EQ(read_file(pair_ / "inside.txt"), "inside");
}

TEST_F(Undo, RefusesWhileThePairIsSyncing) {
  write_file(pair_ / "dl.txt", "downloaded");
  add("create", "to_local", "dl.txt", "dl.txt");
  claims_.busy = true;
  auto result = run_undo();
  ASSERT_FALSE(result);
  // A busy pair fails the call as a whole, with no result and no errors per row, and nothing has
  // been touched by then.
  EXPECT_EQ(result.error(), std::string("Sync pair ") + kPairId + " is already syncing");
  EXPECT_EQ(read_file(pair_ / "dl.txt"), "downloaded");
  EXPECT_EQ(statuses(), std::vector<std::string>{"completed"});
}

TEST_F(Undo, ABaselineThatCannotBeClearedIsReported) {
  write_file(pair_ / "dl.txt", "downloaded");
  add("create", "to_local", "dl.txt", "dl.txt");
  add_baseline({"dl.txt"});
  {
    // The inner scope gives the connection back before undo needs the store. The trigger makes
    // each delete from the baseline table abort.
    auto conn = store_->checkout_sync_state();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        (*conn)->execute_batch("CREATE TRIGGER keep_baseline BEFORE DELETE ON file_metadata "
                               "BEGIN SELECT RAISE(ABORT, 'baseline locked'); END;"));
  }
  auto result = run_undo();
  ASSERT_TRUE(result);
  // The file was already moved when clearing the baseline failed, so the row still counts as
  // reversed and the problem shows up only among the errors.
  EXPECT_EQ(result->operations_reversed, 1u);
  EXPECT_EQ(result->errors,
            std::vector<std::string>{"dl.txt: Failed to clear the sync baseline: SQLite error: "
                                     "baseline locked"});
}

TEST_F(Undo, BatchesThatCannotBeUndoneAtAll) {
  auto empty = run_undo();
  ASSERT_FALSE(empty);
  // A batch without rows is an error, while one holding only uploads succeeds with zero counts.
  // can_undo is false for both.
  EXPECT_EQ(empty.error(), "Empty batch");
  EXPECT_FALSE(can_undo(*store_, root_, kBatch));

  add("create", "to_remote", "up.txt", "up.txt");
  auto uploads = run_undo();
  ASSERT_TRUE(uploads);
  EXPECT_EQ(*uploads, (UndoResult{kBatch, 0, 0, {}}));
  EXPECT_FALSE(can_undo(*store_, root_, kBatch));
}

TEST_F(Undo, ResultJsonKeys) {
  const UndoResult r{"b1", 3, 1, {"a.txt: No trash path recorded"}};
  // The order of the keys is checked as well: alphabetical keys would put errors right after
  // batch_id.
  EXPECT_EQ(to_json(r).dump(), R"({"batch_id":"b1","operations_reversed":3,"operations_failed":1,)"
                               R"("errors":["a.txt: No trash path recorded"]})");
}

}  // namespace
}  // namespace quorvane::safety
