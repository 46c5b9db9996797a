// The comparison rules of the diff: time tolerance, hash texts, remote change
// detection, scope membership, path rebasing and the listing-error phrases.

#include <gtest/gtest.h>

#include "db/records.h"
#include "sync_engine/remote_listing.h"
#include "sync_engine/renames.h"

namespace quorvane::sync_engine::differ {
namespace {

// The two-second tolerance applies to whole seconds, with fractions dropped from each time before
// subtracting: 00.000 and 02.999 are 2 apart and equal, while 00.999 and 03.000 are 3 apart and
// differ, though the real gap is only 2.001 seconds. Offsets are resolved first, so 10:00:00+02:00
// is 08:00:00Z. Texts that are not dates are equal only when identical.
TEST(ModTimes, EqualWithinTwoWholeSeconds) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"not a date", "not a date", true},
      {"not a date", "not a date either", false},
      {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:02Z", true},
      {"2024-05-01T08:00:00Z", "2024-05-01T08:00:03Z", false},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:02.999Z", true},
      {"2024-05-01T10:00:00.999Z", "2024-05-01T10:00:03.000Z", false},
      {"2024-05-01t08:00:00z", "2024-05-01 08:00:01+00:00", true},
      {"2024-05-01T08:00:00Z", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mod_times_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // The swapped call pins symmetry: a tolerance checked in one direction only would pass the
    // line above and fail here.
    EXPECT_EQ(mod_times_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

// Size and time match the entry built in the RemoteChange test to within the tolerance, so there
// the hash alone can tip the result unless a case alters another field.
db::FileMetadata row_with_remote_hash(std::optional<std::string> hash) {
  db::FileMetadata row;
  row.relative_path = "f";
  row.remote_size = 10;
  row.remote_mod_time = "2024-05-01T08:00:00Z";
  row.remote_hash = std::move(hash);
  return row;
}

// Type and value are compared in lower case. Another type, a blank value or a text without the
// colon all give nullopt, so a damaged baseline counts as having no hash instead of as a mismatch.
TEST(HashTexts, BaselineHashOfTheAskedType) {
  EXPECT_EQ(normalize_hash("MD5", "ABC"), "md5:abc");
  EXPECT_EQ(baseline_hash_value(row_with_remote_hash("MD5:ABC"), "md5"), "md5:abc");
  EXPECT_EQ(baseline_hash_value(row_with_remote_hash("sha1:abc"), "md5"), std::nullopt);
  EXPECT_EQ(baseline_hash_value(row_with_remote_hash("md5:"), "md5"), std::nullopt);
  EXPECT_EQ(baseline_hash_value(row_with_remote_hash("md5:   "), "md5"), std::nullopt);
  EXPECT_EQ(baseline_hash_value(row_with_remote_hash("md5abc"), "md5"), std::nullopt);
  EXPECT_EQ(baseline_hash_value(row_with_remote_hash(std::nullopt), "md5"), std::nullopt);
}

// The entry is one second later than the row, inside the tolerance, so the unmodified pair counts
// as unchanged until a hash says otherwise.
TEST(RemoteChange, SizeTimeThenHash) {
  sidecar::ListItem entry;
  entry.size = 10;
  entry.mod_time = "2024-05-01T08:00:01Z";
  const std::optional<std::string> md5 = "md5";
  const HashMap none;
  // The last two arguments are the hashes fetched from the remote and then those of the local
  // files, both keyed by relative path.
  const HashMap fetched{{"f", "md5:aaa"}};
  const HashMap local_same{{"f", "md5:aaa"}};
  const HashMap local_other{{"f", "md5:bbb"}};

  auto row = row_with_remote_hash(std::nullopt);
  EXPECT_FALSE(remote_changed_since_baseline(row, entry, "f", std::nullopt, none, none));
  // Sizes are compared as numbers, unknown sizes included.
  auto unknown = row;
  unknown.remote_size = -1;
  auto unknown_entry = entry;
  unknown_entry.size = -1;
  EXPECT_FALSE(
      remote_changed_since_baseline(unknown, unknown_entry, "f", std::nullopt, none, none));
  auto bigger = entry;
  bigger.size = 11;
  EXPECT_TRUE(remote_changed_since_baseline(row, bigger, "f", std::nullopt, none, none));
  // Without a baseline time nothing shows the file is unchanged, so equal sizes are not enough.
  auto no_time = row;
  no_time.remote_mod_time.reset();
  EXPECT_TRUE(remote_changed_since_baseline(no_time, entry, "f", std::nullopt, none, none));
  auto later = entry;
  later.mod_time = "2024-05-01T08:00:03Z";
  EXPECT_TRUE(remote_changed_since_baseline(row, later, "f", std::nullopt, none, none));

  // The stored remote hash decides when it is of the negotiated type...
  EXPECT_FALSE(remote_changed_since_baseline(row_with_remote_hash("MD5:AAA"), entry, "f", md5,
                                             fetched, local_other));
  // The local hash equals the fetched one here, yet the answer is changed: a usable stored hash
  // takes precedence over the local file's.
  EXPECT_TRUE(remote_changed_since_baseline(row_with_remote_hash("md5:ccc"), entry, "f", md5,
                                            fetched, local_same));
  // ...else the local file's hash of that type, else nothing.
  EXPECT_FALSE(remote_changed_since_baseline(row, entry, "f", md5, fetched, local_same));
  EXPECT_TRUE(remote_changed_since_baseline(row, entry, "f", md5, fetched, local_other));
  // With either the local or the fetched hash absent there is nothing to compare, so the matching
  // size and time stand.
  EXPECT_FALSE(remote_changed_since_baseline(row, entry, "f", md5, fetched, none));
  EXPECT_FALSE(remote_changed_since_baseline(row, entry, "f", md5, none, local_other));
}

// A missing hash type, or a path absent from either map, must stay distinct from Different, since
// no contents were compared.
TEST(HashMatchRule, UnknownUnlessBothSidesHaveOne) {
  const HashMap remote{{"f", "md5:a"}};
  const HashMap same{{"f", "md5:a"}};
  const HashMap other{{"f", "md5:b"}};
  EXPECT_EQ(hashes_match("f", std::nullopt, remote, same), HashMatch::Unknown);
  EXPECT_EQ(hashes_match("f", "md5", {}, same), HashMatch::Unknown);
  EXPECT_EQ(hashes_match("f", "md5", remote, {}), HashMatch::Unknown);
  EXPECT_EQ(hashes_match("f", "md5", remote, same), HashMatch::Equal);
  EXPECT_EQ(hashes_match("f", "md5", remote, other), HashMatch::Different);
}

// Outer slashes of the scope are ignored and the scope contains itself. A match must end at a
// segment boundary, which keeps docs2 out of docs.
TEST(Scope, PathIsWithin) {
  EXPECT_TRUE(path_is_within(std::string("/docs/"), "docs/a.txt"));
  EXPECT_TRUE(path_is_within(std::string("docs"), "docs"));
  EXPECT_FALSE(path_is_within(std::string("docs"), "docs2/a.txt"));
  // A scope that is empty once its slashes are trimmed contains nothing; it does not mean the
  // whole tree.
  EXPECT_FALSE(path_is_within(std::string("///"), "docs/a.txt"));
  EXPECT_FALSE(path_is_within(std::nullopt, "docs/a.txt"));
}

TEST(RemotePaths, JoinAndRebase) {
  EXPECT_EQ(join_remote_path("", "/x"), "x");
  EXPECT_EQ(join_remote_path("base//", ""), "base");
  // Slashes at the seam collapse into one, and an empty side adds none.
  EXPECT_EQ(join_remote_path("base/", "//x/y"), "base/x/y");

  EXPECT_EQ(relative_to_root("Backup/a/b.txt", "/Backup/", ""), "a/b.txt");
  EXPECT_EQ(relative_to_root("Backup", "Backup", ""), "");
  EXPECT_EQ(relative_to_root("/a.txt", "", ""), "a.txt");
  // The scope is already present after the root is stripped, so it is not added a second time.
  EXPECT_EQ(relative_to_root("Backup/docs/x", "Backup", "docs"), "docs/x");
  // An entry that comes relative to the scope gets the scope in front.
  EXPECT_EQ(relative_to_root("x", "Backup", "docs"), "docs/x");
  // The root is removed only as a whole segment; a plain prefix test would leave "x/y".
  EXPECT_EQ(relative_to_root("Backupx/y", "Backup", ""), "Backupx/y");
}

// Kept are the path itself and anything below it, in case the name is a folder on the remote.
// Returned paths are relative to the root, and notes.txt.bak fails because no slash follows the
// name.
TEST(RemotePaths, SingleFileFilter) {
  auto item = [](std::string path) {
    sidecar::ListItem i;
    i.path = std::move(path);
    return i;
  };
  auto kept = filter_single_file_items({item("Backup/notes.txt"), item("Backup/notes.txt.bak"),
                                        item("Backup/notes.txt/x"), item("Backup/other.txt")},
                                       "notes.txt", "Backup");
  // ASSERT stops the test before the indexing below could read past a shorter result.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path, "notes.txt");
  EXPECT_EQ(kept[1].path, "notes.txt/x");

  // The whole path must match, so a file of the same name in a subfolder is dropped.
  auto top = filter_single_file_items({item("notes.txt"), item("a/notes.txt")}, "notes.txt", "");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].path, "notes.txt");
}

// Phrases are found anywhere in the message, regardless of case.
TEST(ListingErrors, OnlyRclonesOwnPhrasesMeanMissingFolder) {
  EXPECT_TRUE(is_remote_folder_missing(
      "API error: listing job 3 failed: error in ListJSON: directory not found"));
  EXPECT_TRUE(is_remote_folder_missing("Directory Not Found"));
  // A file standing where the folder should be also counts as a missing folder.
  EXPECT_TRUE(is_remote_folder_missing("found file when looking for folder"));
  EXPECT_TRUE(is_remote_folder_missing(
      "failed to read directory entry: readdirent /x/f.txt: not a directory"));
  // A bare 404 can be any missing thing: an unknown endpoint, a missing object.
  EXPECT_FALSE(
      is_remote_folder_missing("API error: HTTP 404: {\"error\":\"couldn't find method\"}"));
  EXPECT_FALSE(is_remote_folder_missing("Connection error: 404"));
  EXPECT_FALSE(is_remote_folder_missing("API error: HTTP 500: permission denied"));
}

// Segments are judged whole: ".." is refused but "..foo" passes, and a doubled or trailing slash
// is refused for its empty segment. Only the presence of a reason is checked, not its wording.
TEST(PathBoundary, UnsafeRelativePaths) {
  struct Case {
    // A std::string built with an explicit length keeps the embedded NUL; as a C string that case
    // would shrink to "a", which is a safe path.
    std::string path;
    bool safe;
  } cases[] = {
      {"a/b.txt", true},      {"..foo/bar..", true},
      {".hidden", true},      {"", false},
      {"/etc/passwd", false}, {"..", false},
      {"a/../../etc", false}, {"a/./b", false},
      {".", false},           {"a//b", false},
      {"a/", false},          {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!unsafe_path_reason(c.path).has_value(), c.safe) << c.path;
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::differ
