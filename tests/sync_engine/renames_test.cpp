// Rename detection over hand-built pictures: unique matches become renames,
// anything ambiguous stays a create plus a delete.

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "sync_engine/renames.h"

namespace quorvane::sync_engine::differ {
namespace {

constexpr const char* kTime = "2024-05-01T08:00:00+00:00";
constexpr const char* kOtherTime = "2024-05-02T08:00:00+00:00";

db::FileMetadata row(std::string path, std::int64_t size, std::optional<std::string> local_hash,
                     std::optional<std::string> remote_time = kTime) {
  db::FileMetadata r;
  r.relative_path = std::move(path);
  r.local_size = size;
  r.remote_size = size;
  r.local_mod_time = kTime;
  r.remote_mod_time = std::move(remote_time);
  r.local_hash = std::move(local_hash);
  r.status = "synced";
  r.synced_at = kTime;
  return r;
}

FileChange change(std::string path, std::string direction, std::uint64_t size) {
  return FileChange{std::move(path), std::nullopt, size, kTime, std::nullopt, std::move(direction)};
}

struct Pictures {
  BaselineMap baseline;
  LocalMap local;
  RemoteMap remote;
  std::unordered_map<std::string, std::string> blake3;
  HashMap remote_hashes;
  std::optional<std::string> scope;
  std::optional<std::string> hash_type;
  test::TempDir dir{"qv-renames"};
  bool safe = false;

  void add_baseline(db::FileMetadata r) { baseline[r.relative_path] = std::move(r); }
  void add_local(const std::string& path, std::uint64_t size, const char* time = kTime,
                 std::optional<std::string> digest = std::nullopt) {
    local[path] = LocalFileEntry{path, size, time};
    if (digest) blake3[path] = *digest;
  }
  void add_remote(const std::string& path, std::int64_t size, const char* time = kTime) {
    sidecar::ListItem item;
    item.path = path;
    item.size = size;
    item.mod_time = time;
    remote[path] = item;
  }

