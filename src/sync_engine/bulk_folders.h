#pragma once
// Staged uploads that go into place as whole folders. Placing file by file
// costs the worker a lookup, a rename and its bookkeeping per file; a folder
// of the staging area that holds nothing but new files of the batch, every
// one of them cleared to go into place, can instead be moved as it is: one
// rename on the remotes that can move folders, when the cloud has no folder
// of that name yet. Where it has one, rclone moves the files one by one, as
// the move of named files would.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/records.h"

namespace quorvane::sync_engine::orchestrator::bulk {

// How many of a batch's bulk uploads lie below each folder, at any depth,
// and whether all of them are new files.
class UploadFolders {
 public:
  UploadFolders(const std::vector<db::SyncOperation>& ops, const std::vector<std::size_t>& indices);

  [[nodiscard]] std::size_t files_below(const std::string& folder) const;
  [[nodiscard]] bool only_new_below(const std::string& folder) const;

 private:
  struct Below {
    std::size_t files = 0;
    bool only_new = true;
  };
  std::unordered_map<std::string, Below> below_;
};

// One chunk's cleared uploads split into folders that move whole and files
// that move on their own.
struct FolderPlan {
  static constexpr std::size_t kAlone = static_cast<std::size_t>(-1);
  std::vector<std::string> whole;  // never one inside another
  std::vector<std::size_t> owner;  // per path: its folder in `whole`, or kAlone
};

// For the target paths `cleared` of one chunk: the shallowest folder above
// each path whose uploads in the whole batch are all new and all among
// `cleared`. A staged folder like that holds nothing else: its files came
// from the batch's one copy job, which carried only the batch's uploads.
[[nodiscard]] FolderPlan whole_folders(const UploadFolders& batch,
                                       const std::vector<std::string>& cleared);

// The uploads at `indices` in runs for placing: a run ends once it holds
// kPlaceChunk files and the next file lies in another folder, or at twice
// that size, so a folder usually falls within one run.
[[nodiscard]] std::vector<std::vector<std::size_t>> folder_chunks(
    const std::vector<db::SyncOperation>& ops, const std::vector<std::size_t>& indices);

}  // namespace quorvane::sync_engine::orchestrator::bulk
