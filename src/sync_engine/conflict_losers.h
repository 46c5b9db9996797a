#pragma once
// The losing side of a path that changed on both sides and that the pair's
// conflict rule (or the user's stored choice) settled as an upload or a
// download. The side that loses holds someone's edit, so it is kept in the
// version history before it is replaced, whether or not the pair keeps
// versions: a local file is moved there, a cloud file is first downloaded
// there. A path changed on one side only replaces nothing written since the
// last sync and keeps no version unless the pair asks for versions.
//
// The diff's decision is not stored with the batch, so execution tells a
// loser by the same test the diff used: the side being replaced no longer
// matches the baseline of the last sync (or there is none).

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "db/records.h"
#include "runtime/task.h"
#include "sync_engine/baseline.h"
#include "sync_engine/errors.h"
#include "sync_engine/remote_jobs.h"

namespace quorvane::sync_engine {

// One loser kept by a batch.
struct KeptLoser {
  std::string relative_path;
  bool local_side = true;  // false: the cloud's version was kept
  std::string version_path;
};

// What a batch needs to tell losers, and where it notes the ones it kept.
// Shared by the batch's concurrent operations.
class ConflictLosers {
 public:
  ConflictLosers(std::vector<db::FileMetadata> baseline, bool safe_mode);

  // Blocking. Whether the local file a download is about to replace holds an
  // edit since the last sync.
  [[nodiscard]] bool local_file_loses(const std::string& relative_path,
                                      const std::filesystem::path& file) const;
  // Whether the cloud file an upload is about to replace changed since the
  // last sync; `hash_type` is the type both sides agreed on, if any.
  [[nodiscard]] bool remote_file_loses(const std::string& relative_path,
                                       const sidecar::ListItem& item,
                                       const std::optional<std::string>& hash_type) const;

  // Whether hashes take part in telling a change, as in the pair's diff.
  [[nodiscard]] bool safe_mode() const { return safe_mode_; }

  void note(KeptLoser kept);
  // The losers kept so far, ordered by path.
  [[nodiscard]] std::vector<KeptLoser> kept() const;

 private:
  std::unordered_map<std::string, db::FileMetadata> baseline_;
  bool safe_mode_ = false;
  mutable std::mutex mutex_;
  std::vector<KeptLoser> kept_;
};

// Where the loser of an upload goes, and how.
struct RemoteLoserContext {
  const orchestrator::JobRunner* runner = nullptr;
  const BaselineContext* baseline = nullptr;
  std::filesystem::path trash_root;
  std::uint32_t versions_to_keep = 5;
  ConflictLosers* losers = nullptr;
};

namespace orchestrator {

// Before an upload replaces a cloud file that changed since the last sync:
// downloads that file into the version history. A failure fails the upload,
// which then replaces nothing.
[[nodiscard]] runtime::Task<Result<void, SyncError>> keep_remote_loser(
    const RemoteLoserContext& context, const db::SyncOperation& operation);
// The same, for a cloud file already looked at: `listed` is what a listing
// with loser_hash_type() found at the target, nothing when no file is there.
[[nodiscard]] runtime::Task<Result<void, SyncError>> keep_remote_loser(
    const RemoteLoserContext& context, const db::SyncOperation& operation,
    const std::optional<sidecar::ListItem>& listed);
// The hash the look at a replaced cloud file needs: like the diff, only a
// pair that compares contents asks for one, which some remotes compute by
// reading the whole file.
[[nodiscard]] std::optional<std::string> loser_hash_type(const RemoteLoserContext& context);

// The summary line of the losers a batch kept: which paths the conflict rule
// decided and where the other version went; empty when none.
[[nodiscard]] std::string kept_losers_line(std::string_view rule,
                                           const std::vector<KeptLoser>& kept);

}  // namespace orchestrator
}  // namespace quorvane::sync_engine
