/*
 * Saves local files into a pair's version folder and checks the names left there, the contents and
 * the errors. The fixture builds paths below one temporary directory: the trash root, the pair's
 * folder in it, and the synced folder beside it. A test seeds older versions as plain files,
 * writes the current file, then calls save_version, whose fifth argument is how many versions to
 * keep. Expected names hold a literal stamp, so they depend on the time that env_ supplies staying
 * at 2026-03-15 14:30:09.
 */
#include "safety/versions.h"

#include <gtest/gtest.h>

#include "safety/trash_root.h"
#include "safety_test_util.h"

namespace quorvane::safety {
namespace {

using namespace testing;

class Versions : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.file("trash"); }
  // An empty rel is returned without joining, because appending an empty path would add a trailing
  // separator.
  fs::path folder(const std::string& rel = "") const {
    fs::path f = root() / kVersionsFolderName / kPairId;
    return rel.empty() ? f : f / rel;
  }
  fs::path local(const std::string& rel) const { return dir_.file("pair") / rel; }

  test::TempDir dir_{"qv-safety-versions"};
  TrashEnv env_ = test_env();
};

TEST_F(Versions, NewVersionGoesUnderThePairAndFolderWithAUtcStamp) {
  write_file(local("docs/a.txt"), "old");
  auto v = save_version(root(), local("docs/a.txt"), kPairId, "docs/a.txt", 5, env_);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v, folder("docs") / "a.txt.20260315143009");
  EXPECT_EQ(read_file(*v), "old");
  // The version replaces the local file, so a test that saves twice has to write the source again.
  EXPECT_FALSE(exists_no_follow(local("docs/a.txt")));
}

// With 3 to keep, four old versions plus the new one make five, so the stamps ending in 01 and 02
// go. The a.txt.bak versions also start with "a.txt.", and a.txt.notes has no stamp, so matching
// by prefix alone would count or delete them.
TEST_F(Versions, RetentionCountsOnlyTheFilesOwnVersions) {
  // Four older versions of a.txt beside four of a.txt.bak; a.txt's sort
  // before a.txt.bak's by name.
  for (int i = 1; i <= 4; ++i) {
    write_file(folder() / ("a.txt.2026010100000" + std::to_string(i)), "a" + std::to_string(i));
    write_file(folder() / ("a.txt.bak.2026010100000" + std::to_string(i)), "b");
  }
  write_file(folder() / "a.txt.notes", "unrelated");
  write_file(local("a.txt"), "current");

  auto v = save_version(root(), local("a.txt"), kPairId, "a.txt", 3, env_);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(names_in(folder()),
            (std::vector<std::string>{"a.txt.20260101000003", "a.txt.20260101000004",
                                      "a.txt.20260315143009", "a.txt.bak.20260101000001",
                                      "a.txt.bak.20260101000002", "a.txt.bak.20260101000003",
                                      "a.txt.bak.20260101000004", "a.txt.notes"}));
  EXPECT_EQ(read_file(*v), "current");
}

TEST_F(Versions, KeepZeroKeepsEveryVersion) {
  for (int i = 1; i <= 4; ++i) {
    write_file(folder() / ("a.txt.2026010100000" + std::to_string(i)), "a");
  }
  write_file(local("a.txt"), "current");
  ASSERT_TRUE(save_version(root(), local("a.txt"), kPairId, "a.txt", 0, env_));
  // Four seeded versions and the new one: zero means no limit, not "keep none".
  EXPECT_EQ(names_in(folder()).size(), 5u);
}

TEST_F(Versions, TheVersionJustSavedIsNeverPruned) {
  // A clock that went back: the new version sorts oldest but stays.
  for (int i = 1; i <= 3; ++i) {
    write_file(folder() / ("a.txt.2027010100000" + std::to_string(i)), "future");
  }
  write_file(local("a.txt"), "current");
  auto v = save_version(root(), local("a.txt"), kPairId, "a.txt", 2, env_);
  ASSERT_TRUE(v);
  // Two of four may stay. The new version takes one place although its stamp is the lowest, and
  // the newest of the 2027 files takes the other.
  EXPECT_EQ(names_in(folder()),
            (std::vector<std::string>{"a.txt.20260315143009", "a.txt.20270101000003"}));
  EXPECT_EQ(read_file(*v), "current");
}

