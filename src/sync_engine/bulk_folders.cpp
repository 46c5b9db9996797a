#include "sync_engine/bulk_folders.h"

#include <string_view>
#include <utility>

#include "sync_engine/bulk_steps.h"
#include "sync_engine/diff_records.h"

namespace quorvane::sync_engine::orchestrator::bulk {
namespace {

// The folder `path` lies in; empty at the top of the pair folder.
std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Calls f("a") then f("a/b") for "a/b/c.txt": every folder above `path`,
// the shallowest first; stops early when f returns false.
template <class F>
void for_each_folder_above(const std::string& path, F f) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (!f(path.substr(0, slash))) return;
  }
}

}  // namespace

UploadFolders::UploadFolders(const std::vector<db::SyncOperation>& ops,
                             const std::vector<std::size_t>& indices) {
  for (const std::size_t i : indices) {
    const bool is_new = ops[i].operation_type == kOpCreate;
    for_each_folder_above(ops[i].target_path, [&](std::string folder) {
      Below& below = below_[std::move(folder)];
      ++below.files;
      below.only_new = below.only_new && is_new;
      return true;
    });
  }
}

std::size_t UploadFolders::files_below(const std::string& folder) const {
  const auto it = below_.find(folder);
  return it == below_.end() ? 0 : it->second.files;
}

bool UploadFolders::only_new_below(const std::string& folder) const {
  const auto it = below_.find(folder);
  return it != below_.end() && it->second.only_new;
}

FolderPlan whole_folders(const UploadFolders& batch, const std::vector<std::string>& cleared) {
  std::unordered_map<std::string, std::size_t> cleared_below;
  for (const auto& path : cleared) {
    for_each_folder_above(path, [&](std::string folder) {
      ++cleared_below[std::move(folder)];
      return true;
    });
  }
  FolderPlan plan;
  plan.owner.assign(cleared.size(), FolderPlan::kAlone);
  std::unordered_map<std::string, std::size_t> index_of;
  for (std::size_t k = 0; k < cleared.size(); ++k) {
    for_each_folder_above(cleared[k], [&](std::string folder) {
      // Every upload below it must be cleared: a staged file left out (held
      // as a conflict, changed since the copy, placed with another chunk)
      // would be moved along with the folder.
      if (!batch.only_new_below(folder) || cleared_below[folder] != batch.files_below(folder)) {
        return true;
      }
      const auto [it, added] = index_of.emplace(folder, plan.whole.size());
      if (added) plan.whole.push_back(std::move(folder));
      plan.owner[k] = it->second;
      return false;
    });
  }
  return plan;
}

std::vector<std::vector<std::size_t>> folder_chunks(const std::vector<db::SyncOperation>& ops,
                                                    const std::vector<std::size_t>& indices) {
  std::vector<std::vector<std::size_t>> out;
  std::vector<std::size_t> run;
  for (const std::size_t i : indices) {
    if (run.size() >= kPlaceChunk) {
      const bool folder_ends =
          parent_of(ops[run.back()].target_path) != parent_of(ops[i].target_path);
      if (folder_ends || run.size() >= 2 * kPlaceChunk) out.push_back(std::exchange(run, {}));
    }
    run.push_back(i);
  }
  if (!run.empty()) out.push_back(std::move(run));
  return out;
}

}  // namespace quorvane::sync_engine::orchestrator::bulk
