/*
 * Moves real files through the dated archive and checks what is on disk afterwards: day folders,
 * name collisions, the free-space reserve, copies between file systems, listing and restoring. A
 * test writes a file under the pair folder, archives it and follows the returned path. The
 * fixture's environment has a fixed clock, so the day folder can be computed, and tests swap its
 * clock, rename or free-space function to reach cases that a plain temporary folder would not
 * produce.
 */
#include "safety/trash.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "safety/trash_root.h"
#include "safety/versions.h"
#include "safety_test_util.h"

namespace quorvane::safety {
namespace {

using namespace testing;

// The archive root and the pair folder sit side by side in one temporary folder. The fixture
// creates neither: write_file makes the pair folder, and the archive calls have to cope with a
// root that does not exist yet.
class Archive : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.file("trash"); }
  // Built from the same instant that test_env() uses by default, so the two must change together.
  // The name follows the local zone: 14:30:09 UTC on 15 March already belongs to 2026-03-16 in a
  // zone ten hours ahead.
  fs::path day() const { return root() / local_day_name(fixed_time()); }
  fs::path local(const std::string& name) const { return dir_.file("pair") / name; }

  test::TempDir dir_{"qv-safety"};
  TrashEnv env_ = test_env();
};

TEST_F(Archive, SameDayCollisionsKeepEveryFile) {
  struct Case {
    const char* name;
    // The hex digits go before the last extension only, so report.tar.gz becomes
    // report.tar-xxxxxxxx.gz. A leading dot does not start an extension, which is why .bashrc
    // takes the digits at its end, as README does.
    const char* renamed_pattern;
  } cases[] = {
      {"a.txt", "a-[0-9a-f]{8}\\.txt"},
      {"report.tar.gz", "report\\.tar-[0-9a-f]{8}\\.gz"},
      {".bashrc", "\\.bashrc-[0-9a-f]{8}"},
      {"README", "README-[0-9a-f]{8}"},
  };
  for (const auto& c : cases) {
    write_file(local(c.name), "first");
    auto first = move_to_trash(root(), local(c.name), env_);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(*first, day() / c.name);

    // Same file name from another folder: the archive drops the source's folder, so both files
    // compete for one name in the day folder.
    write_file(local(std::string("sub/") + c.name), "second");
    auto second = move_to_trash(root(), local(std::string("sub/") + c.name), env_);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->parent_path(), day());
    // The digits are not predicted here; regex_match needs the whole name to fit, so a longer or
    // doubled suffix fails.
    EXPECT_TRUE(std::regex_match(second->filename().string(), std::regex(c.renamed_pattern)))
        << *second;

    EXPECT_EQ(read_file(*first), "first");
    EXPECT_EQ(read_file(*second), "second");
    EXPECT_FALSE(exists_no_follow(local(c.name)));
  }
}

// The two instants are two seconds apart and are built in the machine's own zone, so the expected
// folder names hold wherever the test runs.
TEST_F(Archive, ADayAfterLocalMidnightGetsANewFolder) {
  write_file(local("a.txt"), "evening");
  write_file(local("b.txt"), "morning");
  auto evening =
      move_to_trash(root(), local("a.txt"), test_env(local_time(2026, 3, 15, 23, 59, 59)));
  auto morning = move_to_trash(root(), local("b.txt"), test_env(local_time(2026, 3, 16, 0, 0, 1)));
  ASSERT_TRUE(evening && morning);
  EXPECT_EQ(*evening, root() / "2026-03-15" / "a.txt");
  EXPECT_EQ(*morning, root() / "2026-03-16" / "b.txt");
}

