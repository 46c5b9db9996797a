/*
 * Builds the list of folders closed to pairs and judges a proposed local folder against such a
 * list, which the caller passes in.
 */
#include "commands/pair_local_folder.h"

#include <fmt/format.h>

#include "safety/trash_root.h"
#include "sync_engine/program_folders.h"

namespace quorvane::commands {

std::vector<std::filesystem::path> folders_closed_to_pairs() {
  std::vector<std::filesystem::path> out = sync_engine::program_folders();
  // With no archive root for the current user, the list is just the program folders.
  if (auto archive = safety::TrashRoot::for_current_user()) out.push_back(archive->path());
  return out;
}

Status check_pair_local_folder(const std::string& local_path,
                               const std::vector<std::filesystem::path>& closed) {
  // Tested first because an empty path is not absolute either and would otherwise get the
  // relative-path message.
  if (local_path.empty()) return err(std::string(kEmptyLocalFolder));
  const std::filesystem::path local(local_path);
  if (!local.is_absolute()) {
    return err(fmt::format("The local folder must be an absolute path: {}", local_path));
  }
  // One folder at a time, so the refusal names the folder it is inside.
  for (const auto& folder : closed) {
    if (!sync_engine::orchestrator::program_folder_exclusions(local, {folder})) {
      return err(fmt::format("The folder {} is inside the program's own folder {}", local_path,
                             folder.string()));
    }
  }
  return ok();
}

}  // namespace quorvane::commands
