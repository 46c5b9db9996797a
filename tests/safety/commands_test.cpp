/*
 * Tests the safety commands through the values, error texts and log records they hand to their
 * caller: restoring from the archive, measuring and opening its folders, and undoing a batch. The
 * Commands fixture gives each test a temporary folder with a trash root inside it, and tests that
 * need a sync pair open a store whose pair folder lies beside that root. Two helpers change
 * process-wide state, the logger's output and PATH, and put it back in their destructors, so they
 * must live as long as the calls they observe. Refusals are checked twice, by the error text and
 * by the files that must be unchanged afterwards.
 */
#include "safety/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/db_pool.h"
#include "safety_test_util.h"
#include "telemetry/telemetry.h"
#include "telemetry/testing.h"

namespace quorvane::safety {
namespace {

using namespace testing;

// How long a test waits for the stub opener to write its record.
constexpr auto kStubWait = std::chrono::seconds(20);
constexpr auto kStubPoll = std::chrono::milliseconds(20);

// Captures the logger's output for one test, debug records included.
class LogCapture {
 public:
  LogCapture() {
    fd_ = ::open(dir_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    telemetry::testing::reinit(dir_.path(), "debug", fd_);
  }
  ~LogCapture() {
    // The logger is reset before its descriptor is closed, so that no later record goes to a
    // closed or reused descriptor.
    telemetry::testing::reset();
    ::close(fd_);
  }
  [[nodiscard]] std::string text() const { return dir_.read("stderr.txt"); }

 private:
  test::TempDir dir_{"qv-safety-log"};
  int fd_ = -1;
};

// Puts a folder with a stub `xdg-open` first on PATH; the stub writes its
// argument count and first argument to a record file.
class StubOpener {
 public:
  StubOpener() {
    const char* old = ::getenv("PATH");
    old_path_ = old != nullptr ? old : "";
    // The script writes record.tmp and then renames it with mv. The rename within one folder is
    // atomic, so a test that polls for record.txt never reads a half-written record.
    const fs::path stub = dir_.write(
        "bin/xdg-open",
        "#!/bin/sh\nprintf '%s\\n%s\\n' \"$#\" \"$1\" > \"" + dir_.file("record.tmp").string() +
            "\"\nmv \"" + dir_.file("record.tmp").string() + "\" \"" + record().string() + "\"\n");
    ::chmod(stub.c_str(), 0755);
    ::setenv("PATH", (dir_.file("bin").string() + ":" + old_path_).c_str(), 1);
  }
  ~StubOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

  [[nodiscard]] fs::path record() const { return dir_.file("record.txt"); }
  // The record, once the stub has written it.
  [[nodiscard]] std::string wait_for_record() const {
    const auto deadline = std::chrono::steady_clock::now() + kStubWait;
    // A command can return before the stub has run, so the record's existence is the signal to
    // read it. The steady clock keeps the limit independent of changes to the system time.
    while (!exists_no_follow(record()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kStubPoll);
    }
    return read_file(record());
  }
  // Needed between two opens in one test: with the old record still there, wait_for_record would
  // return at once with the first call's path.
  void clear() const { fs::remove(record()); }

 private:
  test::TempDir dir_{"qv-safety-stub"};
  std::string old_path_;
};

class Commands : public ::testing::Test {
 protected:
  fs::path day() const { return trash_.path() / "2026-03-15"; }

