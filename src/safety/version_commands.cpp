/*
 * Runs the list and restore commands of the version history, writing a telemetry start line and
 * then a success or error line for each, and turning a TrashError into text for the caller. A
 * restore reads the pair id out of the version path, looks that pair up in the database, and
 * passes its local folder and version limit to restore_version, which does the file work.
 */
#include "safety/version_commands.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "db/db_pool.h"
#include "telemetry/telemetry.h"

namespace quorvane::safety {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// The folder a pair's relative paths start from. A pair of one file names
// the file itself; its versions are named by the file's name alone.
fs::path local_folder_of(const db::SyncPair& pair, const std::string& relative_path) {
  fs::path local(pair.local_path);
  struct stat st {};
  const bool is_folder = ::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // A pair path of /home/a/notes.txt with the version name notes.txt gives /home/a, so that
  // joining the name again leads back to the file. A failed stat counts as no folder, so this
  // still works after the file was deleted.
  if (!is_folder && local.filename() == relative_path) return local.parent_path();
  return local;
}

}  // namespace

Result<std::vector<VersionEntry>, std::string> safety_version_list(const TrashRoot& trash) {
  constexpr std::string_view kAction = "safety_version_list";
  telemetry::action_start(kAction, Json::object());
  auto entries = list_versions(trash.path());
  if (!entries) {
    const std::string text = entries.error().to_string();
    telemetry::action_error(kAction, text, Json::object());
    return err(text);
  }
  telemetry::action_success(kAction, Json{{"count", entries->size()}});
  return std::move(*entries);
}

Status safety_version_restore(const db::DbPool& db, const TrashRoot& trash,
                              const std::string& version_path) {
  constexpr std::string_view kAction = "safety_version_restore";
  const Json context{{"versionPath", version_path}};
  telemetry::action_start(kAction, context);
  const auto fail = [&](std::string text) -> Status {
    telemetry::action_error(kAction, text, context);
    return err(std::move(text));
  };
  auto version = parse_version_path(trash.path(), version_path);
  if (!version) return fail(version.error().to_string());
  auto pair = db.get_sync_pair(version->pair_id);
  if (!pair) return fail(pair.error().to_string());
  if (!pair->has_value())
    return fail(fmt::format("Sync pair {} no longer exists", version->pair_id));
  const db::SyncPair& p = **pair;
  // A negative limit becomes 0, which save_version takes as keeping all versions; a plain cast
  // would turn -1 into 4294967295.
  const std::uint32_t keep =
      p.versioning_max_versions < 0 ? 0u : static_cast<std::uint32_t>(p.versioning_max_versions);
  auto restored =
      restore_version(trash.path(), version_path, local_folder_of(p, version->relative_path), keep);
  if (!restored) return fail(restored.error().to_string());
  telemetry::action_success(kAction, Json{{"versionPath", version_path}});
  return ok();
}

}  // namespace quorvane::safety
