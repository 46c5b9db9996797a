// Every row of the diff's tables, in each mode and both change detections,
// through the real preview against a real rclone worker.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "engine_test_util.h"

namespace quorvane::sync_engine::testing {
namespace {

// One side of a case: absent, or a content with its modification time.
struct Side {
  std::optional<std::string> content;
  std::int64_t mtime = kT0;
};
const Side kAbsent{std::nullopt, 0};
Side file(std::string content, std::int64_t mtime = kT0) { return Side{std::move(content), mtime}; }

enum class Baseline { None, Synced, SyncedWithoutRemoteHash };

// Expected change for two-way, upload-only ("push") and download-only ("pull").
using Expect = std::array<const char*, 3>;

struct Case {
  const char* name;
  Baseline baseline;
  std::string synced_content;  // both sides at kT0 when the baseline was taken
  Side local;
  Side remote;
  Expect fast;
  Expect safe;
  const char* strategy = "newest";
};

constexpr const char* kModes[] = {"bidirectional", "push", "pull"};

const Case kCases[] = {
    // Remote path without a local file.
    {"remote_new",
     Baseline::None,
     "",
     kAbsent,
     file("v1"),
     {"creates/to_local", "-", "creates/to_local"},
     {"creates/to_local", "-", "creates/to_local"}},
    {"deleted_locally",
     Baseline::Synced,
     "v1",
     kAbsent,
     file("v1"),
     {"deletes/to_remote", "deletes/to_remote", "creates/to_local"},
     {"deletes/to_remote", "deletes/to_remote", "creates/to_local"}},
    {"deleted_locally_changed_remotely",
     Baseline::Synced,
     "v1",
     kAbsent,
     file("v2-long", kT0 + 100),
     {"creates/to_local", "-", "creates/to_local"},
     {"creates/to_local", "-", "creates/to_local"}},
    {"empty_file_deleted_locally",
     Baseline::Synced,
     "",
     kAbsent,
     file(""),
     {"creates/to_local", "-", "creates/to_local"},
     {"creates/to_local", "-", "creates/to_local"}},
    // A baseline without a remote hash is doubt in safe mode: download, never delete.
    {"deleted_locally_hash_doubt",
     Baseline::SyncedWithoutRemoteHash,
     "v1",
     kAbsent,
     file("v1"),
     {"deletes/to_remote", "deletes/to_remote", "creates/to_local"},
     {"creates/to_local", "-", "creates/to_local"}},
    // Local path without a remote file.
    {"local_new",
     Baseline::None,
     "",
     file("v1"),
     kAbsent,
     {"creates/to_remote", "creates/to_remote", "-"},
     {"creates/to_remote", "creates/to_remote", "-"}},
    {"deleted_remotely",
     Baseline::Synced,
     "v1",
     file("v1"),
     kAbsent,
     {"deletes/to_local", "creates/to_remote", "deletes/to_local"},
     {"deletes/to_local", "creates/to_remote", "deletes/to_local"}},
    {"deleted_remotely_changed_locally",
     Baseline::Synced,
     "v1",
     file("v2-long", kT0 + 100),
     kAbsent,
     {"updates/to_remote", "updates/to_remote", "-"},
     {"updates/to_remote", "updates/to_remote", "-"}},
    // An edit that keeps size and time is seen by BLAKE3 only.
    {"deleted_remotely_edited_locally_same_size_time",
     Baseline::Synced,
     "v1",
     file("v9"),
     kAbsent,
     {"deletes/to_local", "creates/to_remote", "deletes/to_local"},
     {"updates/to_remote", "updates/to_remote", "-"}},
    // Both sides.
    {"unchanged", Baseline::Synced, "v1", file("v1"), file("v1"), {"-", "-", "-"}, {"-", "-", "-"}},
    {"changed_remotely",
     Baseline::Synced,
     "v1",
     file("v1"),
     file("v2-long", kT0 + 100),
     {"updates/to_local", "-", "updates/to_local"},
     {"updates/to_local", "-", "updates/to_local"}},
    {"changed_locally",
     Baseline::Synced,
     "v1",
     file("v2-long", kT0 + 100),
     file("v1"),
     {"updates/to_remote", "updates/to_remote", "-"},
     {"updates/to_remote", "updates/to_remote", "-"}},
    {"edited_locally_same_size_time",
     Baseline::Synced,
     "v1",
     file("v9"),
     file("v1"),
     {"-", "-", "-"},
     {"updates/to_remote", "updates/to_remote", "-"}},
    {"edited_remotely_same_size_time",
     Baseline::Synced,
     "v1",
     file("v1"),
     file("v9"),
     {"-", "-", "-"},
     {"updates/to_local", "-", "updates/to_local"}},
    {"both_changed_local_newer",
     Baseline::Synced,
     "v1",
     file("local-2", kT0 + 200),
     file("remote-22", kT0 + 100),
     {"updates/to_remote", "updates/to_remote", "-"},
     {"updates/to_remote", "updates/to_remote", "-"}},
    {"both_changed_remote_newer",
     Baseline::Synced,
     "v1",
     file("local-2", kT0 + 100),
     file("remote-22", kT0 + 200),
     {"updates/to_local", "-", "updates/to_local"},
     {"updates/to_local", "-", "updates/to_local"}},
    {"both_changed_manual",
     Baseline::Synced,
     "v1",
     file("local-2", kT0 + 100),
     file("remote-22", kT0 + 200),
     {"conflicts/conflict", "conflicts/conflict", "conflicts/conflict"},
     {"conflicts/conflict", "conflicts/conflict", "conflicts/conflict"},
     "manual"},
    // Both sides moved past the baseline to the same file (copies that
    // finished after the program running them was killed): nothing to do.
    {"both_changed_to_the_same_file",
     Baseline::Synced,
     "v1",
     file("v2-same", kT0 + 100),
     file("v2-same", kT0 + 100),
     {"-", "-", "-"},
     {"-", "-", "-"},
     "manual"},
    {"new_pair_equal",
     Baseline::None,
     "",
     file("v1"),
     file("v1"),
     {"-", "-", "-"},
     {"-", "-", "-"}},
    // Equal size and time but different content: only safe mode sees it; the
    // equal times then make "newest" download.
    {"new_pair_same_size_time_other_content",
     Baseline::None,
     "",
     file("v9"),
     file("v1"),
     {"-", "-", "-"},
     {"updates/to_local", "-", "updates/to_local"}},
    {"new_pair_different",
     Baseline::None,
     "",
     file("aa", kT0),
     file("bbb", kT0 + 50),
     {"updates/to_local", "-", "updates/to_local"},
     {"updates/to_local", "-", "updates/to_local"}},
    {"new_pair_different_manual",
     Baseline::None,
     "",
     file("aa", kT0),
     file("bbb", kT0 + 50),
     {"conflicts/conflict", "conflicts/conflict", "conflicts/conflict"},
     {"conflicts/conflict", "conflicts/conflict", "conflicts/conflict"},
     "manual"},
};

class DiffTable : public EngineTest {};

TEST_F(DiffTable, EveryRowInEveryModeAndDetection) {
  int n = 0;
  for (const Case& c : kCases) {
    for (int m = 0; m < 3; ++m) {
      for (const bool safe : {false, true}) {
        const std::string id = fmt::format("{}-{}-{}", c.name, kModes[m], safe ? "safe" : "fast");
        SCOPED_TRACE(id);
        const std::string folder = fmt::format("case{}", n++);
        const fs::path local_dir = local_.path() / folder;
        const fs::path remote_dir = remote_root_ / folder;
        fs::create_directories(local_dir);
        fs::create_directories(remote_dir);
        const fs::path local_file = local_dir / "f.txt";
        const fs::path remote_file = remote_dir / "f.txt";

        db::SyncPair pair =
            make_pair(id, local_dir, "a:" + folder, kModes[m], safe ? "safe" : "fast");
        pair.conflict_resolution = c.strategy;
        add_pair(pair);
        if (c.baseline != Baseline::None) {
          write_file(local_file, c.synced_content);
          write_file(remote_file, c.synced_content);
          store_baseline(
              {synced_row(pair, local_file, remote_file, "f.txt", c.baseline == Baseline::Synced)});
        }
        fs::remove(local_file);
        fs::remove(remote_file);
        if (c.local.content) write_file(local_file, *c.local.content, c.local.mtime);
        if (c.remote.content) write_file(remote_file, *c.remote.content, c.remote.mtime);

        // A row's one file gone from one side empties that side's folder.
        auto p = preview(id, std::nullopt, /*confirm_empty_root=*/true);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(only_change(*p), (safe ? c.safe : c.fast)[m]);
        EXPECT_FALSE(p->deletion_guard_triggered);
        // Every planned change is stored under the batch; conflicts are not.
        EXPECT_EQ(batch_rows(p->batch_id).size(),
                  p->creates.size() + p->updates.size() + p->deletes.size());
      }
    }
  }
}

// The contents of the changes: sizes, times and hashes from the side the
// table names, and the byte total.
TEST_F(DiffTable, ChangesCarryTheirSidesSizeTimeAndHash) {
  const fs::path local_dir = local_.path() / "p";
  const fs::path remote_dir = remote_root_ / "p";
  write_file(local_dir / "up.txt", "12345", kT0 + 7);
  write_file(remote_dir / "down.txt", "1234567", kT0 + 9);
  add_pair(make_pair("p", local_dir, "a:p", "bidirectional", "safe"));

  auto p = preview("p");
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->creates.size(), 2u);
  const FileChange& down =
      p->creates[0].relative_path == "down.txt" ? p->creates[0] : p->creates[1];
  const FileChange& up = p->creates[0].relative_path == "up.txt" ? p->creates[0] : p->creates[1];
  EXPECT_EQ(down.direction, kToLocal);
  EXPECT_EQ(down.size, 7u);
  EXPECT_FALSE(down.hash.has_value());
  EXPECT_TRUE(down.mod_time &&
              differ::mod_times_equal(*down.mod_time, mtime_text(remote_dir / "down.txt")));
  EXPECT_EQ(up.direction, kToRemote);
  EXPECT_EQ(up.size, 5u);
  EXPECT_EQ(up.hash, blake3_of_file(local_dir / "up.txt"));
  EXPECT_EQ(up.mod_time, mtime_text(local_dir / "up.txt"));
  EXPECT_EQ(p->total_size_bytes, 12u);
  EXPECT_EQ(p->total_creates, 2u);
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
