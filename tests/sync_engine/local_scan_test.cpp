// The local walk: what it lists, what it leaves out and how, the scan roots
// it accepts, the pair-folder check, and hashing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/blake3_hash.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "sync_engine/local_scan.h"

namespace quorvane::sync_engine::differ {
namespace {

namespace fs = std::filesystem;

// The tests compare whole lists against sorted literals, so sorting here keeps the order in which
// the walk lists files out of the checks.
std::vector<std::string> paths(const LocalScan& scan) {
  std::vector<std::string> out;
  for (const auto& e : scan.entries) out.push_back(e.relative_path);
  std::sort(out.begin(), out.end());
  return out;
}

// Patterns are passed as one text with a pattern per line. They go to the matcher even when
// enabled is false, so a test with rules off shows that the patterns were not applied, not that
// they were absent.
ScanOptions with_rules(bool enabled = true, std::string patterns = "node_modules/**\n*.log") {
  ScanOptions o;
  o.matcher = IgnoreMatcher::build(enabled, patterns);
  return o;
}

// The fraction takes no digits or the shortest of three, six or nine that loses nothing:
// 500'000'000 ns gives .500, while 1 ns needs all nine. Nanoseconds count forward from the second
// even before 1970, so -1 s plus 250 ms is 23:59:59.250. A year past 9999 gets a plus sign, and a
// nanosecond value of a full second is out of range and gives an empty text.
TEST(ModTimeText, FractionDigitsAndOffset) {
  struct Case {
    std::int64_t secs, nanos;
    const char* text;
  } cases[] = {
      {1714566896, 0, "2024-05-01T12:34:56+00:00"},
      {1714566896, 500'000'000, "2024-05-01T12:34:56.500+00:00"},
      {1714566896, 123'456'000, "2024-05-01T12:34:56.123456+00:00"},
      {1714566896, 1, "2024-05-01T12:34:56.000000001+00:00"},
      {-1, 250'000'000, "1969-12-31T23:59:59.250+00:00"},
      {253402300800, 0, "+10000-01-01T00:00:00+00:00"},
      {0, 1'000'000'000, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_mod_time(c.secs, c.nanos), c.text);
}

TEST(LocalScan, ListsFilesWithSizeAndTimeAndCountsIgnored) {
  test::TempDir dir("qv-scan");
  dir.write("a.txt", "abc");
  dir.write("sub/b.txt", "b");
  dir.write("sub/debug.log", "x");
  dir.write("node_modules/m/index.js", "x");
  dir.write("node_modules/n.js", "x");
  dir.mkdir("empty");
  // The first element is the access time and the second the modification time; the second is the
  // one the scan must report.
  timespec t[2] = {{1714566896, 500'000'000}, {1714566896, 500'000'000}};
  // The time is set after the content is written, since a later write would move it to the
  // present.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("a.txt").c_str(), t, 0), 0);

  auto scan = scan_local_tree(dir.path(), "", with_rules());
  ASSERT_TRUE(scan) << scan.error().to_string();
  EXPECT_EQ(paths(*scan), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  // node_modules itself is entered (the pattern names what lies inside it):
  // its file and its sub-folder count, the sub-folder's content does not.
  // sub/debug.log counts as a file.
  EXPECT_EQ(scan->ignored_files, 2u);
  // The folder is node_modules/m. Its index.js is absent from the file count above because an
  // ignored folder is not entered.
  EXPECT_EQ(scan->ignored_folders, 1u);
  const auto a = std::find_if(scan->entries.begin(), scan->entries.end(),
                              [](const auto& e) { return e.relative_path == "a.txt"; });
  EXPECT_EQ(a->size, 3u);
  EXPECT_EQ(a->mod_time, "2024-05-01T12:34:56.500+00:00");
  // Listing alone computes no hashes; scan_and_hash_local, with options.hash set, is what fills
  // this map.
  EXPECT_TRUE(scan->hashes.empty());
}

TEST(LocalScan, IgnoredFolderCountsOnceAndIsNotEntered) {
  test::TempDir dir("qv-scan");
  dir.write(".git/config", "x");
  dir.write(".git/objects/a", "x");
  dir.write("keep.txt", "x");
  auto scan = scan_local_tree(dir.path(), "", with_rules(true, ".git"));
  ASSERT_TRUE(scan);
  EXPECT_EQ(paths(*scan), (std::vector<std::string>{"keep.txt"}));
  EXPECT_EQ(scan->ignored_folders, 1u);
  EXPECT_EQ(scan->ignored_files, 0u);
}

TEST(LocalScan, ArchiveVersionAndTempNamesAreNeverScannedEvenWithRulesOff) {
  test::TempDir dir("qv-scan");
  dir.write(".quorvane-trash/2026-01-01/x.txt", "x");
  // The reserved folder sits below another one, so the name has to be recognised at any depth and
  // not just at the top of the pair.
  dir.write("deep/.quorvane-versions/p1/y.txt", "y");
  dir.write(".quorvane-part-123abc", "partial");
  dir.write("real.txt", "r");
  auto scan = scan_local_tree(dir.path(), "", with_rules(false));
  ASSERT_TRUE(scan);
  EXPECT_EQ(paths(*scan), (std::vector<std::string>{"real.txt"}));
  // These names are left out apart from the ignore rules, so they do not show up in the ignored
  // counts either.
  EXPECT_EQ(scan->ignored_files, 0u);
  EXPECT_EQ(scan->ignored_folders, 0u);
}

// Not listed, not counted, not reported by the scan; held for the diff,
// which decides whether anything was synced there.
TEST(LocalScan, LinksAndSpecialFilesAreHeldNotListed) {
  test::TempDir dir("qv-scan");
  // The link targets lie outside the scanned tree, so if a link were followed, secret.txt would
  // turn up as an extra entry.
  test::TempDir outside("qv-scan-outside");
  outside.write("secret.txt", "s");
  dir.write("real.txt", "r");
  fs::create_symlink(outside.file("secret.txt"), dir.file("file-link"));
  fs::create_directory_symlink(outside.path(), dir.file("dir-link"));
  // Opening a FIFO for reading normally blocks until a writer comes, so a walk that tried to read
  // this one would hang the test.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto scan = scan_local_tree(dir.path(), "", with_rules());
  ASSERT_TRUE(scan);
  EXPECT_EQ(paths(*scan), (std::vector<std::string>{"real.txt"}));
  EXPECT_EQ(scan->ignored_files + scan->ignored_folders, 0u);
  EXPECT_TRUE(scan->skipped.empty());
  std::vector<std::string> held;
  for (const auto& h : scan->held) held.push_back(h.relative_path);
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"dir-link", "fifo", "file-link"}));
}

TEST(LocalScan, NamesThatCannotBeSyncedAreReportedNotRewritten) {
  test::TempDir dir("qv-scan");
  dir.write("ok.txt", "x");
  dir.write("back\\slash.txt", "x");
  dir.write("line\nbreak.txt", "x");
  // A Linux file name may hold any bytes but a slash and NUL, and 0xFF occurs nowhere in valid
  // UTF-8, so such a file can exist on disk without having a name that can be synced.
  dir.write(std::string("bad\xff"
                        "name.txt"),
            "x");
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // d of dir would become part of the escape. The bad name is on a folder here, and the folder is
  // reported once, with no line for inner.txt.
  dir.write(std::string("bad\xfe"
                        "dir/inner.txt"),
            "x");
  auto scan = scan_local_tree(dir.path(), "", with_rules());
  ASSERT_TRUE(scan);
  EXPECT_EQ(paths(*scan), (std::vector<std::string>{"ok.txt"}));
  std::vector<std::string> reported;
  for (const auto& s : scan->skipped) reported.push_back(s.side + " " + s.path + ": " + s.reason);
  std::sort(reported.begin(), reported.end());
  // Bytes that cannot be shown are written as \x and two capital hex digits, so the line break
  // 0x0A reads \x0A and the report itself stays printable. A backslash in a name is left as it is.
  EXPECT_EQ(reported, (std::vector<std::string>{
                          "local back\\slash.txt: name contains a backslash",
                          "local bad\\xFEdir: name is not valid UTF-8",
                          "local bad\\xFFname.txt: name is not valid UTF-8",
                          "local line\\x0Abreak.txt: name contains a line break, tab or other "
                          "control character",
                      }));
}

TEST(LocalScan, ExcludedSubtreesOfNestedPairs) {
  test::TempDir dir("qv-scan");
  dir.write("nested/a.txt", "x");
  dir.write("nested2/b.txt", "x");
  dir.write("top.txt", "x");
  auto options = with_rules();
  // An exclusion covers the folder and all below it and is matched by whole path components, so
  // nested2 is still scanned although it begins with the same letters.
  options.excluded = {"nested"};
  auto scan = scan_local_tree(dir.path(), "", options);
  ASSERT_TRUE(scan);
  EXPECT_EQ(paths(*scan), (std::vector<std::string>{"nested2/b.txt", "top.txt"}));
  EXPECT_TRUE(is_excluded("nested", {"nested"}));
  EXPECT_TRUE(is_excluded("nested/x/y", {"a", "nested"}));
  EXPECT_FALSE(is_excluded("nested2", {"nested"}));
  // An empty exclusion matches nothing. Taken as the top of the tree, it would leave out every
  // file of the pair.
  EXPECT_FALSE(is_excluded("x", {""}));
}

TEST(LocalScan, ScanRoots) {
  test::TempDir dir("qv-scan");
  test::TempDir outside("qv-scan-outside");
  outside.write("o.txt", "o");
  dir.write("docs/a.txt", "a");
  dir.write("docs/sub/b.txt", "b");
  dir.write("docs/run.log", "l");
  dir.write("other.txt", "x");
  fs::create_directory_symlink(outside.path(), dir.file("linked"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

  // Slashes around the scan root are dropped, and the listed paths stay relative to the pair
  // folder: docs/a.txt, not a.txt. Code that compares them with stored rows can therefore treat
  // scoped and full scans alike.
  auto sub = scan_local_tree(dir.path(), "/docs/", with_rules());
  ASSERT_TRUE(sub);
  EXPECT_EQ(paths(*sub), (std::vector<std::string>{"docs/a.txt", "docs/sub/b.txt"}));

  auto one = scan_local_tree(dir.path(), "docs/a.txt", with_rules());
  ASSERT_TRUE(one);
  EXPECT_EQ(paths(*one), (std::vector<std::string>{"docs/a.txt"}));

  // Naming a file directly does not lift the ignore rules: run.log still matches *.log, so it is
  // counted and not listed.
  auto ignored = scan_local_tree(dir.path(), "docs/run.log", with_rules());
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->entries.empty());
  EXPECT_EQ(ignored->ignored_files, 1u);

  // A scan root that does not exist gives an empty scan and no error, even when its parent is
  // missing too.
  auto missing = scan_local_tree(dir.path(), "nope/deeper", with_rules());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->entries.empty());

  // A link as the scan root, or on the way to it, is not followed; it is
  // held, so that its synced files never read as deleted.
  const std::vector<HeldPath> held_link{{"linked", "is a symbolic link"}};
  // For linked/o.txt the held path is the link where the walk stopped, not the file asked for
  // behind it.
  for (const char* through_link : {"linked", "linked/o.txt"}) {
    auto linked = scan_local_tree(dir.path(), through_link, with_rules());
    ASSERT_TRUE(linked);
    EXPECT_TRUE(linked->entries.empty()) << through_link;
    EXPECT_EQ(linked->held, held_link) << through_link;
  }

  auto fifo = scan_local_tree(dir.path(), "fifo", with_rules());
  ASSERT_TRUE(fifo) << fifo.error().to_string();
  EXPECT_TRUE(fifo->entries.empty());
  EXPECT_EQ(fifo->held, (std::vector<HeldPath>{{"fifo", "is not a regular file or folder"}}));

  // An absent pair folder also scans as empty. A caller that must tell it from a folder without
  // files has to ask check_local_root.
  auto no_base = scan_local_tree(dir.file("absent"), "", with_rules());
  ASSERT_TRUE(no_base);
  EXPECT_TRUE(no_base->entries.empty());
}

TEST(LocalScan, UnreadableFolderIsHeldAndTheRestScanned) {
  QUORVANE_SKIP_IF_ROOT("permissions do not bind root");
  test::TempDir dir("qv-scan");
  dir.write("locked/a.txt", "a");
  dir.write("open.txt", "o");
  ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0), 0);
  auto scan = scan_local_tree(dir.path(), "", with_rules());
  // Both scans run and the mode is restored before the first ASSERT, because a failed ASSERT
  // leaves the test at once and the folder would stay locked.
  auto scoped = scan_local_tree(dir.path(), "locked", with_rules());
  ::chmod(dir.file("locked").c_str(), 0700);
  const std::vector<HeldPath> held{{"locked", "folder cannot be read"}};
  ASSERT_TRUE(scan) << scan.error().to_string();
  EXPECT_EQ(paths(*scan), (std::vector<std::string>{"open.txt"}));
  EXPECT_EQ(scan->held, held);
  ASSERT_TRUE(scoped) << scoped.error().to_string();
  EXPECT_EQ(scoped->held, held);
}