  struct Outcome {
    std::vector<FileChange> creates, deletes, updates;
    std::uint64_t total;
  };
  Outcome run(std::vector<FileChange> creates, std::vector<FileChange> deletes,
              std::uint64_t total = 1000) {
    std::vector<FileChange> updates;
    detect_renames(creates, deletes, updates, total,
                   RenameContext{baseline, local, remote, blake3, dir.path(), safe, scope,
                                 hash_type, remote_hashes});
    return {creates, deletes, updates, total};
  }
};

TEST(Renames, LocalRenameWithoutChangeBecomesOneRename) {
  Pictures p;
  p.add_baseline(row("old.txt", 10, "h1"));
  p.add_local("new.txt", 10);
  auto out = p.run({change("new.txt", "to_remote", 10)}, {change("old.txt", "to_remote", 0)});
  EXPECT_TRUE(out.creates.empty());
  EXPECT_TRUE(out.deletes.empty());
  ASSERT_EQ(out.updates.size(), 1u);
  EXPECT_EQ(out.updates[0].relative_path, "new.txt");
  EXPECT_EQ(out.updates[0].source_path, "old.txt");
  EXPECT_EQ(out.updates[0].direction, "to_remote");
  EXPECT_EQ(out.total, 990u);
}

TEST(Renames, SafeModeComparesDigestsAndNeedsTheStoredOne) {
  Pictures p;
  p.safe = true;
  p.add_baseline(row("old.txt", 10, "digest"));
  p.add_baseline(row("nohash.txt", 10, std::nullopt));
  p.add_local("new.txt", 10, kOtherTime, "digest");
  p.add_local("new2.txt", 10, kTime, "other");
  auto out = p.run({change("new.txt", "to_remote", 10), change("new2.txt", "to_remote", 10)},
                   {change("old.txt", "to_remote", 0), change("nohash.txt", "to_remote", 0)});
  ASSERT_EQ(out.updates.size(), 1u);
  EXPECT_EQ(out.updates[0].source_path, "old.txt");
  ASSERT_EQ(out.creates.size(), 1u);
  EXPECT_EQ(out.creates[0].relative_path, "new2.txt");
  ASSERT_EQ(out.deletes.size(), 1u);
  EXPECT_EQ(out.deletes[0].relative_path, "nohash.txt");
}

TEST(Renames, EditedOrAmbiguousOrCrossDirectionStaysCreateAndDelete) {
  struct Case {
    const char* name;
    std::function<void(Pictures&)> setup;
    std::vector<FileChange> creates, deletes;
  };
  const Case cases[] = {
      {"edited: size differs",
       [](Pictures& p) {
         p.add_baseline(row("old.txt", 10, "h"));
         p.add_local("new.txt", 11);
       },
       {change("new.txt", "to_remote", 11)},
       {change("old.txt", "to_remote", 0)}},
      {"edited: time differs",
       [](Pictures& p) {
         p.add_baseline(row("old.txt", 10, "h"));
         p.add_local("new.txt", 10, kOtherTime);
       },
       {change("new.txt", "to_remote", 10)},
       {change("old.txt", "to_remote", 0)}},
      {"two new files with the content of one vanished file",
       [](Pictures& p) {
         p.add_baseline(row("old.txt", 10, "h"));
         p.add_local("copy1.txt", 10);
         p.add_local("copy2.txt", 10);
       },
       {change("copy1.txt", "to_remote", 10), change("copy2.txt", "to_remote", 10)},
       {change("old.txt", "to_remote", 0)}},
      {"one new file matching two vanished files",
       [](Pictures& p) {
         p.add_baseline(row("old1.txt", 10, "h"));
         p.add_baseline(row("old2.txt", 10, "h"));
         p.add_local("new.txt", 10);
       },
       {change("new.txt", "to_remote", 10)},
       {change("old1.txt", "to_remote", 0), change("old2.txt", "to_remote", 0)}},
      {"directions differ",
       [](Pictures& p) {
         p.add_baseline(row("old.txt", 10, "h"));
         p.add_local("new.txt", 10);
         p.add_remote("new.txt", 10);
       },
       {change("new.txt", "to_remote", 10)},
       {change("old.txt", "to_local", 10)}},
      {"empty baseline",
       [](Pictures& p) { p.add_local("new.txt", 10); },
       {change("new.txt", "to_remote", 10)},
       {change("old.txt", "to_remote", 0)}},
      {"remote rename without a stored remote time",
       [](Pictures& p) {
         p.add_baseline(row("old.txt", 10, "h", std::nullopt));
         p.add_remote("new.txt", 10);
       },
       {change("new.txt", "to_local", 10)},
       {change("old.txt", "to_local", 10)}},
      {"remote rename whose hash differs from the stored one",
       [](Pictures& p) {
         auto r = row("old.txt", 10, "h");
         r.remote_hash = "quickxor:AAAA";
         p.add_baseline(r);
         p.add_remote("new.txt", 10);
         p.hash_type = "quickxor";
         p.remote_hashes["new.txt"] = "quickxor:bbbb";
       },
       {change("new.txt", "to_local", 10)},
       {change("old.txt", "to_local", 10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pictures p;
    c.setup(p);
    auto out = p.run(c.creates, c.deletes);
    EXPECT_TRUE(out.updates.empty());
    EXPECT_EQ(out.creates, c.creates);
    EXPECT_EQ(out.deletes, c.deletes);
    EXPECT_EQ(out.total, 1000u);
  }
}

TEST(Renames, RemoteRenamePairsBySizeTimeAndAgreeingHash) {
  Pictures p;
  auto r = row("old.txt", 10, std::nullopt);
  r.remote_hash = "QuickXor:AAAA";
  p.add_baseline(r);
  p.add_remote("new.txt", 10, "2024-05-01T08:00:01Z");
  p.hash_type = "quickxor";
  p.remote_hashes["new.txt"] = "quickxor:aaaa";
  p.safe = true;  // remote renames never compare BLAKE3
  auto out = p.run({change("new.txt", "to_local", 10)}, {change("old.txt", "to_local", 10)});
  ASSERT_EQ(out.updates.size(), 1u);
  EXPECT_EQ(out.updates[0].source_path, "old.txt");
  EXPECT_EQ(out.updates[0].direction, "to_local");
}

TEST(Renames, ScopedSearchNeedsExactlyOneVanishedCandidate) {
  for (int candidates : {1, 2}) {
    SCOPED_TRACE(candidates);
    Pictures p;
    p.scope = "docs/new.txt";
    p.add_local("docs/new.txt", 10);
    p.add_baseline(row("docs/old.txt", 10, "h"));
    if (candidates == 2) p.add_baseline(row("docs/older.txt", 10, "h"));
    // A baseline path that still exists on disk is no candidate.
    p.add_baseline(row("docs/still-here.txt", 10, "h"));
    p.dir.write("docs/still-here.txt", "0123456789");
    // Nor one with a path that would leave the folder.
    p.add_baseline(row("../escape.txt", 10, "h"));
    auto out = p.run({change("docs/new.txt", "to_remote", 10)}, {});
    if (candidates == 1) {
      ASSERT_EQ(out.updates.size(), 1u);
      EXPECT_EQ(out.updates[0].source_path, "docs/old.txt");
      EXPECT_TRUE(out.creates.empty());
      EXPECT_EQ(out.total, 990u);
    } else {
      EXPECT_TRUE(out.updates.empty());
      EXPECT_EQ(out.creates.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::differ
