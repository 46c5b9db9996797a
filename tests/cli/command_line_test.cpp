// The command line as a user types it: which words select the terminal
// client, help and version, usage errors and their status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/console.h"
#include "cli/definition.h"
#include "cli_test_support.h"

namespace quorvane::cli {
namespace {

using test::ProgramHome;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A command word counts even behind arguments that are no command, so "foo sync" is terminal. The
// comparison takes the whole word with its case: SYNC, Help and sync-now do not count. Selecting
// the terminal client says nothing about validity; "foo sync" is selected here and then ends with
// usage status 2 in the table further down.
TEST(TerminalWords, OnlyExactWordsAfterTheProgramPathCount) {
  struct Case {
    std::vector<std::string> args;
    bool terminal;
  };
  const Case cases[] = {
      {{"quorvane"}, false},
      {{"quorvane", "--minimized"}, false},
      {{"quorvane", "--run-at-startup", "--minimized"}, false},
      {{"quorvane", "SYNC"}, false},
      {{"quorvane", "Help"}, false},
      {{"quorvane", "sync-now"}, false},
      {{"sync"}, false},  // the program path itself is no word
      {{"quorvane", "foo", "sync"}, true},
      {{"quorvane", "--minimized", "status"}, true},
      {{"quorvane", "list-pairs", "--account-id", "sync"}, true},
      {{"quorvane", "-V"}, true},
      {{"quorvane", "daemon"}, true},
  };
  // The printed argument list tells which row failed, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) {
    EXPECT_EQ(is_terminal_command_line(c.args), c.terminal) << ::testing::PrintToString(c.args);
  }
}

// An empty optional is the answer "not mine", which differs from status 0: the caller may then go
// on to the window. Nothing may have been printed by that time, so both streams are checked as
// well.
TEST(TerminalWords, NonTerminalCommandLineIsLeftToTheDesktop) {
  std::string out, err;
  // The two sinks append to strings captured by reference, so text written in several pieces is
  // still collected whole. The third function stands for standard input and reports that there is
  // none.
  Console console([&](std::string_view t) { out += t; }, [&](std::string_view t) { err += t; },
                  [] { return std::nullopt; });
  EXPECT_EQ(run_terminal({"quorvane", "--minimized"}, console), std::nullopt);
  EXPECT_EQ(run_terminal({"quorvane"}, console), std::nullopt);
  EXPECT_THAT(out, IsEmpty());
  EXPECT_THAT(err, IsEmpty());
}

// The mapping runs in one direction only. Engine words such as "push" are refused as input, and so
// are a capital letter, a trailing space and the empty text, because nothing is trimmed or folded
// before comparing.
TEST(AddPairMode, TheThreeHelpWordsBecomeTheEngineWords) {
  EXPECT_EQ(engine_sync_mode("two-way"), "bidirectional");
  EXPECT_EQ(engine_sync_mode("local-to-cloud"), "push");
  EXPECT_EQ(engine_sync_mode("cloud-to-local"), "pull");
  for (const char* other : {"push", "pull", "bidirectional", "", "Two-Way", "two-way "}) {
    EXPECT_EQ(engine_sync_mode(other), std::nullopt) << other;
  }
}

// Each case runs the built program.
struct ArgvCase {
  // Becomes the last part of the generated test name, so it has to be unique in the table and made
  // of letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  int code;
  // Fragments that must each occur somewhere in the stream; their order and the text between them
  // are not checked.
  std::vector<std::string> out_has;
  std::vector<std::string> err_has;
  // False means "not checked for emptiness", not "must contain something". A row that expects text
  // on one stream usually sets the flag for the other one.
  bool out_empty = false;
  bool err_empty = false;
};

class ProgramArgv : public ::testing::TestWithParam<ArgvCase> {};

// Each row gets a home of its own, so a command that writes data cannot influence the next row. A
// wrong status prints both streams, since the reason is normally found there.
TEST_P(ProgramArgv, StatusAndStreams) {
  const ArgvCase& c = GetParam();
  ProgramHome home;
  auto r = home.run(c.args);
  EXPECT_EQ(r.code, c.code) << "out:\n" << r.out << "\nerr:\n" << r.err;
  for (const auto& s : c.out_has) EXPECT_THAT(r.out, HasSubstr(s));
  for (const auto& s : c.err_has) EXPECT_THAT(r.err, HasSubstr(s));
  if (c.out_empty) EXPECT_THAT(r.out, IsEmpty());
  if (c.err_empty) EXPECT_THAT(r.err, IsEmpty());
}

// Shared by the three top-level help rows (help, --help and -h), so all of them must describe the
// same commands. Rewording a description in the program means changing it here too.
const std::vector<std::string> kAllAbouts = {
    "List accounts",
    "List sync pairs",
    "Run sync for a pair",
    "Sync all active pairs",
    "Show sync status",
    "Install CLI alias to shell configuration (.zshrc, .bashrc)",
    "Add a new account",
    "Remove an existing account",
    "Add a new sync pair",
    "Remove an existing sync pair",
    "Enable running Quorvane on system startup",
    "Disable running Quorvane on system startup",
    "Run as background daemon"};

// Both lists are taken by value, so appending to the first leaves the shared kAllAbouts untouched.
std::vector<std::string> with(std::vector<std::string> a, std::vector<std::string> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Rows fill ArgvCase by position: name, arguments, status, fragments for stdout and stderr, then
// the two emptiness flags. Help and version give 0 with a silent stderr; misuse gives 2 with a
// silent stdout, so a script reading stdout gets no usage text. The daemon row gives 1, because
// its command line is valid but the command cannot be carried out.
INSTANTIATE_TEST_SUITE_P(
    Cli, ProgramArgv,
    ::testing::Values(
        ArgvCase{"help_word",
                 {"help"},
                 0,
                 with({"Quorvane - Safe multi-cloud sync"}, kAllAbouts),
                 {},
                 false,
                 true},
        ArgvCase{
            "help_flag", {"--help"}, 0, with({"Usage: quorvane"}, kAllAbouts), {}, false, true},
        ArgvCase{"short_help", {"-h"}, 0, kAllAbouts, {}, false, true},
        ArgvCase{"help_sync",
                 {"help", "sync"},
                 0,
                 {"Run sync for a pair", "PAIR_ID", "--auto-confirm", "Usage: quorvane sync",
                  "--confirm-empty-root", "looks unmounted or emptied"},
                 {},
                 false,
                 true},
        ArgvCase{"sync_help_flag",
                 {"sync", "--help"},
                 0,
                 {"PAIR_ID", "--auto-confirm"},
                 {},
                 false,
                 true},
        ArgvCase{"help_add_pair",
                 {"help", "add-pair"},
                 0,
                 {"-a,--account-id", "ACCOUNT_ID", "Account ID associated with this pair",
                  "LOCAL_PATH", "Absolute local filesystem path", "REMOTE_PATH",
                  "Cloud path (e.g. remote:/path/to/folder)", "MODE",
                  "Sync mode (two-way, local-to-cloud, cloud-to-local)"},
                 {},
                 false,
                 true},
        ArgvCase{"help_add_account",
                 {"add-account", "-h"},
                 0,
                 {"PROVIDER", "Cloud provider (e.g. drive, onedrive, s3, dropbox)", "NAME",
                  "Display name for the account", "-r,--remote", "REMOTE",
                  "Internal Rclone remote name to generate"},
                 {},
                 false,
                 true},
        ArgvCase{"help_unknown", {"help", "nope"}, 2, {}, {"nope"}, true, false},
        ArgvCase{"version", {"--version"}, 0, {"quorvane 5.7.0\n"}, {}, false, true},
        ArgvCase{
            "unknown_first_word", {"foo", "sync"}, 2, {}, {"foo", "Usage: quorvane"}, true, false},
        ArgvCase{"minimized_with_status",
                 {"--minimized", "status"},
                 2,
                 {},
                 {"--minimized"},
                 true,
                 false},
        ArgvCase{
            "sync_without_pair", {"sync"}, 2, {}, {"PAIR_ID", "Usage: quorvane sync"}, true, false},
        ArgvCase{"add_pair_without_mode",
                 {"add-pair", "-a", "acc", "-l", "/tmp/x", "-r", "r:/x"},
                 2,
                 {},
                 {"--mode", "Usage: quorvane add-pair"},
                 true,
                 false},
        ArgvCase{"add_pair_unknown_mode",
                 {"add-pair", "-a", "acc", "-l", "/tmp/x", "-r", "r:/x", "-m", "mirror"},
                 2,
                 {},
                 {"mirror", "two-way, local-to-cloud, cloud-to-local"},
                 true,
                 false},
        ArgvCase{"option_without_value",
                 {"list-pairs", "--account-id"},
                 2,
                 {},
                 {"--account-id"},
                 true,
                 false},
        ArgvCase{"status", {"status"}, 0, {"Feature coming soon!\n"}, {}, false, true},
        ArgvCase{"daemon",
                 {"daemon"},
                 1,
                 {},
                 {"Starting daemon is currently only supported via the main GUI app.\n"},
                 true,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// Here "sync" is the value of --account-id and must reach the filter as plain text. Were it taken
// for the subcommand, the run would end with status 2 for a missing PAIR_ID; instead the table
// header appears, even though no pair matches.
TEST(ProgramArgvStore, ATerminalWordAsAnOptionValueIsUsedUnchanged) {
  ProgramHome home;
  auto r = home.run({"list-pairs", "--account-id", "sync"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Pair ID"));
  EXPECT_THAT(r.err, IsEmpty());
}

// The required --mode is left out. Arguments have to be checked before the store is opened, since
// opening it creates the data folder, as list-accounts does in an empty home.
TEST(ProgramArgvStore, UsageErrorsStoreNothing) {
  ProgramHome home;
  auto r = home.run({"add-pair", "-a", "acc", "-l", "/tmp/x", "-r", "r:/x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_FALSE(std::filesystem::exists(home.data_dir()));
}

// Both commands run before the single check, so one look at the folder covers the two of them.
TEST(ProgramArgvStore, StatusAndDaemonOpenNoDataFolder) {
  ProgramHome home;
  EXPECT_EQ(home.run({"status"}).code, 0);
  EXPECT_EQ(home.run({"daemon"}).code, 1);
  EXPECT_FALSE(std::filesystem::exists(home.data_dir()));
}

// The XDG base directory rules call for absolute paths and have relative ones ignored. Following
// the relative value would make the data's place depend on the folder the command was typed in.
TEST(ProgramArgvStore, RelativeXdgDataHomeFallsBackToTheHomeFolder) {
  ProgramHome home;
  auto r = home.run({"list-accounts"}, std::nullopt, {{"XDG_DATA_HOME", "relative/data"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "sync-state.db"));
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "logs.db"));
}

// Status 1 marks a command that was understood but failed, as opposed to 2 for misuse. The whole
// of stderr is compared, so no further detail may be added to the message unnoticed.
TEST(ProgramArgvStore, AFailingSubcommandEndsWithStatusOne) {
  ProgramHome home;
  // A file where the data folder should be: the store cannot be opened.
  home.dir().write(".local/share/com.quorvane.client", "not a folder");
  auto r = home.run({"list-accounts"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Failed to connect to local database.\n");
  EXPECT_THAT(r.out, IsEmpty());
}

}  // namespace
}  // namespace quorvane::cli
