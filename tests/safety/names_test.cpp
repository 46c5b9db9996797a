/*
 * Pins down the text rules that the archive depends on: names for collisions, version files and
 * day folders, the check for relative paths, error messages, the archive's location and the repair
 * of invalid UTF-8. Most tests are tables of input and expected result, run through one pure
 * function and needing no files. The version rules build on each other: a name must first parse
 * into a stamp and a counter before two versions can be ordered.
 */
#include <gtest/gtest.h>

#include <regex>

#include "safety/path_text.h"
#include "safety/trash.h"
#include "safety/trash_error.h"
#include "safety/trash_root.h"
#include "safety/versions.h"
#include "safety_test_util.h"

namespace quorvane::safety {
namespace {

// The tag goes before the last dot, so report.tar.gz keeps just .gz as its extension. A leading
// dot does not start an extension, which is why .bashrc gets the tag at its end, and a trailing
// dot is kept after the tag.
TEST(TrashNames, CollisionNamesFollowTheExtensionRules) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"a.txt", "a-0123abcd.txt"},
      {"report.tar.gz", "report.tar-0123abcd.gz"},
      {".bashrc", ".bashrc-0123abcd"},
      {"README", "README-0123abcd"},
      {".config.json", ".config-0123abcd.json"},
      {"notes.", "notes-0123abcd."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collision_name(c.name, "0123abcd"), c.expected) << c.name;
  }
}

TEST(TrashNames, RandomTagsAreEightHexDigits) {
  const std::regex shape("[0-9a-f]{8}");
  const std::string a = random_collision_tag();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, random_collision_tag());
}

TEST(TrashNames, VersionStampsAreUtcSeconds) {
  EXPECT_EQ(utc_version_stamp(testing::fixed_time()), "20260315143009");
  // Fractions are cut off, not rounded: 999 ms later still gives second 09. Two saves within a
  // second therefore share a stamp and need the counter tested below.
  EXPECT_EQ(utc_version_stamp(testing::fixed_time() + std::chrono::milliseconds(999)),
            "20260315143009");
  // Day folders use the local calendar, unlike the UTC version stamps, so the name changes at
  // local midnight.
  EXPECT_EQ(local_day_name(testing::local_time(2026, 3, 15, 23, 59, 59)), "2026-03-15");
  EXPECT_EQ(local_day_name(testing::local_time(2026, 3, 16, 0, 0, 1)), "2026-03-16");
}

// A version is the file's exact name, a dot, 14 digits and optionally a dash with a number.
// Anything looser would mix up files: a.txt.bak.20260315143009 belongs to a.txt.bak, and must not
// be taken for a version of a.txt.
TEST(TrashNames, OnlyAFilesOwnVersionNamesCount) {
  struct Case {
    const char* entry;
    bool is_version;
    const char* stamp;
    std::uint64_t counter;
  } cases[] = {
      {"a.txt.20260315143009", true, "20260315143009", 0},
      {"a.txt.20260315143009-1", true, "20260315143009", 1},
      {"a.txt.20260315143009-12", true, "20260315143009", 12},
      {"a.txt.bak.20260315143009", false, "", 0},
      {"a.txt.2026031514300", false, "", 0},
      {"a.txt.202603151430091", false, "", 0},
      {"a.txt.20260315143009-", false, "", 0},
      {"a.txt.20260315143009-x", false, "", 0},
      {"a.txt.20260315143009.bak", false, "", 0},
      {"a.txt.", false, "", 0},
      {"a.txt", false, "", 0},
      {"b.txt.20260315143009", false, "", 0},
      {"a.txtx20260315143009", false, "", 0},
  };
  for (const auto& c : cases) {
    auto key = parse_version_name(c.entry, "a.txt");
    ASSERT_EQ(key.has_value(), c.is_version) << c.entry;
    if (key) {
      EXPECT_EQ(key->stamp, c.stamp) << c.entry;
      EXPECT_EQ(key->counter, c.counter) << c.entry;
    }
  }
  // Same-second counters sort as numbers, after the first version of that second.
  EXPECT_LT(*parse_version_name("a.txt.20260315143009", "a.txt"),
            *parse_version_name("a.txt.20260315143009-2", "a.txt"));
  // Compared as text, "10" would sort before "9" and the order of versions would be wrong.
  EXPECT_LT(*parse_version_name("a.txt.20260315143009-9", "a.txt"),
            *parse_version_name("a.txt.20260315143009-10", "a.txt"));
  // The stamp is compared before the counter, so the tenth extra version of one second is still
  // older than the first of the next.
  EXPECT_LT(*parse_version_name("a.txt.20260315143009-10", "a.txt"),
            *parse_version_name("a.txt.20260315143010", "a.txt"));
}

// A path must name something below its folder. That rules out docs/.. and ".", which end at the
// folder itself, and docs/, which has no last name. Two dots inside a name, as in a..b.txt, are
// harmless, and a leading ./ is accepted.
TEST(TrashNames, RelativePathsMustStayInsideTheirFolder) {
  struct Case {
    const char* path;
    bool contained;
  } cases[] = {
      {"a.txt", true},    {"docs/a.txt", true},   {"./docs/a.txt", true},
      {"a..b.txt", true}, {"../a.txt", false},    {"docs/../../a.txt", false},
      {"docs/..", false}, {"/etc/passwd", false}, {"", false},
      {"docs/", false},   {".", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_contained_relative_path(c.path), c.contained) << c.path;
  }
}

TEST(TrashNames, ErrorTexts) {
  EXPECT_EQ(TrashError::io(ENOENT).to_string(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(TrashError::not_found("/x/y").to_string(), "Trash path not found: /x/y");
  EXPECT_EQ(TrashError::insufficient_space(524288010, 7).to_string(),
            "Insufficient storage space for trash (needed: 524288010, available: 7)");
  EXPECT_EQ(TrashError::invalid_path("../a").to_string(), "Invalid path for trash: ../a");
}

TEST(TrashNames, RootIsInTheHomeFolderElseTheDataFolder) {
  EXPECT_EQ(TrashRoot::locate("/home/u", "/data")->path(), "/home/u/.quorvane-trash");
  EXPECT_EQ(TrashRoot::locate(std::nullopt, "/data")->path(), "/data/.quorvane-trash");
  // With neither folder known there is no fallback location, and the caller gets an empty
  // optional.
  EXPECT_FALSE(TrashRoot::locate(std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(TrashRoot("/r").versions_dir(), "/r/.quorvane-versions");
}

// Valid text passes unchanged, including the four-byte sequence in the last case. Invalid bytes
// become U+FFFD, and in the fourth case each of the three bytes gets its own replacement.
TEST(TrashNames, PathTextReplacesInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"/home/u/Übung.txt", "/home/u/Übung.txt"},
      {"/a/\xff.txt", "/a/\xEF\xBF\xBD.txt"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

}  // namespace
}  // namespace quorvane::safety
