/*
 * Creates, finds and removes the staging folders of bulk transfers, and writes the temporary file
 * that lists the paths to transfer. A staging folder is named by a fixed prefix and its batch id,
 * so a later sweep can read the id back from the name and tell a leftover from a batch that must
 * be kept. Local work goes through open folder descriptors and names relative to them, remote work
 * through rclone calls. Removal is best effort: errors are at most logged, and the caller goes on.
 */
#include "sync_engine/bulk_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "sidecar/rc_client.h"
#include "sync_engine/ignore.h"
#include "sync_engine/leftover_temps.h"
#include "sync_engine/remote_jobs.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine::orchestrator {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::bulk_staging";
constexpr std::string_view kListPattern = "quorvane-files-XXXXXX";

SyncError os_error(std::string_view what, int errnum) {
  return SyncError::config(fmt::format("{}: {}", what, process::os_error_text(errnum)));
}

// The caller's folder wins, then a non-empty XDG_RUNTIME_DIR, then the system's temp folder, with
// /tmp when that cannot be determined.
fs::path list_folder(const std::optional<fs::path>& folder) {
  if (folder) return *folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime != '\0') {
    return runtime;
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

// One write may take only part of the text, so the loop drops what was written and goes on with
// the rest. An interrupted call is repeated; another error ends it with errno still set for the
// caller's message.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

rfc3339::SysTime changed_at(const struct stat& st) {
  return rfc3339::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                          std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The sweep's own batches are never leftovers. For other ids `is_pair_batch` decides; when it is
// not set, each of them counts as a leftover.
bool is_leftover_staging(std::string_view name, const StagingSweep& sweep) {
  if (!is_temp_file_name(name)) return false;
  const std::string_view batch_id = name.substr(kDownloadTempPrefix.size());
  if (sweep.own_batches.count(std::string(batch_id)) != 0) return false;
  return !sweep.is_pair_batch || sweep.is_pair_batch(batch_id);
}

std::vector<std::string> sweep_local(const StagingSweep& sweep) {
  std::vector<std::string> removed;
  auto root = process::OwnedFd(
      ::open(sweep.local_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));  // the user's choice
  if (!root) return removed;
  // closedir closes the descriptor the stream was given, so the stream gets a duplicate and `root`
  // stays open for the checks and removals below.
  DIR* dir = ::fdopendir(::dup(root.get()));
  if (dir == nullptr) return removed;
  // Names are gathered before anything is removed, so the folder does not change while readdir
  // walks it.
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(dir)) {
    if (is_leftover_staging(ent->d_name, sweep)) names.emplace_back(ent->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    struct stat st {};
    // Only folders: a temp file of that name belongs to the per-file sweep.
    if (::fstatat(root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      continue;
    // The limit itself is excluded: with a limit of 10:00:00, a folder changed at 10:00:00 stays
    // and one changed at 09:59:59 goes.
    if (sweep.local_written_before && changed_at(st) >= *sweep.local_written_before) continue;
    remove_local_tree(root.get(), name);
    QV_INFO(kTarget, "Removed the staging folder an earlier sync left: {}",
            (sweep.local_folder / name).string());
    removed.push_back(name);
  }
  return removed;
}

std::vector<std::string> sweep_remote(const StagingSweep& sweep) {
  std::vector<std::string> removed;
  std::optional<nlohmann::json> config;
  if (sweep.config != nullptr && !sweep.config->is_null()) config = *sweep.config;
  auto listed = sweep.rc->list_dir(sweep.remote_fs, sweep.remote_folder, config);
  if (!listed) {
    // A remote folder that does not exist holds no leftovers, so that case passes without a
    // warning.
    if (!is_not_found_error(listed.error().to_string())) {
      QV_WARN(kTarget, "Could not look for staging folders in {}: {}", sweep.remote_folder,
              listed.error().to_string());
    }
    return removed;
  }
  for (const auto& item : *listed) {
    if (!item.is_dir || !is_leftover_staging(item.name, sweep)) continue;
    if (sweep.remote_written_before) {
      // With a limit set, a folder whose time cannot be parsed is kept, since its age is unknown.
      const auto written = rfc3339::parse(item.mod_time);
      if (!written || *written >= *sweep.remote_written_before) continue;
    }
    remove_remote_staging(*sweep.rc, sweep.remote_fs, sweep.remote_folder, item.name, sweep.config);
    QV_INFO(kTarget, "Removed the remote staging folder an earlier sync left: {}", item.name);
    removed.push_back(item.name);
  }
  return removed;
}

}  // namespace

std::string staging_folder_name(std::string_view batch_id) {
  return fmt::format("{}{}", kDownloadTempPrefix, batch_id);
}

// A bare remote takes the folder right after its colon: "cloud:" and "Docs" give "cloud:Docs". A
// remote that already carries a path is joined as a path.
std::string folder_fs(std::string_view remote_fs, std::string_view folder) {
  if (remote_fs.ends_with(':')) return fmt::format("{}{}", remote_fs, folder);
  return join_remote_path(remote_fs, folder);
}

Result<FileList, SyncError> FileList::write(const std::vector<std::string>& paths,
                                            const std::optional<fs::path>& folder) {
  std::string name = (list_folder(folder) / kListPattern).string();
  // mkstemp makes the file readable by its owner only.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return err(os_error("Could not write the list of files to transfer", errno));
  process::OwnedFd file(fd);
  // Takes over the path before anything is written: if the write fails, its destructor deletes the
  // partial file.
  FileList list(name);
  std::string text;
  for (const auto& p : paths) text.append(p).push_back('\n');
  if (!write_all(fd, text)) {
    return err(os_error("Could not write the list of files to transfer", errno));
  }
  return list;
}

// An empty path means the object owns no file. The moved-from list is left that way, so its
// destructor does not delete the file that now belongs to the new one.
FileList::FileList(FileList&& other) noexcept : path_(std::exchange(other.path_, {})) {}

FileList& FileList::operator=(FileList&& other) noexcept {
  if (this != &other) {
    // The file owned so far is deleted first, or nothing would remember its path.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

FileList::~FileList() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<process::OwnedFd, SyncError> make_local_staging(int root, const std::string& name) {
  // The folder must be newly made, so that no earlier content mixes with this batch. If the name
  // is taken, what is there is removed and the second attempt is the last; any other error returns
  // at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(root, name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 1) return err(os_error("Could not make " + name, errno));
    remove_local_tree(root, name);
  }
  // O_NOFOLLOW makes the open fail if the name has become a symbolic link.
  const int fd = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(os_error("Could not open " + name, errno));
  return process::OwnedFd(fd);
}

// Works depth first, because a folder can only be removed once it is empty. A symbolic link is not
// followed: the link itself is unlinked and its target stays untouched. A name that cannot be
// looked up is passed over.
void remove_local_tree(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      // On success the stream owns `sub` and closedir closes it; only the failure branch has to
      // close it by hand.
      DIR* d = ::fdopendir(sub);
      if (d == nullptr) {
        ::close(sub);
      } else {
        std::vector<std::string> names;
        while (dirent* ent = ::readdir(d)) {
          const std::string_view n = ent->d_name;
          if (n != "." && n != "..") names.emplace_back(n);
        }
        for (const auto& n : names) remove_local_tree(::dirfd(d), n);
        ::closedir(d);
      }
    }
    // Tried even when the folder could not be opened, which still works if it is empty. ENOENT
    // means it is already gone, so it is not reported.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      QV_WARN(kTarget, "Could not remove the staging folder {}: {}", name,
              process::os_error_text(errno));
    }
    return;
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    QV_WARN(kTarget, "Could not remove the staged file {}: {}", name,
            process::os_error_text(errno));
  }
}