TEST(LocalRoot, MustBeAnExistingReadableFolder) {
  test::TempDir dir("qv-scan");
  dir.write("file.txt", "x");
  dir.mkdir("folder");
  fs::create_directory_symlink(dir.file("folder"), dir.file("link-to-folder"));
  EXPECT_TRUE(check_local_root(dir.file("folder")));
  // The pair folder itself may be a link to a folder, whereas links found inside the tree are held
  // and not followed.
  EXPECT_TRUE(check_local_root(dir.file("link-to-folder")));
  auto missing = check_local_root(dir.file("gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
  auto file = check_local_root(dir.file("file.txt"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().os_errno(), ENOTDIR);
}

TEST(LocalScan, HashesEveryEntryAndTheNegotiatedTypeWhereAsked) {
  test::TempDir dir("qv-scan");
  dir.write("a.txt", "hello\n");
  dir.write("b/c.txt", "c");
  auto options = with_rules();
  options.hash = true;
  options.extra_hash_type = "MD5";
  // The callback gets the path relative to the pair folder. It picks a.txt alone, so of the two
  // files that get a BLAKE3 hash just one gets the extra hash as well.
  options.wants_extra = [](const std::string& rel) { return rel == "a.txt"; };
  auto scan = scan_and_hash_local(dir.path(), "", options);
  ASSERT_TRUE(scan) << scan.error().to_string();
  EXPECT_EQ(scan->hashes.size(), 2u);
  EXPECT_EQ(scan->hashes.at("b/c.txt"), hashing::blake3_hex("c"));
  // The extra hash is stored with its type in lower case before the digest, here the MD5 of
  // "hello" and a newline.
  EXPECT_EQ(scan->extra_hashes, (HashMap{{"a.txt", "md5:b1946ac92492d2347c6235b4d2611184"}}));
}

TEST(LocalScan, UnreadableFileFailsHashingWithItsPath) {
  QUORVANE_SKIP_IF_ROOT("permissions do not bind root");
  test::TempDir dir("qv-scan");
  dir.write("a.txt", "x");
  // Listing needs no right to read the file, so the walk still finds a.txt and the failure comes
  // when hashing opens it.
  ASSERT_EQ(::chmod(dir.file("a.txt").c_str(), 0), 0);
  auto options = with_rules();
  options.hash = true;
  auto scan = scan_and_hash_local(dir.path(), "", options);
  // One unreadable file fails the whole call, unlike an unreadable folder, which is held while the
  // rest is scanned.
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().to_string(), "Hash error: IO error on " + dir.file("a.txt").string() +
                                          ": Permission denied (os error 13)");
}

}  // namespace
}  // namespace quorvane::sync_engine::differ
