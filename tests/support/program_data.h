#pragma once
// The data folder of the built program inside a temporary home, filled as
// the application leaves it for its terminal client: the connection file of
// a running rclone worker and a store holding the account the pairs are made
// for. Also the id `add-pair` prints.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "db/db_pool.h"
#include "support/program_run.h"
#include "support/rclone_fixture.h"
#include "support/temp_dir.h"

namespace quorvane::test {

// Where the program keeps its data, relative to HOME.
inline std::filesystem::path program_data_rel() { return ".local/share/com.quorvane.client"; }

// The worker's port and credentials where the terminal client looks for them,
// readable by the owner only, as the application writes them.
inline Status write_connection_file(const TempDir& home, const RcloneFixture& rclone) {
  const std::string text = fmt::format(R"({{"port":{},"user":"{}","pass":"{}"}})", rclone.port(),
                                       rclone.user(), rclone.pass());
  const auto file = home.write(program_data_rel() / ".quorvane-ipc.json", text);
  if (::chmod(file.c_str(), 0600) != 0) {
    return err(fmt::format("cannot make {} owner-only: {}", file.string(), std::strerror(errno)));
  }
  return ok();
}

// The store in `data_dir` with the account "acc-local" on the alias remote
// "cloud", quick job polling, no battery saver, and at most `deletion_guard`
// deletions of one sync without asking.
inline Result<std::shared_ptr<db::DbPool>> store_with_local_account(
    const std::filesystem::path& data_dir, std::string_view deletion_guard) {
  auto db = db::DbPool::create(data_dir);
  if (!db) return err(db.error().to_string());
  db::Account account;
  account.id = "acc-local";
  account.name = "Local folder";
  account.provider = "alias";
  account.rclone_remote_name = "cloud";
  account.status = "idle";
  account.created_at = "2026-01-01T00:00:00Z";
  if (auto inserted = (*db)->insert_account(account); !inserted) {
    return err(inserted.error().to_string());
  }
  const std::pair<std::string_view, std::string_view> settings[] = {
      {"performanceProfile", "Custom"},
      {"jobPollIntervalMs", "100"},
      {"batterySaverEnabled", "false"},
      {"globalMaxDeletionGuard", deletion_guard}};
  for (const auto& [key, value] : settings) {
    if (auto set = (*db)->set_setting(key, value); !set) {
      return err(set.error().to_string());
    }
  }
  return std::move(*db);
}

// The id of the pair `add-pair` reports it created; empty when it reports
// none.
inline std::string created_pair_id(const ProgramRun& added) {
  constexpr std::string_view kPrefix = "Successfully created sync pair. ID: ";
  const auto at = added.out.find(kPrefix);
  if (at == std::string::npos) return {};
  return added.out.substr(at + kPrefix.size(), 36);
}

}  // namespace quorvane::test
