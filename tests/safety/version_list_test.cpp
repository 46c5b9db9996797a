// The version history as the page lists it, and putting a version back.

#include "safety/version_list.h"

#include <gtest/gtest.h>

#include "safety/trash_root.h"
#include "safety/versions.h"
#include "safety_test_util.h"

namespace quorvane::safety {
namespace {

using namespace testing;

// Tests write straight into the history folder to control names and stamps, or go through
// save_version where the move itself matters.
class VersionList : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.file("trash"); }
  fs::path history() const { return root() / kVersionsFolderName; }
  fs::path local(const std::string& rel) const { return dir_.file("pair") / rel; }

  test::TempDir dir_{"qv-safety-version-list"};
};

TEST_F(VersionList, ListsVersionsNewestFirstAndNothingElse) {
  // The file name has dots of its own, so the stamp has to be split off from the end. The second
  // file carries the counter that a name gets when its second is already taken.
  write_file(history() / kPairId / "docs/a.b.txt.20260315143009", "a1");
  write_file(history() / kPairId / "docs/a.b.txt.20260315143009-1", "a2");
  write_file(history() / kOtherPairId / "top.txt.20260101000000", "top");
  // Not versions: a download under way, a name without a stamp, a folder
  // that is no pair.
  write_file(history() / kPairId / ".quorvane-part-0f8fad5b", "partial");
  write_file(history() / kPairId / "notes.txt", "stray");
  write_file(history() / "not-a-pair" / "x.txt.20260315143009", "stray");

  auto listed = list_versions(root());
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<std::tuple<std::string, std::string, std::string, std::uint64_t>> got;
  for (const auto& v : *listed) {
    got.emplace_back(v.pair_id, v.relative_path, v.saved_at, v.size);
    // Reads through the returned path, which proves that it leads to the listed file: 2 bytes for
    // a1, 3 for top.
    EXPECT_EQ(read_file(v.version_path).size(), v.size);
  }
  EXPECT_EQ(got, (decltype(got){{kPairId, "docs/a.b.txt", "2026-03-15T14:30:09Z", 2},
                                {kPairId, "docs/a.b.txt", "2026-03-15T14:30:09Z", 2},
                                {kOtherPairId, "top.txt", "2026-01-01T00:00:00Z", 3}}));
  // Both versions have the same saved_at, so the counter decides, and the higher one counts as
  // newer.
  EXPECT_TRUE((*listed)[0].version_path.ends_with("-1"));

  // A root that does not exist is an empty history, not an error.
  auto none = list_versions(dir_.file("no-such-root"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(VersionList, RestoreTakesOnlyVersionsOfTheHistory) {
  const std::string pair = kPairId;
  // Well formed but never written, so it passes the path checks and fails later as not found,
  // unlike the refused paths below.
  const std::string in_history = (history() / pair / "a.txt.20260315143009").string();
  struct Case {
    const char* name;
    std::string path;
  };
  const Case refused[] = {
      {"outside the history", (root() / "2026-03-15" / "a.txt.20260315143009").string()},
      {"climbing out of it", (history() / pair / ".." / ".." / "a.txt.20260315143009").string()},
      {"a folder that is no pair", (history() / "x" / "a.txt.20260315143009").string()},
      {"a name without a stamp", (history() / pair / "a.txt").string()},
      {"a relative path", "a.txt.20260315143009"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Each refused file is really created, so the refusal comes from the path and not from a
    // missing file. The relative one goes into the temporary folder, as it would otherwise land in
    // the working directory.
    write_file(c.path.starts_with("/") ? fs::path(c.path) : dir_.file(c.path), "x");
    auto r = restore_version(root(), c.path, dir_.file("pair"), 5, test_env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TrashErrorKind::InvalidPath);
  }
  auto missing = restore_version(root(), in_history, dir_.file("pair"), 5, test_env());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TrashErrorKind::NotFound);
}

TEST_F(VersionList, RestoreKeepsTheFileItReplaces) {
  const TrashEnv env = test_env();
  write_file(local("docs/a.txt"), "lost edit");
  auto saved = save_version(root(), local("docs/a.txt"), kPairId, "docs/a.txt", 5, env);
  ASSERT_TRUE(saved) << saved.error().to_string();

  // Restoring into a folder that is gone makes the folder again.
  fs::remove_all(local("docs"));
  // The destination is worked out from the version's own path: the part between the pair id and
  // the stamp, docs/a.txt, is placed under the given pair folder.
  auto back = restore_version(root(), *saved, dir_.file("pair"), 5, env);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, local("docs/a.txt"));
  EXPECT_EQ(read_file(local("docs/a.txt")), "lost edit");

  // Over a file: that file becomes a version (the same second gets a
  // counter) before the restored one takes its place.
  auto again = save_version(root(), local("docs/a.txt"), kPairId, "docs/a.txt", 5, env);
  ASSERT_TRUE(again);
  write_file(local("docs/a.txt"), "winner");
  // The clock is fixed and the version being restored still holds the plain stamp, so the replaced
  // file needs the counter to avoid overwriting it.
  ASSERT_TRUE(restore_version(root(), *again, dir_.file("pair"), 5, env));
  EXPECT_EQ(read_file(local("docs/a.txt")), "lost edit");
  auto listed = list_versions(root());
  ASSERT_TRUE(listed);
  // Restoring takes a version out of the history. Both saves of the old text were restored, so
  // only the replaced file is left.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(read_file((*listed)[0].version_path), "winner");
}

// A sub-folder of the pair that became a link to another folder: the
// version is not restored through it, and nothing outside changes.
TEST_F(VersionList, RestoreNeverFollowsALinkedFolderOfThePair) {
  const TrashEnv env = test_env();
  write_file(local("docs/a.txt"), "lost edit");
  auto saved = save_version(root(), local("docs/a.txt"), kPairId, "docs/a.txt", 5, env);
  ASSERT_TRUE(saved) << saved.error().to_string();
  const fs::path outside = dir_.file("outside");
  fs::create_directories(outside);
  write_file(outside / "a.txt", "not the pair's");
  // The version is saved while docs is still a real folder. The folder then has to go before a
  // link can take its name.
  fs::remove_all(local("docs"));
  fs::create_directory_symlink(outside, local("docs"));

  EXPECT_FALSE(restore_version(root(), *saved, dir_.file("pair"), 5, env));
  EXPECT_EQ(read_file(outside / "a.txt"), "not the pair's");
  // Still one entry: no restored file and no leftover partial copy appeared behind the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(*saved)) << "the version stays in the history";
}

}  // namespace
}  // namespace quorvane::safety
