// The Debouncer's reading of raw inotify notifications: one change event per
// notification (per distinct registered path), renames paired by cookie, and
// the watch table kept in step with folders created, moved and deleted. Every
// function here runs on the reader thread with table_mutex_ held.

#include <sys/inotify.h>

#include <algorithm>
#include <set>

#include "telemetry/log.h"
#include "watcher/debouncer.h"
#include "watcher/path_text.h"

namespace quorvane::watcher {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::watcher::debouncer";

constexpr std::chrono::seconds kFileTimeSlack{1};

bool at_or_below(std::string_view path, std::string_view prefix) {
  if (prefix == "/") return !path.empty() && path.front() == '/';
  return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

void Debouncer::process(const RawEvent& ev) {
  if ((ev.mask & IN_Q_OVERFLOW) != 0) {
    QV_ERROR(kTarget, "Watch error: the inotify event queue overflowed");
    queue_.push_error(WatchError{WatchErrorKind::kOverflow,
                                 "the inotify event queue overflowed; changes were missed",
                                 {},
                                 ev.seen});
    // Folders made meanwhile went unnoticed too: walk every tree again so
    // that they are watched from now on.
    for (const auto& [id, root] : roots_) {
      if (root.wd >= 0) add_tree(id, root.path, ev.seen, Report{}, nullptr);
    }
    return;
  }
  if ((ev.mask & IN_IGNORED) != 0) {
    forget_wd(ev.wd);
    return;
  }
  if ((ev.mask & IN_MOVED_TO) != 0) {
    auto move = std::find_if(moves_.begin(), moves_.end(),
                             [&](const PendingMove& m) { return m.from.cookie == ev.cookie; });
    if (move != moves_.end()) {
      PendingMove taken = std::move(*move);
      moves_.erase(move);
      pair_move(std::move(taken), ev);
      return;
    }
  }
  if (PendingMove* move = holding_move(ev.wd)) {
    move->held.push_back(ev);
    return;
  }
  auto node_it = nodes_.find(ev.wd);
  if (node_it == nodes_.end()) return;
  if (ev.name.empty()) {
    process_self(ev);
    return;
  }
  const Node& node = node_it->second;
  const bool is_dir = (ev.mask & IN_ISDIR) != 0;
  if ((ev.mask & IN_CREATE) != 0) {
    emit_each(EventKind::kCreate, is_dir ? EventDetail::kFolder : EventDetail::kFile,
              child_paths(node, ev.name), ev.seen);
    if (is_dir) {
      // Copy: adding watches may rehash the table under `node`.
      const std::map<RootId, std::string> parents = node.paths;
      for (const auto& [root, parent] : parents) {
        // What was written into the folder before its watch existed is
        // reported as created, so nothing made in that gap goes unseen.
        add_tree(root, join_path(parent, ev.name), ev.seen, Report{true}, nullptr);
      }
    }
  } else if ((ev.mask & IN_DELETE) != 0) {
    emit_each(EventKind::kRemove, is_dir ? EventDetail::kFolder : EventDetail::kFile,
              child_paths(node, ev.name), ev.seen);
  } else if ((ev.mask & IN_MODIFY) != 0) {
    emit_each(EventKind::kModify, EventDetail::kData, child_paths(node, ev.name), ev.seen);
  } else if ((ev.mask & IN_ATTRIB) != 0) {
    emit_each(EventKind::kModify, EventDetail::kMetadata, child_paths(node, ev.name), ev.seen);
  } else if ((ev.mask & IN_MOVED_FROM) != 0) {
    PendingMove move;
    move.from = ev;
    for (const auto& [root, parent] : node.paths) {
      move.old_paths.emplace(root, join_path(parent, ev.name));
    }
    move.deadline = ev.seen + options_.rename_pair_window;
    moves_.push_back(std::move(move));
  } else if ((ev.mask & IN_MOVED_TO) != 0) {
    move_in(ev);
  }
}

// A notification about a watched folder itself. Only a root needs it: for
// any other folder its parent reports the same change by name.
void Debouncer::process_self(const RawEvent& ev) {
  std::vector<RootId> owners;
  for (const auto& [id, root] : roots_) {
    if (root.wd == ev.wd) owners.push_back(id);
  }
  for (RootId id : owners) {
    const std::string path = roots_.at(id).path;
    if ((ev.mask & IN_ATTRIB) != 0) {
      emit(EventKind::kModify, EventDetail::kMetadata, {path}, ev.seen);
    } else if ((ev.mask & IN_DELETE_SELF) != 0) {
      emit(EventKind::kRemove, EventDetail::kFolder, {path}, ev.seen);
      root_lost(id, "deleted", ev.seen);
    } else if ((ev.mask & IN_MOVE_SELF) != 0) {
      emit(EventKind::kModify, EventDetail::kName, {path}, ev.seen);
      root_lost(id, "moved away", ev.seen);
    }
  }
}

Debouncer::PendingMove* Debouncer::holding_move(int wd) {
  if (moves_.empty()) return nullptr;
  auto node = nodes_.find(wd);
  if (node == nodes_.end()) return nullptr;
  for (auto& move : moves_) {
    if ((move.from.mask & IN_ISDIR) == 0) continue;
    for (const auto& [root, old_path] : move.old_paths) {
      auto p = node->second.paths.find(root);
      if (p != node->second.paths.end() && at_or_below(p->second, old_path)) return &move;
    }
  }
  return nullptr;
}

void Debouncer::pair_move(PendingMove move, const RawEvent& to) {
  const bool is_dir = (move.from.mask & IN_ISDIR) != 0;
  std::map<RootId, std::string> new_paths;
  if (auto node = nodes_.find(to.wd); node != nodes_.end()) {
    for (const auto& [root, parent] : node->second.paths) {
      new_paths.emplace(root, join_path(parent, to.name));
    }
  }

  // One rename per distinct (old, new) of the roots that see both ends; a
  // root that sees one end only sees the item leave or arrive.
  std::set<std::pair<std::string, std::string>> renames;
  std::set<std::string> lone_old;
  std::set<std::string> lone_new;
  for (const auto& [root, old_path] : move.old_paths) {
    auto n = new_paths.find(root);
    if (n != new_paths.end()) {
      renames.emplace(old_path, n->second);
    } else {
      lone_old.insert(old_path);
    }
  }
  for (const auto& [root, new_path] : new_paths) {
    if (move.old_paths.count(root) == 0) lone_new.insert(new_path);
  }
  for (const auto& [from, to_path] : renames) {
    emit(EventKind::kModify, EventDetail::kName, {from, to_path}, to.seen);
  }
  if (lone_old.size() == 1 && lone_new.size() == 1) {
    // Between two separately watched trees: still one rename.
    emit(EventKind::kModify, EventDetail::kName, {*lone_old.begin(), *lone_new.begin()}, to.seen);
  } else {
    for (const auto& p : lone_old) emit(EventKind::kModify, EventDetail::kName, {p}, to.seen);
    for (const auto& p : lone_new) emit(EventKind::kModify, EventDetail::kName, {p}, to.seen);
  }

  if (is_dir) {
    for (const auto& [root, old_path] : move.old_paths) {
      auto n = new_paths.find(root);
      if (n != new_paths.end()) {
        rewrite_tree(root, old_path, n->second);
      } else {
        drop_tree(root, old_path);
      }
    }
    for (const auto& [root, new_path] : new_paths) {
      if (move.old_paths.count(root) == 0) {
        add_tree(root, new_path, to.seen, Report{}, nullptr);
      }
    }
  }
  // What happened inside the folder meanwhile, now under its new name.
  for (const RawEvent& held : move.held) process(held);
}

void Debouncer::move_out(PendingMove& move) {
  std::set<std::string> olds;
  for (const auto& [root, old_path] : move.old_paths) olds.insert(old_path);
  for (const auto& p : olds) emit(EventKind::kModify, EventDetail::kName, {p}, move.from.seen);
  if ((move.from.mask & IN_ISDIR) == 0) return;
  // A root inside the folder that left has left with it.
  std::vector<RootId> carried;
  for (const auto& [id, root] : roots_) {
    auto node = nodes_.find(root.wd);
    if (node == nodes_.end()) continue;
    for (const auto& [owner, old_path] : move.old_paths) {
      auto p = node->second.paths.find(owner);
      if (owner != id && p != node->second.paths.end() && at_or_below(p->second, old_path)) {
        carried.push_back(id);
        break;
      }
    }
  }
  for (const auto& [root, old_path] : move.old_paths) drop_tree(root, old_path);
  for (RootId id : carried) root_lost(id, "moved away", move.from.seen);
  // The notifications held from inside it are not reported: their paths no
  // longer exist in any watched tree.
}

void Debouncer::move_in(const RawEvent& to) {
  auto node = nodes_.find(to.wd);
  if (node == nodes_.end()) return;
  const std::map<RootId, std::string> parents = node->second.paths;
  emit_each(EventKind::kModify, EventDetail::kName, child_paths(node->second, to.name), to.seen);
  if ((to.mask & IN_ISDIR) == 0) return;
  // The folder's content came with it and is not reported one by one, but
  // what changed in it between the move and its watch would go unseen: that
  // is reported (file times are coarse, hence the slack).
  const Report changed{true, to.wall - kFileTimeSlack};
  for (const auto& [root, parent] : parents) {
    add_tree(root, join_path(parent, to.name), to.seen, changed, nullptr);
  }
}

void Debouncer::expire_moves(SteadyTime now) {
  for (auto it = moves_.begin(); it != moves_.end();) {
    if (it->deadline <= now) {
      PendingMove move = std::move(*it);
      it = moves_.erase(it);
      move_out(move);
      // Erasing may have shifted the rest; start over from the front.
      it = moves_.begin();
    } else {
      ++it;
    }
  }
}

}  // namespace quorvane::watcher
