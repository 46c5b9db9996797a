// The watch table of the Debouncer: adding a folder tree, dropping and
// re-labelling the part of a tree that moved, and removing a root. Every
// function here runs with table_mutex_ held.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "telemetry/log.h"
#include "watcher/debouncer.h"
#include "watcher/path_text.h"

namespace quorvane::watcher {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::watcher::debouncer";

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW | IN_EXCL_UNLINK;

bool at_or_below(std::string_view path, std::string_view prefix) {
  if (prefix == "/") return !path.empty() && path.front() == '/';
  return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         (path.size() == prefix.size() || path[prefix.size()] == '/');
}

std::string errno_text(int err) { return std::system_category().message(err); }

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_file = false;
  std::chrono::system_clock::time_point changed{};  // the later of mtime and ctime
};

std::chrono::system_clock::time_point to_time_point(const timespec& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// The entries of one folder, links not followed. Empty when it cannot be read
// (it may have gone again already).
std::vector<DirEntry> list_folder(const std::string& path, bool with_times) {
  std::vector<DirEntry> out;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return out;
  }
  while (const dirent* e = readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    std::chrono::system_clock::time_point changed{};
    if (type == DT_UNKNOWN || with_times) {
      struct stat st {};
      if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      changed = std::max(to_time_point(st.st_mtim), to_time_point(st.st_ctim));
    }
    out.push_back(DirEntry{std::string(name), type == DT_DIR, type == DT_REG, changed});
  }
  closedir(dir);
  return out;
}

}  // namespace

Debouncer::AddResult Debouncer::add_tree(RootId root, const std::string& dir, SteadyTime seen,
                                         Report report, std::string* root_error) {
  const bool with_times = report.any && report.changed_since != Report{}.changed_since;
  std::vector<std::string> stack{dir};
  std::set<int> visited;
  bool first = true;
  while (!stack.empty()) {
    std::string path = std::move(stack.back());
    stack.pop_back();
    const bool is_top = std::exchange(first, false);
    // A root may itself be a link to its folder; below it links are never
    // followed, so that nothing outside the tree is watched.
    const bool follow = is_top && path == roots_.at(root).path;
    const int wd =
        options_.add_watch(fd_, path, follow ? kWatchMask & ~IN_DONT_FOLLOW : kWatchMask);
    if (wd < 0) {
      const int e = -wd;
      if (e == ENOSPC) {
        // A root being added reports to its caller instead.
        if (root_error == nullptr) report_limit(root, path, seen);
        return AddResult::kLimit;
      }
      if (is_top && root_error != nullptr) {
        *root_error = errno_text(e);
        return AddResult::kRootFailed;
      }
      // A folder that is gone again or is no folder any more needs nothing.
      if (e != ENOENT && e != ENOTDIR) {
        QV_WARN(kTarget, "Cannot watch folder {}: {}", path, errno_text(e));
        queue_.push_error(WatchError{WatchErrorKind::kOther,
                                     fmt::format("cannot watch {}: {}", path, errno_text(e)),
                                     {roots_.at(root).path},
                                     seen});
      }
      continue;
    }
    auto [it, inserted] = nodes_[wd].paths.emplace(root, path);
    // A folder reached twice (a bind mount) is walked once, under the name
    // the root first reached it by; this also ends loops.
    if (!visited.insert(wd).second) continue;
    if (!inserted && it->second != path && !is_top) continue;
    if (is_top && root_error != nullptr) roots_.at(root).wd = wd;
    for (DirEntry& entry : list_folder(path, with_times)) {
      std::string child = join_path(path, entry.name);
      if (report.any && (!with_times || entry.changed >= report.changed_since)) {
        emit(EventKind::kCreate,
             entry.is_dir    ? EventDetail::kFolder
             : entry.is_file ? EventDetail::kFile
                             : EventDetail::kOther,
             {child}, seen);
      }
      if (entry.is_dir) stack.push_back(std::move(child));
    }
  }
  return AddResult::kDone;
}

void Debouncer::report_limit(RootId root, const std::string& path, SteadyTime seen) {
  auto it = roots_.find(root);
  if (it == roots_.end()) return;
  // While the root is watched the user is told once; the folders that are
  // left out stay out until the root is watched again.
  if (it->second.limit_reported) {
    QV_DEBUG(kTarget, "Watch error: {}", watch_limit_message(path));
    return;
  }
  QV_ERROR(kTarget, "Watch error: {}", watch_limit_message(path));
  it->second.limit_reported = true;
  queue_.push_error(
      WatchError{WatchErrorKind::kWatchLimit, watch_limit_message(path), {it->second.path}, seen});
}

void Debouncer::drop_tree(RootId root, std::string_view prefix) {
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    auto p = it->second.paths.find(root);
    if (p != it->second.paths.end() && at_or_below(p->second, prefix)) {
      it->second.paths.erase(p);
    }
    if (it->second.paths.empty()) {
      inotify_rm_watch(fd_, it->first);
      for (auto& [id, r] : roots_) {
        if (r.wd == it->first) r.wd = -1;
      }
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
}

void Debouncer::rewrite_tree(RootId root, std::string_view old_prefix,
                             const std::string& new_prefix) {
  for (auto& [wd, node] : nodes_) {
    auto p = node.paths.find(root);
    if (p == node.paths.end() || !at_or_below(p->second, old_prefix)) continue;
    p->second = new_prefix + p->second.substr(old_prefix.size());
  }
}

void Debouncer::remove_root(RootId root) {
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    it->second.paths.erase(root);
    if (it->second.paths.empty()) {
      inotify_rm_watch(fd_, it->first);
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& move : moves_) move.old_paths.erase(root);
  roots_.erase(root);
}

void Debouncer::root_lost(RootId root, std::string_view how, SteadyTime seen) {
  auto it = roots_.find(root);
  if (it == roots_.end()) return;
  const std::string path = it->second.path;
  // Whatever now sits at the old place is not what was watched: stop
  // following it rather than report its changes under a stale name.
  for (auto n = nodes_.begin(); n != nodes_.end();) {
    n->second.paths.erase(root);
    if (n->second.paths.empty()) {
      inotify_rm_watch(fd_, n->first);
      n = nodes_.erase(n);
    } else {
      ++n;
    }
  }
  it->second.wd = -1;
  const std::string message =
      fmt::format("the watched folder {} was {}; its changes are no longer followed", path, how);
  QV_WARN(kTarget, "Watch error: {}", message);
  queue_.push_error(WatchError{WatchErrorKind::kOther, message, {path}, seen});
}

void Debouncer::forget_wd(int wd) {
  if (nodes_.erase(wd) == 0) return;
  for (auto& [id, r] : roots_) {
    if (r.wd == wd) r.wd = -1;
  }
}

std::vector<std::string> Debouncer::child_paths(const Node& node, std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [root, path] : node.paths) {
    std::string child = name.empty() ? path : join_path(path, name);
    bool seen = false;
    for (const auto& o : out) seen = seen || o == child;
    if (!seen) out.push_back(std::move(child));
  }
  return out;
}

void Debouncer::emit(EventKind kind, EventDetail detail, std::vector<std::string> paths,
                     SteadyTime seen) {
  queue_.push(ChangeEvent{kind, detail, std::move(paths), seen, seen});
}

void Debouncer::emit_each(EventKind kind, EventDetail detail, const std::vector<std::string>& paths,
                          SteadyTime seen) {
  for (const auto& path : paths) emit(kind, detail, {path}, seen);
}

}  // namespace quorvane::watcher
