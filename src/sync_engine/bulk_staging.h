#pragma once
// The staging folders of bulk transfers, and the file lists that name what a
// bulk job moves.
//
// A bulk copy writes every file of the batch under
// "<pair folder>/.quorvane-part-<batch id>/<relative path>" on the receiving
// side, never under a real name: rclone writes local and SFTP destinations
// in place, so a worker killed mid-copy leaves cut-short files only there.
// The scan, the listing and the watcher never sync names with that prefix.
// The folder goes when its batch ends; a folder left by a killed batch goes
// with the pair's next batch, which holds the pair's lock.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "base/rfc3339.h"
#include "sync_engine/errors.h"

namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::sync_engine::orchestrator {

// ".quorvane-part-<batch id>": the staging folder of a batch.
[[nodiscard]] std::string staging_folder_name(std::string_view batch_id);

// The rclone name of `folder` inside `remote_fs` ("remote:" or a path).
[[nodiscard]] std::string folder_fs(std::string_view remote_fs, std::string_view folder);

// A private file (mode 0600) that names relative paths, one a line, for a
// bulk job to read; removed with the object.
class FileList {
 public:
  // Written below $XDG_RUNTIME_DIR, else the temporary folder, or `folder`
  // when given.
  [[nodiscard]] static Result<FileList, SyncError> write(
      const std::vector<std::string>& paths, const std::optional<std::filesystem::path>& folder);
  FileList(FileList&& other) noexcept;
  FileList& operator=(FileList&& other) noexcept;
  FileList(const FileList&) = delete;
  ~FileList();
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit FileList(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Makes the batch's empty staging folder in the open pair folder `root` (a
// leftover of the same name goes first) and opens it. Blocking.
[[nodiscard]] Result<process::OwnedFd, SyncError> make_local_staging(int root,
                                                                     const std::string& name);

// Removes the folder `name` in the open folder `dir` with everything in it,
// never following a link. Failures are logged. Blocking.
void remove_local_tree(int dir, const std::string& name);

// Removes the remote staging folder `name` of `folder`; one that is not
// there is fine. Failures are logged. Blocking.
void remove_remote_staging(const sidecar::RcClient& rc, const std::string& remote_fs,
                           const std::string& folder, const std::string& name,
                           const nlohmann::json* config);

// Where the staging folders earlier batches of a pair left are looked for.
struct StagingSweep {
  std::filesystem::path local_folder;
  const sidecar::RcClient* rc = nullptr;  // the remote side is skipped without one
  std::string remote_fs;
  std::string remote_folder;
  const nlohmann::json* config = nullptr;
  // Batches whose staging folders are in use.
  std::unordered_set<std::string> own_batches;
  // Whether an id names a batch of this pair in the journal. Only those
  // folders go: a folder of that shape the journal does not know may hold
  // someone's files.
  std::function<bool(std::string_view batch_id)> is_pair_batch;
  // When set, only folders last changed before it go (on that side): a
  // folder another pair writes in too may hold that pair's running batch.
  std::optional<rfc3339::SysTime> local_written_before;
  std::optional<rfc3339::SysTime> remote_written_before;
};

// Removes the leftover staging folders at the top of both pair folders;
// returns their names. Failures are logged, never returned. Blocking.
std::vector<std::string> remove_leftover_staging(const StagingSweep& sweep);

}  // namespace quorvane::sync_engine::orchestrator
