// Two-way sync scenarios driven through the built program: changes on one
// side and on both, deletes, renames, awkward names, a large file and many
// small ones, folders turning into files. After each run both trees agree
// (apart from the conflicts the run must hold) and every local file a sync
// deleted or overwrote is still in the archive or the version history.

#include <gtest/gtest.h>

#include <random>

#include "e2e_support.h"

namespace quorvane::e2e {
namespace {

TEST_F(TwoWaySync, ChangesOnEitherSideReachTheOtherAndLocalLossesAreKept) {
  put(local_ / "a.txt", "alpha");
  put(local_ / "docs/b.txt", "beta");
  put(local_ / "docs/c.txt", "gamma");
  put(cloud_ / "remote/r.txt", "from the cloud");
  sync_ok();
  expect_converged();

  // Local side: an edit, a new file, a delete.
  put(local_ / "a.txt", "alpha v2", kT0 + 100);
  put(local_ / "docs/new.txt", "new locally");
  fs::remove(local_ / "docs/c.txt");
  sync_ok();
  EXPECT_FALSE(fs::exists(cloud_ / "docs/c.txt"));
  expect_converged();

  // Cloud side: an edit, a new file, a delete. The local file the cloud's
  // delete removes and the one its edit overwrites are both kept.
  enable_versioning();
  put(cloud_ / "docs/b.txt", "beta v2", kT0 + 200);
  put(cloud_ / "remote/more.txt", "more from the cloud");
  fs::remove(cloud_ / "a.txt");
  sync_ok();
  EXPECT_FALSE(fs::exists(local_ / "a.txt"));
  EXPECT_EQ(read_text(local_ / "docs/b.txt"), "beta v2");
  expect_converged();
  expect_kept("alpha v2");
  expect_kept("beta");
}

TEST_F(TwoWaySync, BothSidesChangedAreHeldAsConflictsOrTheOlderSideIsKept) {
  db::SyncPairUpdate ask;
  ask.conflict_resolution = "ask";
  ASSERT_TRUE(db_->update_sync_pair(pair_id_, ask));
  put(local_ / "shared.txt", "base");
  put(local_ / "other.txt", "other");
  sync_ok();
  expect_converged();

  put(local_ / "shared.txt", "local edit", kT0 + 100);
  put(cloud_ / "shared.txt", "cloud edit!", kT0 + 200);
  // Created on both sides with different content.
  put(local_ / "twice.txt", "local twin", kT0 + 100);
  put(cloud_ / "twice.txt", "cloud twin!", kT0 + 200);
  // A change on one side beside them still goes through.
  put(local_ / "other.txt", "other v2", kT0 + 100);
  for (int run = 0; run < 2; ++run) {
    auto r = sync();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(unresolved_conflicts(), (std::vector<std::string>{"shared.txt", "twice.txt"}));
    EXPECT_EQ(read_text(local_ / "shared.txt"), "local edit");
    EXPECT_EQ(read_text(cloud_ / "shared.txt"), "cloud edit!");
    EXPECT_EQ(read_text(local_ / "twice.txt"), "local twin");
    EXPECT_EQ(read_text(cloud_ / "twice.txt"), "cloud twin!");
    EXPECT_EQ(read_text(cloud_ / "other.txt"), "other v2");
  }

  // Newest wins once the pair says so; the older local side is in the
  // version history.
  enable_versioning();
  db::SyncPairUpdate newest;
  newest.conflict_resolution = "newest";
  ASSERT_TRUE(db_->update_sync_pair(pair_id_, newest));
  sync_ok();
  EXPECT_EQ(read_text(local_ / "shared.txt"), "cloud edit!");
  EXPECT_EQ(read_text(local_ / "twice.txt"), "cloud twin!");
  expect_converged();
  expect_kept("local edit");
  expect_kept("local twin");
}

TEST_F(TwoWaySync, RenamedFilesAndFoldersOnEitherSide) {
  for (int i = 0; i < 5; ++i) put(local_ / fmt::format("folder/f{}.txt", i), fmt::format("f{}", i));
  put(local_ / "file.txt", "a file to rename");
  put(local_ / "cloudside/g.txt", "renamed in the cloud");
  sync_ok();
  expect_converged();

  fs::rename(local_ / "folder", local_ / "renamed folder");
  fs::rename(local_ / "file.txt", local_ / "file renamed.txt");
  sync_ok();
  // Folders take no part: the old one stays behind empty.
  EXPECT_TRUE(files_of(cloud_ / "folder").empty());
  EXPECT_EQ(read_text(cloud_ / "renamed folder/f3.txt"), "f3");
  expect_converged();

  fs::create_directories(cloud_ / "moved");
  fs::rename(cloud_ / "cloudside/g.txt", cloud_ / "moved/g.txt");
  sync_ok();
  EXPECT_FALSE(fs::exists(local_ / "cloudside/g.txt"));
  expect_converged();
  // Nothing of the moved content is gone from either side.
  EXPECT_EQ(read_text(local_ / "moved/g.txt"), "renamed in the cloud");
}

TEST_F(TwoWaySync, EmptyFoldersAreLeftAloneOnBothSides) {
  fs::create_directories(local_ / "empty local/inner");
  fs::create_directories(cloud_ / "empty cloud");
  put(local_ / "full/x.txt", "x");
  sync_ok();
  expect_converged();
  // No change is planned for a folder: each empty folder stays where it was made.
  EXPECT_TRUE(fs::is_directory(local_ / "empty local/inner"));
  EXPECT_TRUE(fs::is_directory(cloud_ / "empty cloud"));

  // A folder emptied by a delete on one side is not removed on the other.
  fs::remove(local_ / "full/x.txt");
  sync_ok();
  EXPECT_FALSE(fs::exists(cloud_ / "full/x.txt"));
  EXPECT_TRUE(fs::is_directory(local_ / "full"));
  expect_converged();
}

TEST_F(TwoWaySync, NamesWithSpacesUnicodeAndBothNormalFormsKeepTheirBytes) {
  const std::vector<std::string> names = {
      "with space.txt",
      "  leading and trailing  .txt",
      "folder with space/inner file.txt",
      "caf\xC3\xA9-nfc.txt",   // é as one code point
      "cafe\xCC\x81-nfd.txt",  // e + combining acute
      "same/caf\xC3\xA9.txt",  // both forms of one name, side by side
      "same/cafe\xCC\x81.txt",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xF0\x9F\x93\x84 emoji.txt",
      "percent %20 and #hash.txt",
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    put(local_ / names[i], fmt::format("content {}", i));
  }
  put(cloud_ / "cloud \xC3\xA9t\xC3\xA9/na\xC3\xAFve.txt", "from the cloud");
  sync_ok();
  expect_converged();
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(read_text(cloud_ / names[i]), fmt::format("content {}", i)) << names[i];
  }

