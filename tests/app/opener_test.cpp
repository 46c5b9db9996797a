/*
 * Checks which links and paths the opener passes to the desktop and which it refuses, without
 * starting any program. Recorder supplies the three callbacks an Opener is built from (launch a
 * URI, reveal a path, list the allowed roots) and keeps what arrives through them. Each table row
 * gets a fresh Recorder, so what it holds afterwards belongs to that row. The path tests work on
 * real temporary files, because the answer depends on file type, mode and links as well as on
 * spelling.
 */
#include "app/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace quorvane::app {
namespace {

struct Recorder {
  std::vector<std::string> launched;
  std::vector<std::filesystem::path> revealed;
  std::vector<std::filesystem::path> roots;
  // The callbacks hold this, so the Recorder must outlive the Opener and must not move. The Opener
  // itself may be a temporary, since its traces stay in the Recorder. The roots are read at each
  // call, so a test can change them between calls.
  Opener opener() {
    return Opener(
        [this](const std::string& uri) {
          launched.push_back(uri);
          return ok();
        },
        [this](const std::filesystem::path& p) {
          revealed.push_back(p);
          return ok();
        },
        [this] { return roots; });
  }
};

TEST(Opener, OnlyWebMailAndTelephoneLinksAreOpened) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://example.com/a?b=c#d", true},
      {"http://example.com", true},
      {"HTTPS://example.com/", true},
      {"mailto:someone@example.com", true},
      {"tel:+123456", true},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"quorvane://localhost/index.html", false},
      {"https:///no-host", false},
      {"http:example.com", false},
      {"/usr/bin/xterm", false},
      {"xterm", false},
      {"https://example.com/a b", false},
      {" https://example.com", false},
      {"https://exa\nmple.com", false},
      {"mailto", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Recorder r;
    auto st = r.opener().open_url(c.url);
    EXPECT_EQ(static_cast<bool>(st), c.allowed) << c.url;
    // The result alone would not show that a refused link stayed unlaunched, so the recorded calls
    // are counted too.
    EXPECT_EQ(r.launched.size(), c.allowed ? 1u : 0u) << c.url;
    if (!c.allowed) {
      // The message repeats the link unchanged, line break included; for the empty link it ends
      // with the space after "url".
      EXPECT_EQ(st.error(), "Not allowed to open url " + c.url);
    }
  }
}

