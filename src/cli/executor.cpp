/*
 * Carries out a decoded command and yields the process status. execute_command awaits sync and
 * sync-all directly, as they are coroutines' work, and sends the other commands through one
 * run_blocking call that dispatches on the variant. The pair and listing commands open the local
 * store themselves, while the account commands use connect_to_app, because they need a worker's
 * remote-control client besides the database. Messages go through the Console.
 */
#include "cli/executor.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <variant>

#include "base/rfc3339.h"
#include "base/uuid.h"
#include "cli/autostart_entry.h"
#include "cli/connection.h"
#include "cli/console.h"
#include "cli/shell_alias.h"
#include "cli/tables.h"
#include "cli/terminal_sync.h"
#include "commands/account_add.h"
#include "commands/account_manage.h"
#include "commands/sync_pairs.h"
#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "sidecar/rc_client.h"

namespace quorvane::cli {
namespace {

using DbHandle = std::shared_ptr<db::DbPool>;

// Writes the failure message itself, so a caller that gets nothing back just returns.
std::optional<DbHandle> open_store(const std::filesystem::path& data_dir, const Console& console) {
  auto db = db::DbPool::create(data_dir);
  if (!db) {
    console.err_line(kDbOpenFailed);
    return std::nullopt;
  }
  return std::move(*db);
}

// Takes account, paths and mode from the command line and fills the remaining settings with fixed
// defaults, since add-pair has no options for them. The mode must already be in the engine's
// words, such as "push"; decode has translated it.
db::SyncPair new_pair_record(const AddPair& c) {
  db::SyncPair pair;
  pair.id = uuid::new_v4();
  pair.account_id = c.account_id;
  pair.local_path = c.local_path;
  pair.remote_path = c.remote_path;
  pair.sync_mode = c.mode;
  pair.deletion_policy = "prompt";
  pair.change_detection = "mtime";
  pair.is_active = true;
  pair.max_deletion_guard = 50;
  pair.conflict_resolution = "newer";
  pair.sync_interval_seconds = 0;
  pair.versioning_enabled = false;
  pair.versioning_max_versions = 5;
  pair.created_at = rfc3339::now_text();
  pair.updated_at = rfc3339::now_text();
  return pair;
}

// The subcommands, one function each; the blocking ones run on the
// runtime's blocking pool.
struct Executor {
  std::filesystem::path data_dir;
  // A copy that shares its lock with the caller's Console, so output from both stays in order.
  Console console;

  void list_accounts() const {
    auto db = open_store(data_dir, console);
    if (!db) return;
    auto accounts = (*db)->list_accounts();
    if (!accounts) return;
    console.out_text(account_table(*accounts));
  }

  void list_pairs(const ListPairs& c) const {
    auto db = open_store(data_dir, console);
    if (!db) return;
    std::optional<std::string_view> filter;
    // The filter is a view into c.account_id, not a copy; c has to outlive the query below, which
    // it does as the caller's command.
    if (c.account_id) filter = *c.account_id;
    auto pairs = (*db)->list_sync_pairs(filter);
    if (!pairs) return;
    console.out_text(pair_table(*pairs));
  }

  // Nothing means the store could not be opened or read; an empty list means it was read and holds
  // no active pair. The ids are copied out, so the database handle taken here is let go before the
  // first sync begins.
  std::optional<std::vector<std::string>> active_pair_ids() const {
    auto db = open_store(data_dir, console);
    if (!db) return std::nullopt;
    auto pairs = (*db)->list_sync_pairs();
    if (!pairs) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& p : *pairs) {
      if (p.is_active) ids.push_back(p.id);
    }
    return ids;
  }

  void install() const {
    auto report = install_shell_alias();
    if (report) {
      console.out_line(*report);
    } else {
      // The error text can span several lines, since it may include the alias line to add by hand.
      console.err_line(report.error());
    }
  }

  void add_account(const AddAccount& c) const {
    auto connection = connect_to_app(data_dir, console);
    if (!connection) return;
    console.out_line(fmt::format("Adding account '{}' (provider: {})...", c.name, c.provider));
    commands::AccountAddRequest request;
    request.provider = c.provider;
    request.name = c.name;
    request.rclone_remote_name = c.remote;
    auto added = commands::accounts::add_account(*connection->db, *connection->rc, request);
    if (added) {
      console.out_line("Successfully added account. ID: " + added->id);
    } else {
      console.err_line("Failed to add account: " + added.error());
    }
  }

  // A removal that failed leaves the account (and its remote with the
  // credentials) in place; scripts must not take it for done.
  int remove_account(const RemoveAccount& c) const {
    auto connection = connect_to_app(data_dir, console);
    if (!connection) return kRemoveAccountFailed;
    console.out_line(fmt::format("Removing account {}...", c.id));
    auto removed = commands::accounts::remove_account(*connection->db, *connection->rc, c.id);
    if (!removed) {
      console.err_line("Failed to remove account: " + removed.error());
      return kRemoveAccountFailed;
    }
    // The result has two layers: the outer one tells whether the removal failed, the inner one
    // whether such an account existed. An unknown ID is reported on the error stream but gives
    // status 0; only a failed connection or removal gives kRemoveAccountFailed.
    if (!removed->has_value()) {
      console.err_line(fmt::format("No account with ID {} exists.", c.id));
    } else {
      console.out_line("Successfully removed account.");
    }
    return 0;
  }

