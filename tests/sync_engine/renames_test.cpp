// Rename detection over hand-built pictures: unique matches become renames,
// anything ambiguous stays a create plus a delete.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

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

// A folder renamed with several files of one size: the kept file name settles
// what size and time leave open, and a tie that remains is never guessed.
TEST(Renames, EqualSizedFilesOfARenamedFolderPairByName) {
  struct Case {
    const char* name;
    std::function<void(Pictures&)> setup;
    std::vector<FileChange> creates, deletes;
    std::vector<std::string> renames;  // "new <- old", sorted
    std::vector<std::string> creates_left, deletes_left;
  };
  const auto local_folder = [](Pictures& p, std::vector<std::string> names,
                               std::vector<const char*> times) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto r = row("a/" + names[i], 1024, "h" + names[i]);
      r.local_mod_time = times[i];
      p.add_baseline(r);
      p.add_local("b/" + names[i], 1024, times[i], "h" + names[i]);
    }
  };
  const Case cases[] = {
      {"local rename, same size and time",
       [&](Pictures& p) {
         local_folder(p, {"x.txt", "y.txt", "z.txt"}, {kTime, kTime, kTime});
       },
       {change("b/x.txt", "to_remote", 1024), change("b/y.txt", "to_remote", 1024),
        change("b/z.txt", "to_remote", 1024)},
       {change("a/x.txt", "to_remote", 0), change("a/y.txt", "to_remote", 0),
        change("a/z.txt", "to_remote", 0)},
       {"b/x.txt <- a/x.txt", "b/y.txt <- a/y.txt", "b/z.txt <- a/z.txt"},
       {},
       {}},
      {"local rename, same size, distinct times",
       [&](Pictures& p) {
         local_folder(p, {"x.txt", "y.txt"}, {kTime, kOtherTime});
       },
       {change("b/y.txt", "to_remote", 1024), change("b/x.txt", "to_remote", 1024)},
       {change("a/x.txt", "to_remote", 0), change("a/y.txt", "to_remote", 0)},
       {"b/x.txt <- a/x.txt", "b/y.txt <- a/y.txt"},
       {},
       {}},
      {"remote rename, same size and time",
       [](Pictures& p) {
         for (const char* n : {"x.txt", "y.txt"}) {
           p.add_baseline(row(std::string("a/") + n, 1024, std::nullopt));
           p.add_remote(std::string("b/") + n, 1024);
         }
       },
       {change("b/x.txt", "to_local", 1024), change("b/y.txt", "to_local", 1024)},
       {change("a/y.txt", "to_local", 1024), change("a/x.txt", "to_local", 1024)},
       {"b/x.txt <- a/x.txt", "b/y.txt <- a/y.txt"},
       {},
       {}},
      {"a new file of the same size beside the renamed folder stays a create",
       [&](Pictures& p) {
         local_folder(p, {"x.txt", "y.txt"}, {kTime, kTime});
         p.add_local("new.txt", 1024);
       },
       {change("new.txt", "to_remote", 1024), change("b/x.txt", "to_remote", 1024),
        change("b/y.txt", "to_remote", 1024)},
       {change("a/x.txt", "to_remote", 0), change("a/y.txt", "to_remote", 0)},
       {"b/x.txt <- a/x.txt", "b/y.txt <- a/y.txt"},
       {"new.txt"},
       {}},
      {"true tie: one name in two renamed folders",
       [](Pictures& p) {
         p.add_baseline(row("a/x.txt", 1024, "h"));
         p.add_baseline(row("c/x.txt", 1024, "h"));
         p.add_local("b/x.txt", 1024);
         p.add_local("d/x.txt", 1024);
       },
       {change("b/x.txt", "to_remote", 1024), change("d/x.txt", "to_remote", 1024)},
       {change("a/x.txt", "to_remote", 0), change("c/x.txt", "to_remote", 0)},
       {},
       {"b/x.txt", "d/x.txt"},
       {"a/x.txt", "c/x.txt"}},
      {"same name but edited (time differs)",
       [](Pictures& p) {
         p.add_baseline(row("a/x.txt", 1024, "h"));
         p.add_baseline(row("a/y.txt", 1024, "h"));
         p.add_local("b/x.txt", 1024, kOtherTime);
         p.add_local("b/y.txt", 1024, kOtherTime);
       },
       {change("b/x.txt", "to_remote", 1024), change("b/y.txt", "to_remote", 1024)},
       {change("a/x.txt", "to_remote", 0), change("a/y.txt", "to_remote", 0)},
       {},
       {"b/x.txt", "b/y.txt"},
       {"a/x.txt", "a/y.txt"}},
      {"safe mode: same size, time and name but another digest",
       [](Pictures& p) {
         p.safe = true;
         p.add_baseline(row("a/x.txt", 1024, "old-x"));
         p.add_baseline(row("a/y.txt", 1024, "same"));
         p.add_local("b/x.txt", 1024, kTime, "new-x");
         p.add_local("b/y.txt", 1024, kTime, "same");
       },
       {change("b/x.txt", "to_remote", 1024), change("b/y.txt", "to_remote", 1024)},
       {change("a/x.txt", "to_remote", 0), change("a/y.txt", "to_remote", 0)},
       {"b/y.txt <- a/y.txt"},
       {"b/x.txt"},
       {"a/x.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pictures p;
    c.setup(p);
    auto out = p.run(c.creates, c.deletes, 1'000'000);
    std::vector<std::string> renames, creates_left, deletes_left;
    for (const auto& u : out.updates) {
      renames.push_back(u.relative_path + " <- " + u.source_path.value_or("?"));
    }
    for (const auto& x : out.creates) creates_left.push_back(x.relative_path);
    for (const auto& x : out.deletes) deletes_left.push_back(x.relative_path);
    std::sort(renames.begin(), renames.end());
    std::sort(creates_left.begin(), creates_left.end());
    std::sort(deletes_left.begin(), deletes_left.end());
    EXPECT_EQ(renames, c.renames);
    EXPECT_EQ(creates_left, c.creates_left);
    EXPECT_EQ(deletes_left, c.deletes_left);
    EXPECT_EQ(out.total, 1'000'000u - 1024u * c.renames.size());
  }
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