TEST_F(Archive, ReserveIsCheckedAtTheBoundary) {
  const std::string content(1000, 'x');
  // The reserve comes on top of the file's own size. With a reserve of 524288000 bytes the
  // 1000-byte file needs 524289000: one byte less is refused, exactly that much is enough.
  const std::uint64_t needed = content.size() + kTrashReserveBytes;
  struct Case {
    // No value means the free space could not be told. That lets the move go ahead, whereas a
    // known 0 stops it.
    std::optional<std::uint64_t> available;
    bool proceeds;
  } cases[] = {{needed - 1, false}, {needed, true}, {0, false}, {std::nullopt, true}};
  for (const auto& c : cases) {
    write_file(local("big.bin"), content);
    std::vector<fs::path> probed;
    TrashEnv env = env_;
    env.available_space = [&](const fs::path& p) {
      probed.push_back(p);
      return c.available;
    };
    // Archiving and saving a version must apply the same check, so each figure is tried on both.
    for (int op = 0; op < 2; ++op) {
      auto r = op == 0 ? move_to_trash(root(), local("big.bin"), env)
                       : save_version(root(), local("big.bin"), kPairId, "big.bin", 0, env);
      ASSERT_EQ(r.is_ok(), c.proceeds) << (r ? "" : r.error().to_string());
      if (!c.proceeds) {
        // Reading the figure is valid here because the case without one proceeds and does not
        // reach this branch.
        EXPECT_EQ(r.error(), TrashError::insufficient_space(needed, *c.available));
        EXPECT_EQ(read_file(local("big.bin")), content);  // left in place
      } else {
        // A successful call took the source away; the second operation needs it back.
        write_file(local("big.bin"), content);
      }
    }
    // One probe for each of the two operations, and the first asks about the archive root, not the
    // source's folder.
    ASSERT_EQ(probed.size(), 2u);
    EXPECT_EQ(probed[0], root());
  }
}

TEST_F(Archive, CrossDeviceMovesCopyKeepingModeAndTime) {
  env_.rename = cross_device_rename();
  const fs::path file = local("notes.md");
  // 3 MiB plus three bytes, 3145731 in all, so a copy that loses its last short block fails the
  // content check.
  write_file(file, std::string(3 << 20, 'n') + "end");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // Set after the write, which would stamp the file with the current time. The odd nanoseconds
  // expose a copy that keeps whole seconds only.
  set_mtime(file, 1700000000, 123456789);

  auto archived = move_to_trash(root(), file, env_);
  ASSERT_TRUE(archived) << archived.error().to_string();
  EXPECT_FALSE(exists_no_follow(file));
  auto check = [&](const fs::path& p) {
    EXPECT_EQ(read_file(p), std::string(3 << 20, 'n') + "end");
    const struct stat st = stat_of(p);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << p;
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000) << p;
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << p;
  };
  check(*archived);

  // Restoring across file systems gives the file back as it was, so the
  // next sync does not take it for a change.
  ASSERT_TRUE(restore_from_trash(root(), *archived, file, env_));
  EXPECT_FALSE(exists_no_follow(*archived));
  check(file);

  // The restored file is the source of this third copy, so mode and time have to survive the whole
  // chain.
  auto version = save_version(root(), file, kPairId, "notes.md", 3, env_);
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_FALSE(exists_no_follow(file));
  check(*version);
}

TEST_F(Archive, CrossDeviceMoveOfALinkMovesTheLink) {
  env_.rename = cross_device_rename();
  write_file(local("target.txt"), "t");
  fs::create_symlink("target.txt", local("link.txt"));
  auto archived = move_to_trash(root(), local("link.txt"), env_);
  ASSERT_TRUE(archived) << archived.error().to_string();
  // The relative target does not exist beside the archived link, so the checks must look at the
  // link itself and not through it.
  EXPECT_TRUE(fs::is_symlink(*archived));
  EXPECT_EQ(fs::read_symlink(*archived), "target.txt");
  EXPECT_FALSE(exists_no_follow(local("link.txt")));
  EXPECT_EQ(read_file(local("target.txt")), "t");
}