  void add_pair(const AddPair& c) const {
    auto db = open_store(data_dir, console);
    if (!db) return;
    auto pair = new_pair_record(c);
    console.out_line("Adding sync pair...");
    // The record is moved in, so the ID is read from the returned pair afterwards.
    auto created = commands::sync::record_pair_created(**db, nullptr, std::move(pair));
    if (created) {
      console.out_line("Successfully created sync pair. ID: " + created->id);
    } else {
      console.err_line("Failed to create sync pair: " + created.error());
    }
  }

  void remove_pair(const RemovePair& c) const {
    auto db = open_store(data_dir, console);
    if (!db) return;
    console.out_line(fmt::format("Removing sync pair {}...", c.id));
    auto removed = commands::sync::record_pair_deleted(**db, nullptr, c.id);
    if (!removed) {
      console.err_line("Failed to remove sync pair: " + removed.error());
    } else if (!removed->has_value()) {
      // Same two layers as in remove_account: an error first, then an empty value when no pair has
      // this ID.
      console.err_line(fmt::format("No sync pair with ID {} exists.", c.id));
    } else {
      console.out_line("Successfully removed sync pair.");
    }
  }

  void enable_startup() const {
    auto done = write_autostart_entry();
    if (done) {
      console.out_line("Successfully enabled run at startup.");
    } else {
      console.err_line("Failed to enable run at startup: " + done.error().to_string());
    }
  }

  void disable_startup() const {
    auto done = remove_autostart_entry();
    if (done) {
      console.out_line("Successfully disabled run at startup.");
    } else {
      console.err_line("Failed to disable run at startup: " + done.error().to_string());
    }
  }
};

}  // namespace

// The parameters are taken by value because a coroutine keeps its own copies across suspensions.
// The lambdas below capture them by reference, which holds only because each run_blocking call is
// awaited before this frame ends.
runtime::Task<int> execute_command(CliCommand command, std::filesystem::path data_dir,
                                   Console console) {
  const Executor ex{data_dir, console};
  if (auto* c = std::get_if<Sync>(&command)) {
    co_return co_await sync_pair(data_dir, c->pair_id, c->auto_confirm, console,
                                 c->confirm_empty_root);
  }
  if (auto* c = std::get_if<SyncAll>(&command)) {
    // Opening and reading the store blocks, so it is moved off the coroutine's thread; the syncs
    // themselves are awaited here.
    auto ids = co_await runtime::run_blocking([&] { return ex.active_pair_ids(); });
    if (!ids) co_return 0;
    if (ids->empty()) {
      console.out_line("No active sync pairs found.");
      co_return 0;
    }
    int status = 0;
    // Pairs run one after another, and a pair that ends with a nonzero status does not stop the
    // rest. The last nonzero status is returned: results 0, 3, 0 give 3, and 4, 1 give 1.
    for (const auto& id : *ids) {
      console.out_line(fmt::format("--- Syncing pair {} ---", id));
      // sync-all has no --confirm-empty-root flag, so that argument is left at its default.
      const int synced = co_await sync_pair(data_dir, id, c->auto_confirm, console);
      if (synced != 0) status = synced;
    }
    co_return status;
  }
  co_return co_await runtime::run_blocking([&] {
    // Only remove_account changes this; the other commands dispatched here end with 0.
    int status = 0;
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          // The branches are chosen at compile time because each method accepts only its own
          // command type. An alternative without a branch would still compile, do nothing and
          // return 0.
          if constexpr (std::is_same_v<T, ListAccounts>) {
            ex.list_accounts();
          } else if constexpr (std::is_same_v<T, ListPairs>) {
            ex.list_pairs(c);
          } else if constexpr (std::is_same_v<T, Status>) {
            console.out_line("Feature coming soon!");
          } else if constexpr (std::is_same_v<T, Install>) {
            ex.install();
          } else if constexpr (std::is_same_v<T, AddAccount>) {
            ex.add_account(c);
          } else if constexpr (std::is_same_v<T, RemoveAccount>) {
            status = ex.remove_account(c);
          } else if constexpr (std::is_same_v<T, AddPair>) {
            ex.add_pair(c);
          } else if constexpr (std::is_same_v<T, RemovePair>) {
            ex.remove_pair(c);
          } else if constexpr (std::is_same_v<T, EnableStartup>) {
            ex.enable_startup();
          } else if constexpr (std::is_same_v<T, DisableStartup>) {
            ex.disable_startup();
          } else if constexpr (std::is_same_v<T, Daemon>) {
            console.err_line("Starting daemon is currently only supported via the main GUI app.");
          }
          // Sync and SyncAll were handled above.
        },
        command);
    return status;
  });
}

}  // namespace quorvane::cli
