#pragma once
// The roots of a pair before a diff may read their emptiness as "everything
// was deleted here". A mount point whose disk is not mounted is an existing,
// empty folder (or one on another device than before), and a cloud folder
// can list empty after an outside mishap: planned as they are, either would
// delete the other side's copies. Such a root is refused like a missing one,
// until the user confirms that the emptiness is real.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sync_engine/differ.h"
#include "sync_engine/errors.h"

namespace quorvane::db {
class DbPool;
}
namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::sync_engine {

// What the refusal says after the folder's name; callers recognise a refusal
// that the user may confirm by it.
inline constexpr std::string_view kEmptyRootRefusal =
    "looks unmounted or emptied; nothing was planned";

// The device (st_dev) a folder is on; nothing when it cannot be read.
using RootDeviceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// The production probe: stat(2) of the folder.
[[nodiscard]] std::optional<std::uint64_t> stat_root_device(const std::filesystem::path& folder);

struct RootCheckRequest {
  std::string pair_id;
  std::string remote_fs;  // "name:"
  std::string remote_folder;
  std::filesystem::path local_folder;
  // A scoped preview never deletes locally, so an empty remote root cannot
  // hurt it; the local root is checked all the same.
  bool scoped = false;
  // An empty side matters only where its emptiness would be carried over as
  // deletions: an upload-only pair puts an emptied cloud back from the local
  // files, a download-only pair an emptied folder from the cloud.
  SyncMode mode = SyncMode::TwoWay;
  std::optional<nlohmann::json> config;
  // The diff's own listing tells an emptied remote folder (see
  // DiffRequest::refuse_empty_remote): the remote side is not asked here.
  bool remote_in_diff = false;
};

namespace orchestrator {

// The refusal of an emptied remote folder.
[[nodiscard]] DiffError remote_root_refusal(std::string_view fs, std::string_view folder);

// The refusal, or nothing when the diff may run. A local folder that cannot
// be read is left to the diff's own missing-root check; a remote folder that
// cannot be listed to the diff's listing. Blocking (store, file system and
// one remote-control call).
[[nodiscard]] std::optional<DiffError> check_roots(const db::DbPool& db,
                                                   const sidecar::RcClient& rc,
                                                   const RootCheckRequest& request,
                                                   const RootDeviceProbe& probe);

// Stores the device the pair's local folder is on now, as the reference of
// later checks. A failure is logged: the next check then compares against the
// older record, which errs on the side of asking. Blocking.
void record_root_device(const db::DbPool& db, const std::string& pair_id,
                        const std::filesystem::path& local_folder, const RootDeviceProbe& probe);

}  // namespace orchestrator
}  // namespace quorvane::sync_engine
