// The shell alias: its quoting checked by the real shells, the rewrite of
// start-up files, and the installation report.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "cli/shell_alias.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace quorvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each entry becomes a folder name in AwkwardProgram, so none may hold a slash. The two touch
// entries are probes: if a shell expanded them, a file named PWNED would appear, and the tests
// look for it. The last entry is spelled as UTF-8 bytes so that it does not depend on the encoding
// of this source.
const std::vector<std::string> kAwkwardNames = {"plain",          "with space",
                                                "it's",           "say \"hi\"",
                                                "$(touch PWNED)", "`touch PWNED`",
                                                "100%",           "back\\slash",
                                                "semi;colon&amp", "$HOME",
                                                "glob*?[x]",      "tilde~#hash",
                                                "'\"$(`'`)\"'",   "caf\xC3\xA9 \xE2\x9C\x93"};

// A run that gives no output object fails the test without ending it, and the caller gets an empty
// Output, so its own expectations still run. The exit code is not judged here; callers compare
// status.code or the text.
process::Output run_ok(process::Command cmd) {
  process::RunOptions options;
  // The limit keeps a shell that hangs, for instance on an unclosed quote, from blocking the whole
  // test run.
  options.timeout = std::chrono::seconds(30);
  auto out = process::run(cmd, options);
  EXPECT_TRUE(out) << out.error().message;
  return out ? *out : process::Output{};
}

// A fake program at a path with awkward characters that prints its arguments.
class AwkwardProgram : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The fixed parent "bin dir" puts a space into every path, so even the entry "plain" fails if
    // the alias leaves the path unquoted.
    folder_ = dir_.mkdir("bin dir/" + GetParam());
    exe_ = folder_ / "quorvane";
    // printf reuses its format for each argument, so every argument gets its own "ran:" line. A
    // call with one and 'two words' prints two lines; if the alias split the second argument there
    // would be three.
    dir_.write(std::filesystem::relative(exe_, dir_.path()),
               "#!/bin/sh\nprintf 'ran:%s\\n' \"$@\"\n");
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
  }

  quorvane::test::TempDir dir_{"quorvane-alias"};
  std::filesystem::path folder_;
  std::filesystem::path exe_;
};

// The alias is judged by its effect: the block is written to a start-up file, parsed by bash, then
// sourced and used with two arguments.
TEST_P(AwkwardProgram, BashRunsTheProgramAndNothingElse) {
  const auto rc = dir_.write(".bashrc", "# mine\n");
  ASSERT_TRUE(upsert_alias_block(rc, posix_alias_line(exe_.string()), kAliasPrefix));
  // With -n bash only parses the file, so a broken quote shows up here as a syntax error before
  // anything is run.
  auto syntax = run_ok(process::Command(std::vector<std::string>{"bash", "-n", rc.string()}));
  EXPECT_EQ(syntax.status.code, 0) << syntax.stderr_text;
  // Aliases are expanded when a line is read, so the use is on its own line.
  const std::string script = "shopt -s expand_aliases\nsource \"$1\"\nquorvane one 'two words'\n";
  // The word "bash" after the script fills $0 and the file becomes $1, which keeps its path out of
  // the script text. A shell that is not interactive ignores aliases unless expand_aliases is set.
  // The working folder is the temporary one, so a stray touch would leave PWNED exactly where the
  // next check looks.
  auto used =
      run_ok(process::Command(std::vector<std::string>{"bash", "-c", script, "bash", rc.string()})
                 .current_dir(dir_.path()));
  EXPECT_EQ(used.stdout_text, "ran:one\nran:two words\n") << used.stderr_text;
  EXPECT_FALSE(dir_.exists("PWNED"));
}

TEST_P(AwkwardProgram, FishRunsTheProgramAndNothingElse) {
  const auto rc = dir_.write(".config/fish/config.fish", "# mine\n");
  ASSERT_TRUE(upsert_alias_block(rc, fish_alias_line(exe_.string()), kAliasPrefix));
  auto syntax = run_ok(process::Command(std::vector<std::string>{"fish", "-n", rc.string()}));
  EXPECT_EQ(syntax.status.code, 0) << syntax.stderr_text;
  // With --no-config fish reads no start-up file by itself, so the alias can only come from the
  // explicit source. In fish "and" runs the program only if source succeeded. Unlike in bash, the
  // use may share a line with the source, because fish turns an alias into a function.
  auto used =
      run_ok(process::Command(std::vector<std::string>{
                                  "fish", "--no-config", "-c",
                                  "source $argv[1]; and quorvane one 'two words'", rc.string()})
                 .env("HOME", dir_.path().string())
                 .current_dir(dir_.path()));
  EXPECT_EQ(used.stdout_text, "ran:one\nran:two words\n") << used.stderr_text;
  EXPECT_FALSE(dir_.exists("PWNED"));
}

// Both tests run once per name: 14 names give 28 tests.
INSTANTIATE_TEST_SUITE_P(Paths, AwkwardProgram, ::testing::ValuesIn(kAwkwardNames));

