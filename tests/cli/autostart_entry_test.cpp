// The login entry: its text for awkward executable paths (checked by
// desktop-file-validate), writing and removing it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "cli/autostart_entry.h"
#include "cli_test_support.h"
#include "support/temp_dir.h"

namespace quorvane::cli {
namespace {

using ::testing::HasSubstr;

// A plain path stays bare; a space or a percent sign brings quotes. "%" is doubled because a
// single one starts a field code in an Exec line.
TEST(AutostartEntry, ExecArgumentQuoting) {
  EXPECT_EQ(desktop_exec_argument("/usr/bin/quorvane"), "/usr/bin/quorvane");
  EXPECT_EQ(desktop_exec_argument("/opt/my app/quorvane"), "\"/opt/my app/quorvane\"");
  EXPECT_EQ(desktop_exec_argument("/opt/100%/q"), "\"/opt/100%%/q\"");
  // Two layers of escaping apply. Inside quotes a double quote, dollar or backtick needs a
  // backslash, and the desktop file's own string escaping then doubles that backslash, so each of
  // them ends up behind two.
  EXPECT_EQ(desktop_exec_argument("/a\"b/$c`d"), "\"/a\\\\\"b/\\\\$c\\\\`d\"");
}

TEST(AutostartEntry, ValidEntriesForAwkwardPaths) {
  quorvane::test::TempDir dir("quorvane-autostart");
  const std::vector<std::string> paths = {"/usr/bin/quorvane", "/opt/my app/quorvane",
                                          "/opt/100%/quorvane", "/o/it's \"q\"/$(x)`y`\\z",
                                          "/opt/caf\xC3\xA9/quorvane"};
  // Every round writes to the same file, so from the second path on this also covers replacing an
  // existing entry.
  for (const auto& exe : paths) {
    AutostartEnvironment env;
    env.exe_path = exe;
    env.config_dir = dir.path() / "config";
    ASSERT_TRUE(write_autostart_entry(env));
    const auto file = dir.path() / "config/autostart/quorvane.desktop";
    const std::string text = dir.read(file);
    EXPECT_EQ(text, autostart_entry_text(exe));
    // Needs desktop-file-validate on the PATH; without it the start fails and the test stops here.
    auto checked =
        process::run(process::Command(std::vector<std::string>{"desktop-file-validate", file}));
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(checked->status.code, 0) << exe << "\n"
                                       << checked->stdout_text << checked->stderr_text;
  }
}

TEST(AutostartEntry, TheEightLines) {
  EXPECT_EQ(autostart_entry_text("/usr/bin/quorvane"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvane\n"
            "Comment=Cross-platform cloud sync client\n"
            "Exec=/usr/bin/quorvane --minimized\n"
            "Terminal=false\n"
            "Categories=Utility;\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartEntry, Failures) {
  AutostartEnvironment env;
  // The byte 0xFF never occurs in valid UTF-8, so this path cannot be put into the entry even
  // though the configuration folder is set.
  env.exe_path = std::string("/bad/\xff/q");
  env.config_dir = "/tmp";
  EXPECT_EQ(write_autostart_entry(env).error().to_string(), "Failed to parse directory path");
  env.exe_path = "/q";
  // With a valid path but no configuration folder there is no place for the entry, so writing and
  // removing fail alike.
  env.config_dir.reset();
  EXPECT_EQ(write_autostart_entry(env).error().to_string(), "Failed to parse directory path");
  EXPECT_EQ(remove_autostart_entry(env).error().to_string(), "Failed to parse directory path");
  // `exe_path` can hold the error from looking up the program's path; its text is passed on behind
  // "I/O error: ".
  env.exe_path = err(std::string("No such file or directory (os error 2)"));
  env.config_dir = "/tmp";
  EXPECT_EQ(write_autostart_entry(env).error().to_string(),
            "I/O error: No such file or directory (os error 2)");
}

TEST(AutostartEntry, ProgramEnablesAndDisables) {
  test::ProgramHome home;
  const auto entry = home.home() / ".config/autostart/quorvane.desktop";
  // Disabling with no entry present counts as success, so the command can be repeated freely.
  auto off = home.run({"disable-startup"});
  EXPECT_EQ(off.out, "Successfully disabled run at startup.\n");
  EXPECT_FALSE(std::filesystem::exists(entry));

  // A relative configuration folder falls back to the home folder's .config.
  auto on = home.run({"enable-startup"}, std::nullopt, {{"XDG_CONFIG_HOME", "rel/config"}});
  EXPECT_EQ(on.out, "Successfully enabled run at startup.\n") << on.err;
  ASSERT_TRUE(std::filesystem::exists(entry));
  const std::string first = home.dir().read(entry);
  EXPECT_THAT(first, HasSubstr(" --minimized\n"));
  // Enabling again must succeed and leave the same text, not add a second entry.
  EXPECT_EQ(home.run({"enable-startup"}).out, "Successfully enabled run at startup.\n");
  EXPECT_EQ(home.dir().read(entry), first);

  EXPECT_EQ(home.run({"disable-startup"}).out, "Successfully disabled run at startup.\n");
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Only the entry goes; the autostart folder stays, since other programs keep their entries there
  // too.
  EXPECT_TRUE(std::filesystem::exists(entry.parent_path()));
}

TEST(ShellAliasProgram, InstallWritesTheBashrcBlock) {
  test::ProgramHome home;
  // The new home has no shell startup file yet, so the command creates none and prints the alias
  // line on stderr instead.
  auto none = home.run({"install"});
  EXPECT_EQ(none.code, 1);  // nothing installed: the user must add the line
  EXPECT_THAT(none.err, HasSubstr("Add this line manually:\nalias quorvane="));
  home.dir().write(".bashrc", "export X=1\n");
  auto r = home.run({"install"});
  EXPECT_EQ(r.out, "Updated " + (home.home() / ".bashrc").string() +
                       "\nDone! Restart your terminal (or run: source ~/.zshrc) to apply.\n")
      << r.err;
  // The match stops at "alias quorvane=", so the command the alias points to is not checked here.
  EXPECT_THAT(home.dir().read(".bashrc"), HasSubstr("# Quorvane CLI\nalias quorvane="));
}

}  // namespace
}  // namespace quorvane::cli
