#include "sync_engine/root_check.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "db/db_pool.h"
#include "sidecar/rc_client.h"
#include "sync_engine/ignore.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::root_check";

std::string local_refusal(const std::filesystem::path& folder) {
  return fmt::format("local folder {} {}", folder.string(), kEmptyRootRefusal);
}

std::string remote_refusal(std::string_view fs, std::string_view folder) {
  return fmt::format("remote folder {}{} {}", fs, folder, kEmptyRootRefusal);
}

// True only for a folder that can be read and holds nothing but the
// program's own folders (archive, versions, partial downloads), which are no
// user's files: an unreadable or missing folder is the diff's to report.
bool is_empty_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!is_always_ignored(it->path().filename().string())) return false;
  }
  return !ec;
}

bool lists_empty(const std::vector<sidecar::ListItem>& items) {
  return std::all_of(items.begin(), items.end(),
                     [](const sidecar::ListItem& item) { return is_always_ignored(item.name); });
}

}  // namespace

std::optional<std::uint64_t> stat_root_device(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

namespace orchestrator {

std::optional<DiffError> check_roots(const db::DbPool& db, const sidecar::RcClient& rc,
                                     const RootCheckRequest& request,
                                     const RootDeviceProbe& probe) {
  // With nothing synced yet, an empty side is simply where the first sync
  // starts from.
  auto synced = db.has_file_metadata(request.pair_id);
  if (!synced) return DiffError::database(synced.error().to_string());
  if (!*synced) return std::nullopt;

  // Only the side whose emptiness the plan would carry over as deletions is
  // asked: a download-only pair never deletes in the cloud.
  if (request.mode != SyncMode::DownloadOnly) {
    if (is_empty_folder(request.local_folder)) {
      QV_WARN(kTarget, "Local folder {} of pair {} is empty while its baseline holds files",
              request.local_folder.string(), request.pair_id);
      return DiffError::io_text(local_refusal(request.local_folder));
    }
    auto recorded = db.get_root_device(request.pair_id);
    if (!recorded) return DiffError::database(recorded.error().to_string());
    // A record made for another folder (the pair was moved) says nothing here.
    if (*recorded && (*recorded)->local_path == request.local_folder.string()) {
      const auto device = probe(request.local_folder);
      if (device && *device != (*recorded)->device) {
        QV_WARN(kTarget, "Local folder {} of pair {} is on device {}, was on {} at its last sync",
                request.local_folder.string(), request.pair_id, *device, (*recorded)->device);
        return DiffError::io_text(local_refusal(request.local_folder));
      }
    }
  }

  if (!request.scoped && request.mode != SyncMode::UploadOnly && !request.remote_in_diff) {
    auto listed = rc.list_dir(request.remote_fs, request.remote_folder, request.config);
    if (listed && lists_empty(*listed)) {
      QV_WARN(kTarget, "Remote folder {}{} of pair {} lists empty while its baseline holds files",
              request.remote_fs, request.remote_folder, request.pair_id);
      return remote_root_refusal(request.remote_fs, request.remote_folder);
    }
  }
  return std::nullopt;
}

DiffError remote_root_refusal(std::string_view fs, std::string_view folder) {
  return DiffError::rclone(remote_refusal(fs, folder));
}

void record_root_device(const db::DbPool& db, const std::string& pair_id,
                        const std::filesystem::path& local_folder, const RootDeviceProbe& probe) {
  const auto device = probe(local_folder);
  if (!device) return;
  auto stored = db.set_root_device(pair_id, db::RootDevice{local_folder.string(), *device});
  if (!stored) {
    QV_WARN(kTarget, "Failed to record the device of the local folder of pair {}: {}", pair_id,
            stored.error().to_string());
  }
}

}  // namespace orchestrator
}  // namespace quorvane::sync_engine