// The two syntaxes differ in one character: POSIX shells need "=" directly after the name, while
// the fish form puts a space there.
TEST(AliasLine, PlainPathsStayReadable) {
  EXPECT_EQ(posix_alias_line("/usr/bin/quorvane"), "alias quorvane='/usr/bin/quorvane'");
  EXPECT_EQ(fish_alias_line("/usr/bin/quorvane"), "alias quorvane '/usr/bin/quorvane'");
}

// Leading spaces or tabs are accepted, and the name must be followed by "=" or a blank and a
// value. A longer name such as quorvane-dev is someone else's alias, and a bare "alias quorvane"
// defines nothing, so a rewrite must not drop either.
TEST(OwnAliasLine, OnlyTheDefinitionOfQuorvaneItself) {
  EXPECT_TRUE(is_own_alias_line("alias quorvane='/x'", kAliasPrefix));
  EXPECT_TRUE(is_own_alias_line("  alias quorvane '/x'", kAliasPrefix));
  EXPECT_TRUE(is_own_alias_line("\talias quorvane=\"/x\"", kAliasPrefix));
  EXPECT_FALSE(is_own_alias_line("alias quorvane-dev='/y'", kAliasPrefix));
  EXPECT_FALSE(is_own_alias_line("alias quorvanex=/y", kAliasPrefix));
  EXPECT_FALSE(is_own_alias_line("# alias quorvane='/x'", kAliasPrefix));
  EXPECT_FALSE(is_own_alias_line("echo alias quorvane=1", kAliasPrefix));
  EXPECT_FALSE(is_own_alias_line("alias quorvane", kAliasPrefix));
}

class UpsertBlock : public ::testing::Test {
 protected:
  quorvane::test::TempDir dir_{"quorvane-upsert"};
};

TEST_F(UpsertBlock, ReplacesOnlyOurLinesAndKeepsTheRest) {
  // The old heading has blanks around it and is still recognised, while the quorvane-dev line,
  // which begins with the same words, must survive. The last line has no line break, so one has to
  // be added before the new block.
  const auto rc = dir_.write(".zshrc",
                             "export A=1\r\n"
                             "alias quorvane-dev='/dev/build'\r\n"
                             "\n"
                             "  # Quorvane CLI  \n"
                             "alias quorvane='/old/path'\n"
                             "echo done");
  const std::string line = posix_alias_line("/new/path");
  // The result has two levels: the outer one tells whether the rewrite worked, the inner bool
  // whether the file's content changed.
  auto first = upsert_alias_block(rc, line, kAliasPrefix);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  // Each line keeps its ending; the new ones take the file's first.
  EXPECT_EQ(dir_.read(".zshrc"),
            "export A=1\r\n"
            "alias quorvane-dev='/dev/build'\r\n"
            "\n"
            "echo done\r\n"
            "\r\n"
            "# Quorvane CLI\r\n"
            "alias quorvane='/new/path'\r\n");
  // Running the same update again must report no change; otherwise each run would rewrite the file
  // or add another block.
  auto second = upsert_alias_block(rc, line, kAliasPrefix);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

// A file written on Windows (or by an editor set to CRLF) keeps its line
// endings: a shell startup file with mixed endings breaks some tools.
TEST_F(UpsertBlock, TheFilesLineEndingsAreKept) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  // Builds the expected block for one line ending; the blank line before it belongs to each case's
  // own text.
  const auto with = [](const std::string& eol) {
    return "# Quorvane CLI" + eol + "alias quorvane='/p'" + eol;
  };
  // In the case with an old alias, the old block goes and "export A=1" is followed by a blank line
  // and the new block. An empty file has no ending to copy, so it gets LF, and it still gets the
  // blank line.
  const Case cases[] = {
      {"LF", "export A=1\nexport B=2\n", "export A=1\nexport B=2\n\n" + with("\n")},
      {"CRLF", "export A=1\r\nexport B=2\r\n", "export A=1\r\nexport B=2\r\n\r\n" + with("\r\n")},
      {"CRLF without a last break", "export A=1\r\nexport B=2",
       "export A=1\r\nexport B=2\r\n\r\n" + with("\r\n")},
      {"CRLF with an old alias", "export A=1\r\n# Quorvane CLI\r\nalias quorvane='/old'\r\n",
       "export A=1\r\n\r\n" + with("\r\n")},
      {"empty", "", "\n" + with("\n")},
  };
  for (const auto& c : cases) {
    const auto rc = dir_.write(".bashrc", c.before);
    auto done = upsert_alias_block(rc, posix_alias_line("/p"), kAliasPrefix);
    ASSERT_TRUE(done) << c.what << ": " << done.error();
    EXPECT_EQ(dir_.read(".bashrc"), c.after) << c.what;
  }
}

