/*
 * Builds a CLI11 parser bound to a Values object, runs it, and decodes the filled values into a
 * CliCommand or into text plus an exit status. parse_command_line drives the sequence: it handles
 * the word "help" and unknown first words itself, then builds on the parser's exceptions for help,
 * version and usage errors. Nothing is printed here; the caller gets the texts in a ParseOutcome.
 * A new subcommand needs an entry in the word list, a definition in build_definition and a branch
 * in decode.
 */
#include "cli/definition.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <sstream>

#include "base/version.h"

namespace quorvane::cli {
namespace {

// Must name each subcommand that build_definition adds, or is_terminal_command_line will not
// recognise it. The array size has to match the entries: with too few, the remaining elements
// would be empty views, and an empty argument would then count as a terminal word.
constexpr std::array<std::string_view, 18> kTerminalWords = {"-h",
                                                             "--help",
                                                             "help",
                                                             "-V",
                                                             "--version",
                                                             "list-accounts",
                                                             "list-pairs",
                                                             "sync",
                                                             "sync-all",
                                                             "status",
                                                             "install",
                                                             "add-account",
                                                             "remove-account",
                                                             "add-pair",
                                                             "remove-pair",
                                                             "enable-startup",
                                                             "disable-startup",
                                                             "daemon"};

constexpr std::string_view kHelpWord = "help";

std::string version_text() { return std::string(kProgramName) + " " + QUORVANE_VERSION; }
constexpr std::string_view kModeHelp = "Sync mode (two-way, local-to-cloud, cloud-to-local)";

// The values the parser fills in; decoded into a CliCommand afterwards.
struct Values {
  // Stays empty both when the option is absent and when its value is empty; decode tells the two
  // apart by the option's count.
  std::string list_pairs_account_id;
  std::string sync_pair_id;
  bool sync_auto_confirm = false;
  bool sync_confirm_empty_root = false;
  bool sync_all_auto_confirm = false;
  AddAccount add_account;
  RemoveAccount remove_account;
  AddPair add_pair;
  RemovePair remove_pair;
};

// The options in app hold references into values, so a Definition must stay at one address while
// it is parsed. That is why it is built on the heap and handed around by unique_ptr. The raw
// option pointer belongs to app and is valid as long as app is.
struct Definition {
  std::unique_ptr<CLI::App> app;
  Values values;
  CLI::Option* list_pairs_account_id = nullptr;
};

CLI::App* add_subcommand(CLI::App& app, const char* name, const char* about) {
  return app.add_subcommand(name, about);
}

// Declares the whole command line and binds each argument to a field of Values. Nothing is parsed
// yet; the fields get their content during app.parse.
std::unique_ptr<Definition> build_definition(const std::string& program) {
  auto def = std::make_unique<Definition>();
  def->app = std::make_unique<CLI::App>(std::string(kAbout), program);
  CLI::App& app = *def->app;
  Values& v = def->values;
  // Zero subcommands are allowed so that a bare call parses without error and parse_command_line
  // can answer with the root help; more than one is refused.
  app.require_subcommand(0, 1);
  app.set_version_flag("-V,--version", version_text());
  app.footer(std::string(kExitStatusHelp));

  add_subcommand(app, "list-accounts", "List accounts");

  auto* list_pairs = add_subcommand(app, "list-pairs", "List sync pairs");
  // Kept so that decode can ask whether the option was given at all.
  def->list_pairs_account_id =
      list_pairs->add_option("--account-id", v.list_pairs_account_id)->type_name("ACCOUNT_ID");

  auto* sync = add_subcommand(app, "sync", "Run sync for a pair");
  sync->add_option("PAIR_ID", v.sync_pair_id)->required();
  sync->add_flag("--auto-confirm", v.sync_auto_confirm);
  sync->add_flag("--confirm-empty-root", v.sync_confirm_empty_root,
                 "Sync even though the pair's local or cloud folder looks unmounted or emptied");

  auto* sync_all = add_subcommand(app, "sync-all", "Sync all active pairs");
  sync_all->add_flag("--auto-confirm", v.sync_all_auto_confirm);

  add_subcommand(app, "status", "Show sync status");
  add_subcommand(app, "install", "Install CLI alias to shell configuration (.zshrc, .bashrc)");

  auto* add_account = add_subcommand(app, "add-account", "Add a new account");
  add_account
      ->add_option("PROVIDER", v.add_account.provider,
                   "Cloud provider (e.g. drive, onedrive, s3, dropbox)")
      ->required();
  add_account->add_option("NAME", v.add_account.name, "Display name for the account")->required();
  add_account
      ->add_option("-r,--remote", v.add_account.remote, "Internal Rclone remote name to generate")
      ->type_name("REMOTE")
      ->required();

  auto* remove_account = add_subcommand(app, "remove-account", "Remove an existing account");
  remove_account->add_option("ID", v.remove_account.id, "ID of the account to remove")->required();

  auto* add_pair = add_subcommand(app, "add-pair", "Add a new sync pair");
  add_pair
      ->add_option("-a,--account-id", v.add_pair.account_id, "Account ID associated with this pair")
      ->type_name("ACCOUNT_ID")
      ->required();
  add_pair->add_option("-l,--local-path", v.add_pair.local_path, "Absolute local filesystem path")
      ->type_name("LOCAL_PATH")
      ->required();
  add_pair
      ->add_option("-r,--remote-path", v.add_pair.remote_path,
                   "Cloud path (e.g. remote:/path/to/folder)")
      ->type_name("REMOTE_PATH")
      ->required();
  // The engine reads only its own words; a help word it does not know would
  // silently sync both ways, so anything else is a usage error.
  add_pair->add_option("-m,--mode", v.add_pair.mode, std::string(kModeHelp))
      ->type_name("MODE")
      ->required()
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // An empty string accepts the value, other text becomes the error message. The value
            // itself is left as typed: decode does the translation, and it would find nothing if
            // "two-way" had already been turned into "bidirectional" here.
            if (engine_sync_mode(value)) return {};
            return "Invalid sync mode '" + value +
                   "': expected one of two-way, local-to-cloud, cloud-to-local";
          },
          "", "MODE"));

  auto* remove_pair = add_subcommand(app, "remove-pair", "Remove an existing sync pair");
  remove_pair->add_option("ID", v.remove_pair.id, "ID of the sync pair to remove")->required();

  add_subcommand(app, "enable-startup", "Enable running Quorvane on system startup");
  add_subcommand(app, "disable-startup", "Disable running Quorvane on system startup");
  add_subcommand(app, "daemon", "Run as background daemon");
  return def;
}