TEST_F(Archive, CrossDeviceMoveOfAFolderLeavesItInPlace) {
  env_.rename = cross_device_rename();
  write_file(local("folder/inner.txt"), "i");
  auto r = move_to_trash(root(), local("folder"), env_);
  ASSERT_FALSE(r);
  // The copy handles no folders, so the rename's own error comes back and the folder stays whole.
  EXPECT_EQ(r.error(), TrashError::io(EXDEV));
  EXPECT_EQ(read_file(local("folder/inner.txt")), "i");
}

TEST_F(Archive, MissingSourcesAndNamelessPathsFail) {
  auto missing = move_to_trash(root(), local("nothing.txt"), env_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "IO error: No such file or directory (os error 2)");

  write_file(local("dir/x"), "x");
  // The folder exists, so the path does resolve; it fails because its last part is no usable file
  // name.
  auto nameless = move_to_trash(root(), local("dir/.."), env_);
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().kind(), TrashErrorKind::NotFound);
}

TEST_F(Archive, ListingShowsFilesOfFirstLevelFoldersOnly) {
  auto empty = list_trash(root());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  write_file(root() / "loose.txt", "not listed");
  write_file(root() / "2026-03-14" / "a.txt", "12345");
  write_file(root() / "2026-03-14" / "deeper" / "b.txt", "not listed");
  write_file(root() / "2026-03-15" / "c.txt", "123");
  fs::create_symlink(root() / "2026-03-15" / "c.txt", root() / "2026-03-15" / "link.txt");
  fs::create_symlink(root() / "2026-03-14", root() / "linked-day");
  // The versions folder is listed like any first-level folder: a file directly in it shows up,
  // while saved versions lie deeper, under their pair, and do not.
  write_file(root() / kVersionsFolderName / "stray.txt", "1");
  write_file(root() / kVersionsFolderName / kPairId / "a.txt.20260315143009", "not listed");

  auto listed = list_trash(root());
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<TrashEntry> entries = *listed;
  // Sorting makes the comparison independent of the order in which folders are read. A dot sorts
  // before a digit, so the versions folder comes first.
  std::sort(entries.begin(), entries.end(),
            [](const TrashEntry& a, const TrashEntry& b) { return a.trash_path < b.trash_path; });
  const std::vector<TrashEntry> expected = {
      {"", (root() / ".quorvane-versions" / "stray.txt").string(), ".quorvane-versions", 1},
      {"", (root() / "2026-03-14" / "a.txt").string(), "2026-03-14", 5},
      {"", (root() / "2026-03-15" / "c.txt").string(), "2026-03-15", 3},
  };
  EXPECT_EQ(entries, expected);
  // Key order is part of the expectation: alphabetical keys would put size before trash_path. The
  // path is pasted in unescaped, so it must hold nothing that JSON escapes.
  EXPECT_EQ(to_json(entries[1]).dump(), R"({"original_path":"","trash_path":")" +
                                            entries[1].trash_path +
                                            R"(","trashed_at":"2026-03-14","size":5})");
}

TEST_F(Archive, RestoreCreatesMissingFoldersAndWorksOnce) {
  write_file(local("deep/er/a.txt"), "a");
  auto archived = move_to_trash(root(), local("deep/er/a.txt"), env_);
  ASSERT_TRUE(archived);
  fs::remove_all(local("deep"));

  ASSERT_TRUE(restore_from_trash(root(), *archived, local("deep/er/a.txt"), env_));
  EXPECT_EQ(read_file(local("deep/er/a.txt")), "a");

  // The first restore moved the file out, so the same archive path now leads nowhere and the error
  // names it.
  auto again = restore_from_trash(root(), *archived, local("deep/er/a.txt"), env_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Trash path not found: " + archived->string());
}

// Calls the real probe directly, since the fixture's environment replaces it with a constant.
TEST(AvailableSpace, MeasuresTheNearestExistingFolder) {
  test::TempDir dir("qv-safety-space");
  const auto here = available_space(dir.path());
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0u);
  // A folder yet to be created is measured where it will be created.
  EXPECT_TRUE(available_space(dir.file("not/yet/there")).has_value());
}

}  // namespace
}  // namespace quorvane::safety