TEST_F(UpsertBlock, KeepsTheModeAndWritesThroughASymlink) {
  const auto target = dir_.write("dotfiles/bashrc", "export B=2\n");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const auto link = dir_.file(".bashrc");
  // The link's target is relative and resolves from the link's own folder, so .bashrc leads to
  // dotfiles/bashrc. Renaming a new file over the link itself would cut that tie, which the
  // is_symlink check would catch.
  std::filesystem::create_symlink("dotfiles/bashrc", link);
  ASSERT_TRUE(upsert_alias_block(link, posix_alias_line("/p"), kAliasPrefix));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(dir_.read("dotfiles/bashrc"), "export B=2\n\n# Quorvane CLI\nalias quorvane='/p'\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask removes the file type from st_mode and leaves the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.file("dotfiles")))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(UpsertBlock, NonUtf8FileIsLeftUntouched) {
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text.
  const auto rc = dir_.write(".bashrc", "echo \xff\xfe\n");
  auto r = upsert_alias_block(rc, posix_alias_line("/p"), kAliasPrefix);
  ASSERT_FALSE(r);
  EXPECT_EQ(dir_.read(".bashrc"), "echo \xff\xfe\n");
}

TEST_F(UpsertBlock, AFailedWriteKeepsTheOldContent) {
  QUORVANE_SKIP_IF_ROOT("root writes into read-only folders");
  const auto rc = dir_.write("ro/.bashrc", "export C=3\n");
  // Mode 0500 lets the folder be listed and entered, but no file can be created or renamed in it.
  ASSERT_EQ(::chmod(dir_.file("ro").c_str(), 0500), 0);
  EXPECT_FALSE(upsert_alias_block(rc, posix_alias_line("/p"), kAliasPrefix));
  // Write access comes back before the content is compared, which also lets the temporary folder
  // be removed afterwards.
  ASSERT_EQ(::chmod(dir_.file("ro").c_str(), 0700), 0);
  EXPECT_EQ(dir_.read("ro/.bashrc"), "export C=3\n");
}

TEST(InstallShellAlias, ReportsPerFileInOrder) {
  quorvane::test::TempDir home("quorvane-install");
  AliasEnvironment env{std::string("/opt/q/quorvane"), home.path()};

  // With no start-up file in the home folder the call is an error, and its message carries the
  // exact line to paste.
  auto none = install_shell_alias(env);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Could not find standard shell config files (~/.zshrc, ~/.bashrc, etc.).\n"
            "Add this line manually:\n"
            "alias quorvane='/opt/q/quorvane'");

  home.write(".bashrc", "");
  home.write(".config/fish/config.fish", "set -x A 1\n");
  home.write(".zshrc", "\xff");
  // One file that cannot be read does not stop the others: .zshrc holds an invalid byte and is
  // reported as failed, yet the call succeeds because two files were updated.
  auto first = install_shell_alias(env);
  ASSERT_TRUE(first) << first.error();
  const std::string h = home.path().string();
  EXPECT_EQ(*first, "Failed to write " + h + "/.zshrc: stream did not contain valid UTF-8\n" +
                        "Updated " + h + "/.bashrc\n" + "Updated " + h +
                        "/.config/fish/config.fish\n" +
                        "Done! Restart your terminal (or run: source ~/.zshrc) to apply.");
  EXPECT_EQ(home.read(".config/fish/config.fish"),
            "set -x A 1\n\n# Quorvane CLI\nalias quorvane '/opt/q/quorvane'\n");

  auto second = install_shell_alias(env);
  ASSERT_TRUE(second);
  EXPECT_THAT(*second, HasSubstr("Already up to date in " + h + "/.bashrc\n"));
  EXPECT_THAT(*second, HasSubstr("Already up to date in " + h + "/.config/fish/config.fish\n"));

  // After a move the old block is replaced, not joined by a second one, so the former path must be
  // gone from the file.
  env.exe_path = "/moved/quorvane";
  auto moved = install_shell_alias(env);
  ASSERT_TRUE(moved);
  EXPECT_THAT(*moved, HasSubstr("Updated " + h + "/.bashrc\n"));
  EXPECT_THAT(home.read(".bashrc"), Not(HasSubstr("/opt/q/quorvane")));

  EXPECT_EQ(install_shell_alias(AliasEnvironment{std::nullopt, home.path()}).error(),
            "Failed to determine current executable path.");
  EXPECT_EQ(install_shell_alias(AliasEnvironment{std::string("/x"), std::nullopt}).error(),
            "Could not determine home directory.");
  // A line break in the path would leave half an alias behind at the next rewrite.
  const std::string before = home.read(".bashrc");
  // The path is refused before any file is touched, which the comparison with the earlier content
  // of .bashrc proves.
  auto broken = install_shell_alias(AliasEnvironment{std::string("/odd\npath/q"), home.path()});
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), HasSubstr("line break"));
  EXPECT_EQ(home.read(".bashrc"), before);
}

TEST(InstallShellAlias, OnlyAnUnreadableFileGivesTheManualInstruction) {
  quorvane::test::TempDir home("quorvane-install");
  // 0xC3 opens a two-byte UTF-8 sequence that never ends, so the only start-up file is unreadable.
  // With nothing updated the call fails, and the error gives the manual line instead of the
  // per-file report.
  home.write(".bashrc", "\xc3");
  auto r = install_shell_alias(AliasEnvironment{std::string("/q"), home.path()});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), Not(HasSubstr("Failed to write")));
  EXPECT_THAT(r.error(), HasSubstr("Add this line manually:\nalias quorvane='/q'"));
}

}  // namespace
}  // namespace quorvane::cli
