/*
 * Two tables of command lines pin how arguments are classified: whether the program starts hidden,
 * and whether the command line is one for the terminal. Both need exact words, but they differ on
 * the first element.
 */
#include "shell/start_options.h"

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace quorvane {
namespace {

using Args = std::vector<std::string>;

// The first element is searched too, so a lone "--minimized" gives true. Nothing is trimmed,
// folded or split: "--minimized=1" gives false.
TEST(StartHidden, ExactArgumentsAnywhereIncludingProgramName) {
  struct Case {
    Args args;
    bool hidden;
  } cases[] = {
      {{"quorvane"}, false},
      {{"quorvane", "--minimized"}, true},
      {{"quorvane", "--run-at-startup"}, true},
      {{"quorvane", "x", "y", "--minimized"}, true},
      {{"--minimized"}, true},
      {{"quorvane", "--Minimized"}, false},
      {{"quorvane", "--minimized=1"}, false},
      {{"quorvane", "--minimized "}, false},
      {{"quorvane", "-minimized"}, false},
      {{"quorvane", "--run-at-startup2"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::start_hidden(c.args), c.hidden) << testing::PrintToString(c.args);
  }
}

// A match may stand at any later position, as "sync-all" after "--minimized" shows. Case matters:
// "-V" is true, "-v" false.
TEST(TerminalWords, OnlyExactWordsAfterTheProgramPath) {
  struct Case {
    Args args;
    bool terminal;
  } cases[] = {
      {{"quorvane"}, false},
      {{"quorvane", "--minimized"}, false},
      {{"quorvane", "--help"}, true},
      {{"quorvane", "-h"}, true},
      {{"quorvane", "help"}, true},
      {{"quorvane", "-V"}, true},
      {{"quorvane", "--minimized", "sync-all"}, true},
      {{"quorvane", "daemon"}, true},
      {{"quorvane", "Sync"}, false},
      {{"quorvane", "sync "}, false},
      {{"sync"}, false},  // the program path itself never counts
      {{"quorvane", "--version"}, true},
      {{"quorvane", "-v"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli::is_terminal_command_line(c.args), c.terminal) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace quorvane