// Turns the parsed values into the matching command type, or nothing when no subcommand was given.
// It must run after a successful parse, since it relies on required arguments being present and
// the mode being checked.
std::optional<CliCommand> decode(const Definition& def) {
  const CLI::App& app = *def.app;
  const Values& v = def.values;
  // Without an argument this returns the subcommands that were parsed, unlike get_subcommands({})
  // below, which returns the declared ones.
  auto subs = app.get_subcommands();
  if (subs.empty()) return std::nullopt;
  const std::string& name = subs.front()->get_name();
  if (name == "list-accounts") return ListAccounts{};
  if (name == "list-pairs") {
    ListPairs c;
    // Leaves account_id empty unless the option appeared, so "no filter" and a given value stay
    // distinct.
    if (def.list_pairs_account_id->count() > 0) c.account_id = v.list_pairs_account_id;
    return c;
  }
  if (name == "sync") return Sync{v.sync_pair_id, v.sync_auto_confirm, v.sync_confirm_empty_root};
  if (name == "sync-all") return SyncAll{v.sync_all_auto_confirm};
  if (name == "status") return Status{};
  if (name == "install") return Install{};
  if (name == "add-account") return v.add_account;
  if (name == "remove-account") return v.remove_account;
  if (name == "add-pair") {
    AddPair c = v.add_pair;
    // Dereferenced without a test because the validator on --mode lets through only words that
    // engine_sync_mode knows. For example "local-to-cloud" is stored as "push".
    c.mode = *engine_sync_mode(c.mode);
    return c;
  }
  if (name == "remove-pair") return v.remove_pair;
  if (name == "enable-startup") return EnableStartup{};
  if (name == "disable-startup") return DisableStartup{};
  // Whatever name is left is taken as "daemon". A new subcommand needs its branch above this line,
  // or it would be decoded as Daemon.
  return Daemon{};
}

// The usage line of the command the failure belongs to: the subcommand that
// was reached, else the root.
std::string usage_line(const CLI::App& app, const std::string& program) {
  const CLI::App* target = &app;
  std::string name = program;
  // The empty filter lists all declared subcommands, and parsed() picks the one reached. For
  // "quorvane add-pair" with its options missing, the usage line is that of add-pair under the
  // name "quorvane add-pair"; if none was reached, the root and the bare program name remain.
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->parsed()) {
      target = sub;
      name += " " + sub->get_name();
      break;
    }
  }
  return CLI::Formatter().make_usage(target, name);
}

