// No operation of the archive ever replaces an existing file: whether the
// target was there before, appears between a check and the rename, or the
// move has to copy across file systems.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "db/db_pool.h"
#include "safety/trash.h"
#include "safety/trash_root.h"
#include "safety/undo.h"
#include "safety/versions.h"
#include "safety_test_util.h"

namespace quorvane::safety {
namespace {

using namespace testing;

// The racing write in the test below passes a length of 8, which is the length of this text; the
// two must change together.
constexpr const char* kExisting = "existing";
constexpr const char* kIncoming = "incoming";
constexpr const char* kBatch = "batch-1";

// State for one run of one case. The members initialise each other in order, dir before root and
// pair, and root before day, so they cannot be reordered freely. The env holds the replaceable
// hooks: a case may fix the collision tag, and the test swaps the rename function after setup.
struct Fixture {
  test::TempDir dir{"qv-safety-noreplace"};
  fs::path root = dir.file("trash");
  // A pair's folder exists: undo makes folders inside it, never the folder itself.
  fs::path pair = dir.mkdir("pair");
  fs::path day = root / local_day_name(fixed_time());
  TrashEnv env = test_env();
  std::shared_ptr<db::DbPool> store;

  // Opened at first use, so the cases that only move files do without a database.
  db::DbPool& db() {
    if (!store) store = open_store(dir.file("data"), pair);
    return *store;
  }
  // Adds a completed operation to the batch that undo() reverses. The id is made from the type, so
  // a fixture can hold one row of each type.
  void add_row(const std::string& type, const std::string& source, const std::string& target,
               std::optional<std::string> trash_path) {
    db::SyncOperation op;
    op.id = "op-" + type;
    op.batch_id = kBatch;
    op.sync_pair_id = kPairId;
    op.operation_type = type;
    op.direction = "to_local";
    op.source_path = source;
    op.target_path = target;
    op.status = "completed";
    op.trash_path = std::move(trash_path);
    op.created_at = "2026-03-15T14:30:09+00:00";
    ASSERT_TRUE(db().insert_operations({op}));
  }
  std::string row_status(const std::string& type) {
    auto rows = db().get_batch_operations(kBatch);
    for (const auto& r : *rows) {
      if (r.operation_type == type) return r.status;
    }
    // A missing row gives a text that no expected status matches, so the check fails with a
    // readable message.
    return "<none>";
  }
};

struct Case {
  const char* name;
  // Prepares everything but the taken target, and gives that target's path.
  std::function<fs::path(Fixture&)> setup;
  // Runs the operation and checks where the incoming file ended up.
  std::function<void(Fixture&)> run;
};

// Expects the batch call itself to succeed even when an operation in it fails, since such failures
// are counted inside the UndoResult. If the call does fail, the empty result lets the caller's
// checks run without reading a value that is not there.
UndoResult undo(Fixture& f) {
  ClaimPair claim = [](const std::string&) { return std::make_unique<PairClaim>(); };
  auto r = undo_batch(f.db(), f.root, claim, kBatch, f.env);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : UndoResult{};
}

// Setup returns the target's path without creating it, because the mode decides when it appears.
// The checks in run have to hold in all four modes, so they describe the outcome and not the way
// it was reached.
const Case kCases[] = {
    {"archive onto a taken name",
     [](Fixture& f) {
       write_file(f.pair / "a.txt", kIncoming);
       return f.day / "a.txt";
     },
     [](Fixture& f) {
       auto r = move_to_trash(f.root, f.pair / "a.txt", f.env);
       ASSERT_TRUE(r) << r.error().to_string();
       // Archiving may fall back to another name, so success is expected here, just not under the
       // taken one.
       EXPECT_NE(*r, f.day / "a.txt");
       EXPECT_EQ(read_file(*r), kIncoming);
     }},
    {"archive when every collision name is taken",
     [](Fixture& f) {
       // With a constant tag a retry gives the same a-deadbeef.txt, which is taken too. The move
       // has to give up with EEXIST and leave the source where it was.
       f.env.collision_tag = [] { return std::string("deadbeef"); };
       write_file(f.pair / "a.txt", kIncoming);
       write_file(f.day / "a-deadbeef.txt", "also existing");
       return f.day / "a.txt";
     },
     [](Fixture& f) {
       auto r = move_to_trash(f.root, f.pair / "a.txt", f.env);
       ASSERT_FALSE(r);
       EXPECT_EQ(r.error(), TrashError::io(EEXIST));
       EXPECT_EQ(read_file(f.pair / "a.txt"), kIncoming);
       EXPECT_EQ(read_file(f.day / "a-deadbeef.txt"), "also existing");
     }},
    {"version saved in the same second",
     [](Fixture& f) {
       write_file(f.pair / "a.txt", kIncoming);
       return f.root / kVersionsFolderName / kPairId / "a.txt.20260315143009";
     },
     [](Fixture& f) {
       auto r = save_version(f.root, f.pair / "a.txt", kPairId, "a.txt", 0, f.env);
       ASSERT_TRUE(r) << r.error().to_string();
       // The fixed clock gives the same stamp as the taken file, so the version gets counter 1
       // instead of replacing it.
       EXPECT_EQ(r->filename(), "a.txt.20260315143009-1");
       EXPECT_EQ(read_file(*r), kIncoming);
     }},
    {"restore onto an existing file",
     [](Fixture& f) {
       write_file(f.day / "a.txt", kIncoming);
       return f.pair / "a.txt";
     },
     [](Fixture& f) {
       // Unlike archiving, a restore does not pick another name: the caller asked for this path,
       // so a taken one is an error and the file stays in the archive.
       auto r = restore_from_trash(f.root, f.day / "a.txt", f.pair / "a.txt", f.env);
       ASSERT_FALSE(r);
       EXPECT_EQ(r.error(), TrashError::io(EEXIST));
       EXPECT_EQ(read_file(f.day / "a.txt"), kIncoming);
     }},
    {"undo of a local delete whose file is back",
     [](Fixture& f) {
       write_file(f.day / "a.txt", kIncoming);
       f.add_row("delete", "a.txt", "a.txt", (f.day / "a.txt").string());
       return f.pair / "a.txt";
     },
     [](Fixture& f) {
       const UndoResult r = undo(f);
       EXPECT_EQ(r.operations_failed, 1u);
       EXPECT_EQ(r.errors, std::vector<std::string>{"a.txt: IO error: File exists (os error 17)"});
       EXPECT_EQ(read_file(f.day / "a.txt"), kIncoming);
       // The row keeps its status, because marking it undone would hide that the file is still in
       // the archive.
       EXPECT_EQ(f.row_status("delete"), "completed");
     }},
    {"undo of a local rename onto a taken old path",
     [](Fixture& f) {
       write_file(f.pair / "new.txt", kIncoming);
       // A rename has no archived copy. Undoing it moves new.txt back to old.txt, which is the
       // taken target here.
       f.add_row("rename", "old.txt", "new.txt", std::nullopt);
       return f.pair / "old.txt";
     },
     [](Fixture& f) {
       const UndoResult r = undo(f);
       EXPECT_EQ(r.operations_failed, 1u);
       EXPECT_EQ(r.errors, std::vector<std::string>{"new.txt: File exists (os error 17)"});
       EXPECT_EQ(read_file(f.pair / "new.txt"), kIncoming);
       EXPECT_EQ(f.row_status("rename"), "completed");
     }},
};

// How the taken target comes about, and how files move.
struct Mode {
  const char* name;
  bool racing;        // the target appears between any check and the rename
  bool cross_device;  // every rename answers EXDEV, so moves copy
};
constexpr Mode kModes[] = {
    {"taken before", false, false},
    {"taken before, across devices", false, true},
    {"taken during the move", true, false},
    {"taken during the move, across devices", true, true},
};

// Runs the six cases in four modes, 24 runs, each with a fresh fixture so that no file or row
// carries over.
TEST(NoReplace, NoOperationEverReplacesAnExistingFile) {
  for (const Mode& mode : kModes) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + " / " + mode.name);
      Fixture f;
      const fs::path taken = c.setup(f);
      // In the racing modes the target stays absent for now, so a check made before the rename
      // finds the name free.
      if (!mode.racing) write_file(taken, kExisting);
      // Shared because std::function copies its callable: copies of the env must count the same
      // renames.
      auto renames = std::make_shared<int>(0);
      f.env.rename = [mode, renames](int from_dir, const char* from, int to_dir, const char* to) {
        // Only the first rename plants the file. When archiving then retries under a collision
        // name, that name is left free: a.txt appears, the first rename answers EEXIST and the
        // second attempt can succeed.
        if (mode.racing && (*renames)++ == 0) {
          // Another program creates the target just now.
          const int fd = ::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          // O_EXCL makes the open fail if the target already exists, so this also proves that the
          // operation had not created it before the rename.
          EXPECT_GE(fd, 0);
          EXPECT_EQ(::write(fd, kExisting, 8), 8);
          ::close(fd);
        }
        // Comes after the planting, so in the last mode the copy that replaces the rename meets a
        // target that has just appeared.
        if (mode.cross_device) return EXDEV;
        return rename_noreplace(from_dir, from, to_dir, to);
      };
      c.run(f);
      // The check shared by all cases: whatever the operation reported, the file that held the
      // name keeps its content.
      EXPECT_EQ(read_file(taken), kExisting);
    }
  }
}

}  // namespace
}  // namespace quorvane::safety
