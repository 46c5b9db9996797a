/*
 * Checks the desktop entry that starts the program at login, from the quoting of its Exec line to
 * the file's creation, replacement and removal. Each test works in a temporary folder passed as
 * the configuration folder, so the user's own autostart entries are not touched.
 */
#include "app/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace quorvane::app {
namespace {

// Two layers of escaping add up: quoting turns $ into \$, and the entry file's string rules then
// double that backslash, giving \\$. A literal backslash therefore becomes four, and a percent
// sign is doubled because Exec reads it as a field code.
TEST(DesktopExecArgument, QuotesAndEscapesOnlyWhatDesktopEntriesRequire) {
  struct Case {
    std::string arg;
    std::string exec;
  } cases[] = {
      {"/usr/bin/quorvane", "/usr/bin/quorvane"},
      {"/opt/My App/quorvane", R"("/opt/My App/quorvane")"},
      {"/opt/100%/q", R"("/opt/100%%/q")"},
      {"/opt/a\"b/q", R"("/opt/a\\"b/q")"},
      {"/opt/$HOME/q", R"("/opt/\\$HOME/q")"},
      {"/opt/a`b`/q", R"("/opt/a\\`b\\`/q")"},
      {"/opt/a\\b/q", R"("/opt/a\\\\b/q")"},
      {"/opt/a\nb/q", R"("/opt/a\nb/q")"},
      {"/opt/it's/q", R"("/opt/it's/q")"},
      {"/opt/a;b&c|d/q", R"("/opt/a;b&c|d/q")"},
      {"/opt/näme/q", "/opt/näme/q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_exec_argument(c.arg), c.exec) << c.arg;
  }
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  test::TempDir dir("qv-autostart");
  Autostart entry(dir.path() / "config", "/opt/My App/quorvane");
  EXPECT_EQ(entry.entry_path(), dir.path() / "config" / "autostart" / "quorvane.desktop");

  // The value_or default is the opposite of the expected answer, so an error fails the check as
  // well.
  ASSERT_EQ(entry.is_enabled().value_or(true), false);
  ASSERT_TRUE(entry.disable());  // nothing to remove is fine

  ASSERT_TRUE(entry.enable());
  EXPECT_TRUE(entry.is_enabled().value_or(false));
  EXPECT_EQ(dir.read("config/autostart/quorvane.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvane\n"
            "Comment=Cross-platform cloud sync client\n"
            "Exec=\"/opt/My App/quorvane\" --minimized\n"
            "Terminal=false\n"
            "Categories=Utility;\n"
            "X-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(entry.enable());  // replacing is fine, and leaves no temporary files
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "config" / "autostart")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);

  ASSERT_TRUE(entry.disable());
  EXPECT_FALSE(entry.is_enabled().value_or(true));
  // Only the entry goes; the folder is shared with other programs' entries.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "config" / "autostart"));
}

TEST(Autostart, FailuresAreReportedNotHidden) {
  test::TempDir dir("qv-autostart");
  // A regular file named "config" makes it impossible to create folders below it.
  dir.write("config", "a file where the folder should be");
  Autostart blocked(dir.path() / "config", "/usr/bin/quorvane");
  EXPECT_FALSE(blocked.enable());

  // The byte 0xff never occurs in UTF-8; such a path must fail without leaving an entry behind.
  Autostart not_utf8(dir.path() / "other", "/opt/\xff/quorvane");
  EXPECT_FALSE(not_utf8.enable());
  EXPECT_FALSE(std::filesystem::exists(not_utf8.entry_path()));
}

}  // namespace
}  // namespace quorvane::app