  // Edits reach the other side under the same bytes, not a normalized twin.
  put(local_ / "same/cafe\xCC\x81.txt", "nfd edited", kT0 + 100);
  sync_ok();
  EXPECT_EQ(read_text(cloud_ / "same/cafe\xCC\x81.txt"), "nfd edited");
  EXPECT_EQ(read_text(cloud_ / "same/caf\xC3\xA9.txt"), "content 5");
  expect_converged();
}

TEST_F(TwoWaySync, ALargeFileAndManySmallFilesBothWays) {
  std::mt19937 gen(16);
  std::string large(4 * 1024 * 1024 + 123, '\0');
  for (auto& c : large) c = static_cast<char>(gen());
  put(local_ / "big/large.bin", large);
  for (int i = 0; i < 300; ++i) {
    put(local_ / fmt::format("small/{:02}/s{:03}.txt", i % 10, i), fmt::format("small {}", i));
  }
  for (int i = 0; i < 60; ++i) {
    put(cloud_ / fmt::format("from cloud/c{:02}.txt", i), fmt::format("cloud {}", i));
  }
  sync_ok();
  EXPECT_EQ(read_text(cloud_ / "big/large.bin"), large);
  expect_converged();

  // A change in the middle of the large file, and a few hundred edits and deletes.
  large[large.size() / 2] ^= 0x5a;
  put(cloud_ / "big/large.bin", large, kT0 + 100);
  for (int i = 0; i < 300; i += 3) {
    put(local_ / fmt::format("small/{:02}/s{:03}.txt", i % 10, i), fmt::format("edit {}", i),
        kT0 + 100);
  }
  for (int i = 1; i < 300; i += 7)
    fs::remove(local_ / fmt::format("small/{:02}/s{:03}.txt", i % 10, i));
  sync_ok();
  EXPECT_EQ(read_text(local_ / "big/large.bin"), large);
  expect_converged();
}

TEST_F(TwoWaySync, AFolderReplacedByAFileInTheCloudKeepsTheLocalFiles) {
  put(local_ / "cfolder/three.txt", "three");
  put(local_ / "cfolder/four.txt", "four");
  sync_ok();
  expect_converged();

  fs::remove_all(cloud_ / "cfolder");
  put(cloud_ / "cfolder", "a cloud file now");
  sync_ok();
  EXPECT_EQ(read_text(local_ / "cfolder"), "a cloud file now");
  expect_converged();
  expect_kept("three");
  expect_kept("four");
}

// The upload meets the remote folder this batch's deletes emptied.
TEST_F(TwoWaySync, AFolderReplacedByAFileLocally) {
  put(local_ / "lfolder/one.txt", "one");
  put(local_ / "lfolder/two.txt", "two");
  sync_ok();
  expect_converged();

  fs::remove_all(local_ / "lfolder");
  put(local_ / "lfolder", "now a file");
  sync_ok();
  ASSERT_TRUE(fs::is_regular_file(cloud_ / "lfolder"));
  EXPECT_EQ(read_text(cloud_ / "lfolder"), "now a file");
  expect_converged();
}

TEST_F(TwoWaySync, AMissingLocalFolderDeletesNothingInTheCloud) {
  put(local_ / "a.txt", "alpha");
  put(local_ / "sub/b.txt", "beta");
  sync_ok();
  expect_converged();

  // The drive is unmounted: the pair's folder is simply not there.
  const fs::path away = home_.path() / "Unmounted";
  fs::rename(local_, away);
  auto r = sync();
  EXPECT_EQ(read_text(cloud_ / "a.txt"), "alpha") << r.out << r.err;
  EXPECT_EQ(read_text(cloud_ / "sub/b.txt"), "beta");
  EXPECT_EQ(r.out.find("to delete"), std::string::npos) << r.out;

  // Mounted again, everything is where it was.
  if (fs::exists(local_)) fs::remove_all(local_);
  fs::rename(away, local_);
  sync_ok();
  expect_converged();
  EXPECT_EQ(read_text(local_ / "sub/b.txt"), "beta");
}

}  // namespace
}  // namespace quorvane::e2e