// Leaves command empty, which tells the caller to end with the exit code, here 2. The message goes
// to err, followed by the usage line and a pointer to --help.
ParseOutcome usage_error(const std::string& message, const std::string& usage) {
  ParseOutcome outcome;
  outcome.exit_code = kUsageExitCode;
  outcome.err = "error: " + message + "\n\n" + usage + "\nFor more information, try '--help'.\n";
  return outcome;
}

}  // namespace

// Starts at 1 to skip the program path and looks at each later position, so "quorvane --minimized
// sync" is a terminal command line while "quorvane --minimized" is not.
bool is_terminal_command_line(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    for (auto word : kTerminalWords) {
      if (args[i] == word) return true;
    }
  }
  return false;
}

// Translates one way only: given an engine word such as "push" it returns nothing, so a mode must
// pass through it exactly once.
std::optional<std::string> engine_sync_mode(std::string_view cli_mode) {
  if (cli_mode == "two-way") return "bidirectional";
  if (cli_mode == "local-to-cloud") return "push";
  if (cli_mode == "cloud-to-local") return "pull";
  return std::nullopt;
}

// Tries the cases in a fixed order: the help word, an unknown first word, then the parser. The
// result holds either a command to run or the text and status to end with.
ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  const std::string program = args.empty()
                                  ? std::string(kProgramName)
                                  : std::filesystem::path(args.front()).filename().string();
  // A program path ending in a slash has an empty file name; the parser is then named with
  // kProgramName.
  auto def = build_definition(program.empty() ? std::string(kProgramName) : program);
  CLI::App& app = *def->app;

  // "help" and "help SUBCOMMAND" as the first word: the help of the root or
  // of that subcommand. Anywhere else "help" is an ordinary value.
  if (args.size() >= 2 && args[1] == kHelpWord) {
    ParseOutcome outcome;
    if (args.size() == 2) {
      outcome.out = app.help();
      return outcome;
    }
    CLI::App* sub = nullptr;
    try {
      // An unknown name is reported by an exception, which is swallowed so that sub stays null and
      // the usage error below covers it.
      sub = app.get_subcommand(args[2]);
    } catch (const CLI::OptionNotFound&) {
    }
    // Names the first word that does not fit: "help foo" complains about "foo", while "help sync
    // extra" finds sync and complains about "extra".
    if (sub == nullptr || args.size() > 3) {
      const std::string& bad = sub == nullptr ? args[2] : args[3];
      return usage_error("unrecognized subcommand '" + bad + "'",
                         CLI::Formatter().make_usage(&app, program + " help"));
    }
    outcome.out = sub->help(program);
    return outcome;
  }

  // A first word that is neither an option nor a subcommand is refused as
  // such, before the parser looks for the subcommand further on.
  if (args.size() >= 2 && !args[1].empty() && args[1].front() != '-') {
    // With "quorvane foo sync" this reports "foo". Options and an empty first argument skip the
    // check and go to the parser.
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == args[1];
    if (!known) {
      return usage_error("unrecognized subcommand '" + args[1] + "'",
                         CLI::Formatter().make_usage(&app, program));
    }
  }

  // Drops the program path, which the vector form of parse does not expect. The arguments "sync
  // p1" become {"p1", "sync"} after the reversal.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  std::reverse(rest.begin(), rest.end());  // the parser consumes from the back
  try {
    // The handlers below must keep their order: the help and version exceptions derive from
    // ParseError, so catching that first would turn --help into a usage error with status 2.
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    ParseOutcome outcome;
    std::ostringstream out;
    std::ostringstream err;
    // Given string streams, exit() writes the help there instead of to the process's output, and
    // returns the status for a help request.
    outcome.exit_code = app.exit(CLI::CallForHelp(), out, err);
    outcome.out = out.str();
    return outcome;
  } catch (const CLI::CallForVersion& e) {
    ParseOutcome outcome;
    // The exception's text is the version string without a line break.
    outcome.out = std::string(e.what()) + "\n";
    return outcome;
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what(), usage_line(app, program));
  }
  ParseOutcome outcome;
  outcome.command = decode(*def);
  if (!outcome.command) {
    // Only terminal words that are not subcommands can lead here; the root's
    // help says what there is.
    outcome.out = app.help();
  }
  return outcome;
}

}  // namespace quorvane::cli