  test::TempDir dir_{"qv-safety-commands"};
  // Built from dir_, so it has to be declared after it.
  TrashRoot trash_{dir_.file("trash")};
};

TEST_F(Commands, TrashRestoreMovesOnlyArchivedFilesAndNeverOverwrites) {
  const fs::path archived = dir_.write("trash/2026-03-15/a.txt", "archived");
  const fs::path outside = dir_.write("outside.txt", "outside");
  const fs::path existing = dir_.write("pair/existing.txt", "existing");
  dir_.write("secret/secret.txt", "secret");
  // The path of trash2 begins with the same characters as the archive's own path, so a plain text
  // prefix check would wrongly accept it.
  dir_.write("trash2/2026-03-15/a.txt", "sibling");
  // Two ways to leave the archive through a link: here the last component is the link, and on the
  // next line a folder in the middle of the path is.
  fs::create_symlink(outside, day() / "link.txt");
  fs::create_symlink(dir_.file("secret"), trash_.path() / "linked-folder");
  const std::string not_found = "Trash path not found: ";

  // The first eight cases name a source that is no archived file: a path outside, one that climbs
  // out with "..", links, a sibling folder, a day folder, the root itself and a relative path.
  // They all give the same "not found" text with the path exactly as it was sent. The last two
  // have a good source but a target that is taken or relative.
  struct Case {
    std::string trash_path;
    std::string original_path;
    std::string error;
  } cases[] = {
      {outside.string(), dir_.file("pair/x.txt").string(), not_found + outside.string()},
      {(day() / "../../outside.txt").string(), dir_.file("pair/x.txt").string(),
       not_found + (day() / "../../outside.txt").string()},
      {(day() / "link.txt").string(), dir_.file("pair/x.txt").string(),
       not_found + (day() / "link.txt").string()},
      {(trash_.path() / "linked-folder/secret.txt").string(), dir_.file("pair/x.txt").string(),
       not_found + (trash_.path() / "linked-folder/secret.txt").string()},
      {dir_.file("trash2/2026-03-15/a.txt").string(), dir_.file("pair/x.txt").string(),
       not_found + dir_.file("trash2/2026-03-15/a.txt").string()},
      {day().string(), dir_.file("pair/x.txt").string(), not_found + day().string()},
      {trash_.path().string(), dir_.file("pair/x.txt").string(),
       not_found + trash_.path().string()},
      {"2026-03-15/a.txt", dir_.file("pair/x.txt").string(), not_found + "2026-03-15/a.txt"},
      {archived.string(), existing.string(), "IO error: File exists (os error 17)"},
      {archived.string(), "relative/x.txt", "Invalid path for trash: relative/x.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trash_path + " -> " + c.original_path);
    auto r = safety_trash_restore(trash_, c.trash_path, c.original_path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Most cases aim at this file, so its absence shows that a refused source was not moved or
    // copied.
    EXPECT_FALSE(exists_no_follow(dir_.file("pair/x.txt")));
  }
  EXPECT_EQ(read_file(outside), "outside");
  EXPECT_EQ(read_file(dir_.file("secret/secret.txt")), "secret");
  EXPECT_EQ(read_file(dir_.file("trash2/2026-03-15/a.txt")), "sibling");
  EXPECT_EQ(read_file(existing), "existing");
  // The archived file was the source of the last two refused cases and must still be in place for
  // the restore below.
  EXPECT_EQ(read_file(archived), "archived");

  // The folder pair/new does not exist yet, so a successful restore has to create the missing
  // parents. It is a move, and the archive's copy is gone afterwards.
  ASSERT_TRUE(
      safety_trash_restore(trash_, archived.string(), dir_.file("pair/new/a.txt").string()));
  EXPECT_EQ(read_file(dir_.file("pair/new/a.txt")), "archived");
  EXPECT_FALSE(exists_no_follow(archived));
}

// A restore into a pair's folder never passes a link inside that folder,
// whatever the page sends; outside any pair the path is the user's choice.
TEST_F(Commands, TrashRestoreIntoAPairNeverFollowsALinkedFolder) {
  auto store = open_store(dir_.file("data"), dir_.file("pair"));
  ASSERT_TRUE(store);
  const fs::path archived = dir_.write("trash/2026-03-15/a.txt", "archived");
  const fs::path outside = dir_.mkdir("outside");
  dir_.mkdir("pair/real");
  fs::create_directory_symlink(outside, dir_.file("pair/out"));
  // The same outside folder is linked at the top of the pair and again below a real folder, so
  // checking just the first component would miss the second link.
  fs::create_directory_symlink(outside, dir_.file("pair/real/out"));

  // The third path starts with the pair's folder as text, but real/.. leads back to the pair and
  // the next .. leaves it, which ends in the sibling folder outside. The messages show the path
  // relative to the pair, with its dots kept.
  const struct {
    std::string restore_to;
    std::string error;
  } cases[] = {
      {dir_.file("pair/out/a.txt").string(),
       "Refused: out/a.txt goes through a symbolic link inside the synced folder"},
      {dir_.file("pair/real/out/new/a.txt").string(),
       "Refused: real/out/new/a.txt goes through a symbolic link inside the synced folder"},
      {dir_.file("pair/real/../../outside/a.txt").string(),
       "Refused: real/../../outside/a.txt leads outside the synced folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restore_to);
    auto r = safety_trash_restore(*store, trash_, archived.string(), c.restore_to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Also catches a stray folder: the second case would leave outside/new behind if parents were
  // created before the link check.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read_file(archived), "archived");

  ASSERT_TRUE(safety_trash_restore(*store, trash_, archived.string(),
                                   dir_.file("pair/real/new/a.txt").string()));
  EXPECT_EQ(read_file(dir_.file("pair/real/new/a.txt")), "archived");
}

TEST_F(Commands, FolderSizes) {
  auto before = safety_trash_info(trash_);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, (FolderUsage{trash_.path().string(), 0}));
  // Asking for the size must not create the archive: a missing folder counts as 0 bytes.
  EXPECT_FALSE(exists_no_follow(trash_.path()));
  auto no_versions = safety_version_history_info(trash_);
  ASSERT_TRUE(no_versions);
  EXPECT_EQ(*no_versions, (FolderUsage{trash_.versions_dir().string(), 0}));

  dir_.write("trash/2026-03-14/a.txt", "12345");
  dir_.write("trash/2026-03-15/b.txt", "123");
  // Files below a sub-folder of a day do not count, so the trash size is 5 + 3 = 8 bytes. The
  // versions folder is under the same root but is not part of that sum either.
  dir_.write("trash/2026-03-15/deeper/c.txt", "not counted");
  dir_.write(std::string("trash/.quorvane-versions/") + kPairId + "/docs/a.txt.20260315143009",
             "1234567");
  dir_.write(std::string("trash/.quorvane-versions/") + kOtherPairId + "/b.txt.20260315143009",
             "12");
  // The version size goes through all pairs and their sub-folders, 7 + 2 = 9 bytes. Following this
  // link would add 1000.
  fs::create_symlink(dir_.write("big.bin", std::string(1000, 'x')),
                     trash_.versions_dir() / kPairId / "link");

  auto info = safety_trash_info(trash_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size_bytes, 8u);
  auto versions = safety_version_history_info(trash_);
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->size_bytes, 9u);
  EXPECT_EQ(to_json(*versions).dump(),
            R"({"path":")" + trash_.versions_dir().string() + R"(","sizeBytes":9})");

  auto list = safety_trash_list(trash_);
  ASSERT_TRUE(list);
  // The list follows the same rule as the size: a.txt and b.txt, without deeper/c.txt or the saved
  // versions.
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(to_json(*list).size(), 2u);
  EXPECT_EQ(to_json(std::vector<TrashEntry>{}).dump(), "[]");
}

TEST_F(Commands, OpenFoldersStartXdgOpenWithThePathAsItsOnlyArgument) {
  StubOpener stub;
  ASSERT_TRUE(safety_open_trash_folder(trash_));
  // The stub's first line is its argument count, so the leading 1 proves that the path arrived
  // whole and with nothing beside it.
  EXPECT_EQ(stub.wait_for_record(), "1\n" + trash_.path().string() + "\n");
  // Nothing created the folder beforehand, so the command has to make it before it starts the
  // opener.
  EXPECT_TRUE(fs::is_directory(trash_.path()));

  stub.clear();
  ASSERT_TRUE(safety_open_version_history_folder(trash_));
  EXPECT_EQ(stub.wait_for_record(), "1\n" + trash_.versions_dir().string() + "\n");
  EXPECT_TRUE(fs::is_directory(trash_.versions_dir()));
}

TEST_F(Commands, OpenFolderFailuresAreTheSystemsText) {
  LogCapture log;
  const char* old = ::getenv("PATH");
  const std::string old_path = old != nullptr ? old : "";
  ::setenv("PATH", dir_.mkdir("empty-bin").c_str(), 1);
  auto missing = safety_open_trash_folder(trash_);
  ::setenv("PATH", old_path.c_str(), 1);
  // PATH is put back before this check, because a failing ASSERT leaves the test at once and later
  // tests would keep the empty search path.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // A root whose parent is a file cannot be created; nothing is started.
  dir_.write("file", "x");
  bool opened = false;
  // This overload takes the opener as a callback. Creating the folder fails first, with ENOTDIR
  // because its parent is a plain file, so the flag must stay false.
  auto blocked =
      safety_open_trash_folder(TrashRoot(dir_.file("file/trash")), [&](const fs::path&) -> Status {
        opened = true;
        return ok();
      });
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(opened);
  EXPECT_NE(log.text().find("error action=safety_open_trash_folder error=Not a directory "
                            "(os error 20) context={}"),
            std::string::npos)
      << log.text();
}

TEST_F(Commands, UndoAndRestoreWriteTheirActionRecords) {
  auto store = open_store(dir_.file("data"), dir_.file("pair"));
  ASSERT_TRUE(store);
  LogCapture log;
  ClaimPair claim = [](const std::string&) { return std::make_unique<PairClaim>(); };

  auto empty = safety_undo_batch(*store, trash_, claim, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Empty batch");
  // An unknown batch is an ordinary answer of false, not an error, whereas undoing an empty batch
  // id is refused.
  auto can = safety_can_undo(*store, trash_, "b1");
  ASSERT_TRUE(can);
  EXPECT_FALSE(*can);
  (void)safety_trash_restore(trash_, "/nowhere/a.txt", "/tmp/a.txt");

  const std::string text = log.text();
  // A call logs a start record and then either success or error. The success context adds the
  // result, here canUndo, and the error context repeats the one from the start. The search is for
  // substrings, so whatever stands before the action in a record is not compared.
  for (
      const char* line : {
          R"(start action=safety_undo_batch context={"batchId":""})",
          R"(error action=safety_undo_batch error=Empty batch context={"batchId":""})",
          R"(start action=safety_can_undo context={"batchId":"b1"})",
          R"(success action=safety_can_undo context={"batchId":"b1","canUndo":false})",
          R"(start action=safety_trash_restore context={"trashPath":"/nowhere/a.txt","originalPath":"/tmp/a.txt"})",
          R"(error action=safety_trash_restore error=Trash path not found: /nowhere/a.txt context={"trashPath":"/nowhere/a.txt","originalPath":"/tmp/a.txt"})",
      }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// An undo is a change the user made to the pair: the activity log keeps it
// beside the batch it reversed.
TEST_F(Commands, AnUndoLeavesAnActivityEntry) {
  auto store = open_store(dir_.file("data"), dir_.file("pair"));
  ASSERT_TRUE(store);
  // The row says that a sync created removed.txt locally, but the test never writes that file.
  // Undoing the creation of a file that is already gone counts as reversed, which gives "1 change
  // reversed, 0 failed" below.
  db::SyncOperation op;
  op.id = "op-1";
  op.batch_id = "b1";
  op.sync_pair_id = kPairId;
  op.operation_type = "create";
  op.direction = "to_local";
  op.source_path = "removed.txt";
  op.target_path = "removed.txt";
  op.status = "completed";
  op.created_at = "2026-03-15T14:30:10+00:00";
  ASSERT_TRUE(store->insert_operations({op}));
  // Hands out a claim for whichever pair id is asked for, so the undo can go ahead.
  ClaimPair claim = [](const std::string&) { return std::make_unique<PairClaim>(); };

  ASSERT_TRUE(safety_undo_batch(*store, trash_, claim, "b1"));
  const auto entries = *store->query_activity_events({});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "info");
  EXPECT_EQ(entries[0].category, "sync");
  EXPECT_EQ(entries[0].title, "Sync undone");
  EXPECT_EQ(entries[0].detail, "1 change reversed, 0 failed");
  EXPECT_EQ(entries[0].sync_pair_id, kPairId);
  // The operation above sets no account, so this value has to come from what the store knows about
  // the pair.
  EXPECT_EQ(entries[0].account_id, "acc");
  EXPECT_EQ(entries[0].related_batch_id, "b1");

  // A refused undo changed nothing and writes nothing.
  ASSERT_FALSE(safety_undo_batch(*store, trash_, claim, ""));
  // Still the one entry from the successful undo.
  EXPECT_EQ(store->query_activity_events({})->size(), 1u);
}

}  // namespace
}  // namespace quorvane::safety