TEST_F(Versions, VersionsWithinOneSecondAreAllKept) {
  for (int i = 0; i < 3; ++i) {
    // A taken name gets a counter, -1 and then -2, so an earlier save in the same second is not
    // overwritten.
    write_file(local("a.txt"), "content " + std::to_string(i));
    auto v = save_version(root(), local("a.txt"), kPairId, "a.txt", 0, env_);
    ASSERT_TRUE(v) << v.error().to_string();
  }
  EXPECT_EQ(names_in(folder()),
            (std::vector<std::string>{"a.txt.20260315143009", "a.txt.20260315143009-1",
                                      "a.txt.20260315143009-2"}));
  EXPECT_EQ(read_file(folder() / "a.txt.20260315143009"), "content 0");
  EXPECT_EQ(read_file(folder() / "a.txt.20260315143009-2"), "content 2");
}

// As text "-10" sorts before "-2", so pruning by name would drop the newest version. Compared as
// numbers, 10 and 9 are the two newest of eleven. The expected list itself is in text order, which
// puts -10 first.
TEST_F(Versions, SameSecondCountersPruneInNumericOrder) {
  write_file(folder() / "a.txt.20260315143009", "0");
  for (int i = 1; i <= 9; ++i) {
    write_file(folder() / ("a.txt.20260315143009-" + std::to_string(i)), std::to_string(i));
  }
  write_file(local("a.txt"), "10");
  auto v = save_version(root(), local("a.txt"), kPairId, "a.txt", 2, env_);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->filename(), "a.txt.20260315143009-10");
  EXPECT_EQ(names_in(folder()),
            (std::vector<std::string>{"a.txt.20260315143009-10", "a.txt.20260315143009-9"}));
}

TEST_F(Versions, FilesOfDifferentFoldersArePrunedSeparately) {
  write_file(folder() / "a.txt.20260101000001", "top");
  write_file(folder("docs") / "a.txt.20260101000001", "docs");
  write_file(local("docs/a.txt"), "docs new");
  ASSERT_TRUE(save_version(root(), local("docs/a.txt"), kPairId, "docs/a.txt", 1, env_));
  // Keeping one version in docs removes the older docs version, while the equally named file in
  // the pair's top folder is outside that count.
  EXPECT_EQ(names_in(folder("docs")), std::vector<std::string>{"a.txt.20260315143009"});
  EXPECT_TRUE(exists_no_follow(folder() / "a.txt.20260101000001"));
}

TEST_F(Versions, PairIdsAndFoldersMustNotLeadOutOfTheHistory) {
  struct Case {
    std::string pair_id;
    std::string relative;
    TrashErrorKind kind;
  } cases[] = {
      {"../../outside", "a.txt", TrashErrorKind::InvalidPath},
      {"not-a-uuid", "a.txt", TrashErrorKind::InvalidPath},
      {"", "a.txt", TrashErrorKind::InvalidPath},
      {kPairId, "../a.txt", TrashErrorKind::InvalidPath},
      {kPairId, "docs/../../../a.txt", TrashErrorKind::InvalidPath},
      {kPairId, "/tmp/a.txt", TrashErrorKind::InvalidPath},
      {kPairId, "docs/", TrashErrorKind::NotFound},
  };
  write_file(local("a.txt"), "keep me");
  for (const auto& c : cases) {
    // The source exists in each case, so a refusal comes from the pair id or the relative path.
    // "docs/" stays inside the history but has no file name, hence NotFound and not InvalidPath.
    auto r = save_version(root(), local("a.txt"), c.pair_id, c.relative, 0, env_);
    ASSERT_FALSE(r) << c.pair_id << " " << c.relative;
    EXPECT_EQ(r.error().kind(), c.kind) << c.pair_id << " " << c.relative;
    EXPECT_EQ(read_file(local("a.txt")), "keep me");
  }
  EXPECT_FALSE(exists_no_follow(dir_.file("outside")));
  // "../a.txt" under the pair's folder, or an empty pair id, would land here, one level above the
  // pair. "../../outside" would leave the trash root and land beside it, which the check before
  // this one covers.
  EXPECT_FALSE(exists_no_follow(root() / kVersionsFolderName / "a.txt.20260315143009"));
}

}  // namespace
}  // namespace quorvane::safety