TEST(Opener, PathsOpenOnlyAsFoldersOrPlainFiles) {
  test::TempDir dir("qv-opener");
  const auto folder = dir.mkdir("folder");
  const auto doc = dir.write("doc.txt", "x");
  const auto tool = dir.write("tool.sh", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  // Written the same way as doc.txt and never made executable, so it has to be refused for what it
  // is and not for its mode.
  const auto entry = dir.write("evil.desktop", "[Desktop Entry]\nExec=xterm\n");

  struct Case {
    std::filesystem::path path;
    bool allowed;
  } cases[] = {
      {folder, true},
      {doc, true},
      {tool, false},
      {entry, false},
      {dir.file("missing"), false},
      {"relative/path", false},
      {"/dev/null", false},
  };
  for (const auto& c : cases) {
    Recorder r;
    // /dev is a root here so that /dev/null passes the location rule and is refused for being a
    // device, not a plain file.
    r.roots = {dir.path(), "/dev"};
    EXPECT_EQ(static_cast<bool>(r.opener().open_path(c.path)), c.allowed) << c.path;
    if (c.allowed) {
      ASSERT_EQ(r.launched.size(), 1u);
      // rfind() from position 0 can match only at the start, so this is a prefix test. The third
      // slash is the first character of the absolute path.
      EXPECT_EQ(r.launched[0].rfind("file:///", 0), 0u) << r.launched[0];
    } else {
      EXPECT_TRUE(r.launched.empty()) << c.path;
    }
  }

  Recorder r;
  r.roots = {dir.path()};
  EXPECT_TRUE(r.opener().reveal(tool));  // showing an item in its folder runs nothing
  // Revealing skips the check on the kind of file but still needs the item to exist.
  EXPECT_FALSE(r.opener().reveal(dir.file("missing")));
  EXPECT_EQ(r.revealed, std::vector<std::filesystem::path>{tool});
}

TEST(Opener, LocalPathsOnlyInsideAPairFolderOrTheArchive) {
  test::TempDir dir("qv-opener-roots");
  const auto pair = dir.mkdir("Sync");
  const auto archive = dir.mkdir(".quorvane-trash");
  const auto inside = dir.write("Sync/notes.txt", "x");
  const auto sub = dir.mkdir("Sync/sub");
  const auto archived = dir.write(".quorvane-trash/old.txt", "x");
  const auto outside = dir.write("secret.txt", "x");
  const auto sibling = dir.mkdir("Sync-other");
  // By its spelling the link lies inside the pair folder, but it resolves to secret.txt outside
  // it. Comparing the paths as text would let it through, as it would "Sync/../secret.txt".
  const auto link = pair / "escape";
  std::filesystem::create_symlink(outside, link);

  struct Case {
    std::filesystem::path path;
    bool allowed;
  } cases[] = {
      {pair, true},
      {inside, true},
      {sub, true},
      {archived, true},
      {archive, true},
      {outside, false},
      {sibling, false},  // a shared name prefix is not "inside"
      {pair / ".." / "secret.txt", false},
      {link, false},  // a link that leads out of the pair folder
      {dir.path(), false},
  };
  for (const auto& c : cases) {
    Recorder r;
    // Appending an empty name gives the first root a trailing slash, while the archive has none.
    // Both forms must admit the folder itself and what lies in it.
    r.roots = {pair / "", archive};
    EXPECT_EQ(static_cast<bool>(r.opener().open_path(c.path)), c.allowed) << c.path;
    EXPECT_EQ(static_cast<bool>(r.opener().reveal(c.path)), c.allowed) << c.path;
    // One open and one reveal went to the same Recorder, so an allowed path leaves two traces and
    // a refused one none.
    EXPECT_EQ(r.launched.size() + r.revealed.size(), c.allowed ? 2u : 0u) << c.path;
  }

  // Without roots (none installed, or none of them usable) nothing opens.
  Recorder none;
  EXPECT_FALSE(none.opener().open_path(inside));
  // The root "/" contains every absolute path, this file included, so the refusal shows that such
  // a root is ignored and not matched.
  none.roots = {"/", "relative"};
  EXPECT_FALSE(none.opener().reveal(inside));
  EXPECT_FALSE(lies_within_roots(inside, {}));

  // The process-wide provider is what the commands' default opener asks.
  set_open_roots_provider([pair] { return std::vector<std::filesystem::path>{pair}; });
  EXPECT_EQ(current_open_roots(), std::vector<std::filesystem::path>{pair});
  // The provider outlives this test, so it is cleared to keep the temporary folder out of later
  // ones. With none installed the list is empty.
  set_open_roots_provider(nullptr);
  EXPECT_TRUE(current_open_roots().empty());
}

// "Open local path" opens what exists: the folder itself (not its parent
// with it selected), a file shown in its folder, and for a path not there
// yet the nearest folder above it that is, never one outside the pair.
TEST(Opener, OpeningALocalCopyOpensTheNearestExistingPlace) {
  test::TempDir dir("qv-opener-local");
  const auto pair = dir.mkdir("Sync");
  const auto sub = dir.mkdir("Sync/Photos");
  const auto file = dir.write("Sync/Photos/cat.jpg", "x");
  // Joins the text without percent-encoding, so the expected URIs hold only while the temporary
  // paths contain no character that needs escaping.
  const auto uri = [](const std::filesystem::path& p) { return "file://" + p.string(); };

  // For "Photos/2024/summer" neither of the last two folders exists, so the search climbs two
  // steps and launches Photos. For "elsewhere" the next folder up exists but lies outside the
  // pair, so nothing is launched or revealed.
  struct Case {
    std::filesystem::path asked;
    std::string opened;  // what the answer names; empty: refused
    std::vector<std::string> launched;
    std::vector<std::filesystem::path> revealed;
  } cases[] = {
      {pair, pair.string(), {uri(pair)}, {}},
      {sub, sub.string(), {uri(sub)}, {}},
      {file, file.string(), {}, {file}},
      {sub / "2024" / "summer", sub.string(), {uri(sub)}, {}},
      {pair / "new.txt", pair.string(), {uri(pair)}, {}},
      {dir.file("elsewhere"), "", {}, {}},
      {pair / ".." / "elsewhere", "", {}, {}},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.roots = {pair};
    auto opened = r.opener().open_local(c.asked);
    EXPECT_EQ(opened ? *opened : std::string(), c.opened) << c.asked;
    EXPECT_EQ(r.launched, c.launched) << c.asked;
    EXPECT_EQ(r.revealed, c.revealed) << c.asked;
  }

  // A pair folder that is gone is said so, not opened above the pair.
  Recorder gone;
  // The root was never created, so climbing from "Unmounted/a" finds nothing within it. The
  // temporary folder above does exist but is out of bounds, and the error names the path asked
  // for, not the root.
  gone.roots = {dir.file("Unmounted")};
  auto missing = gone.opener().open_local(dir.file("Unmounted") / "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Not found: " + (dir.file("Unmounted") / "a").string());
  EXPECT_TRUE(gone.launched.empty());

  // When the desktop cannot open the folder, its own words come back.
  Opener failing([](const std::string&) -> Status { return err("No application is registered"); },
                 [](const std::filesystem::path&) -> Status { return ok(); },
                 [pair] { return std::vector<std::filesystem::path>{pair}; });
  // The folder exists and lies inside the root, so the refusal can come only from the launch
  // callback.
  auto refused = failing.open_local(sub);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No application is registered");
}

}  // namespace
}  // namespace quorvane::app
