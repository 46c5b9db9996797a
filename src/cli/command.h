#pragma once
// One decoded terminal subcommand. Texts are taken exactly as typed (the
// empty text included); flags are false unless given.

#include <optional>
#include <string>
#include <variant>

namespace quorvane::cli {

struct ListAccounts {};
struct ListPairs {
  std::optional<std::string> account_id;
};
struct Sync {
  std::string pair_id;
  bool auto_confirm = false;
  // The user confirmed that the pair's folder is meant to be empty (or on
  // another disk) now.
  bool confirm_empty_root = false;
};
struct SyncAll {
  bool auto_confirm = false;
};
struct Status {};
struct Install {};
struct AddAccount {
  std::string provider;
  std::string name;
  std::string remote;
};
struct RemoveAccount {
  std::string id;
};
struct AddPair {
  std::string account_id;
  std::string local_path;
  std::string remote_path;
  std::string mode;  // the engine's word: "bidirectional", "push" or "pull"
};
struct RemovePair {
  std::string id;
};
struct EnableStartup {};
struct DisableStartup {};
struct Daemon {};

// No subcommand at all (a bare terminal word such as "-V" that did not end
// the process) decodes to nothing.
using CliCommand =
    std::variant<ListAccounts, ListPairs, Sync, SyncAll, Status, Install, AddAccount, RemoveAccount,
                 AddPair, RemovePair, EnableStartup, DisableStartup, Daemon>;

}  // namespace quorvane::cli
