#include "cli/cli.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace quorvane::cli {
namespace {

constexpr std::array<std::string_view, 18> kTerminalWords = {
    "-h",     "--help",         "help",       "-V",          "--version",
    "list-accounts", "list-pairs", "sync",   "sync-all",    "status",
    "install", "add-account",   "remove-account", "add-pair", "remove-pair",
    "enable-startup", "disable-startup", "daemon"};

constexpr std::string_view kAbout = "Quorvane - Safe multi-cloud sync";

}  // namespace

bool is_terminal_command_line(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    for (auto word : kTerminalWords) {
      if (args[i] == word) return true;
    }
  }
  return false;
}

bool run_from_args(const std::vector<std::string>& args) {
  if (!is_terminal_command_line(args)) return false;
  // The subcommands arrive with the terminal client; until then the words are
  // recognised (so no window opens) and answered plainly.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-V" || args[i] == "--version") {
      std::printf("quorvane %s\n", QUORVANE_VERSION);
      return true;
    }
    if (args[i] == "-h" || args[i] == "--help" || args[i] == "help") {
      std::printf("%.*s\n\nUsage: quorvane [COMMAND]\n", static_cast<int>(kAbout.size()),
                  kAbout.data());
      return true;
    }
  }
  std::fprintf(stderr, "Error: this command is not available in this build yet.\n");
  return true;
}

}  // namespace quorvane::cli