void remove_remote_staging(const sidecar::RcClient& rc, const std::string& remote_fs,
                           const std::string& folder, const std::string& name,
                           const nlohmann::json* config) {
  nlohmann::json params{{"fs", remote_fs}, {"remote", join_remote_path(folder, name)}};
  // A JSON null counts as no config, and the key is then left out of the call.
  if (config != nullptr && !config->is_null()) params["_config"] = *config;
  // Purge deletes the folder with all its contents in one call. A folder that is not there already
  // has the wanted result, so only other errors are logged.
  if (auto purged = rc.call("operations/purge", params); !purged) {
    const std::string text = purged.error().to_string();
    if (!is_not_found_error(text)) {
      QV_WARN(kTarget, "Could not remove the remote staging folder {}: {}", name, text);
    }
  }
}

// Without an rclone client only the local side is swept. Local names come first in the result, and
// a batch that left a folder on both sides appears twice.
std::vector<std::string> remove_leftover_staging(const StagingSweep& sweep) {
  std::vector<std::string> removed = sweep_local(sweep);
  if (sweep.rc != nullptr) {
    auto remote = sweep_remote(sweep);
    removed.insert(removed.end(), remote.begin(), remote.end());
  }
  return removed;
}

}  // namespace quorvane::sync_engine::orchestrator
