#include "sync_engine/leftover_temps.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "base/process.h"
#include "base/uuid.h"
#include "db/db_pool.h"
#include "sidecar/rc_client.h"
#include "sync_engine/ignore.h"
#include "sync_engine/local_scan.h"
#include "sync_engine/remote_jobs.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine::orchestrator {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::leftover_temps";
constexpr std::string_view kSideLocal = "local";
constexpr std::string_view kSideRemote = "remote";

std::string join_rel(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
}

std::string id_of(std::string_view name) {
  return std::string(name.substr(kDownloadTempPrefix.size()));
}

// The worker lists nothing below a folder named with a trailing "/".
std::string trimmed_folder(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool is_leftover(std::string_view name, const LeftoverSweep& sweep) {
  return is_temp_file_name(name) && sweep.own_ids.count(id_of(name)) == 0;
}

// Removes the entry `name` of the folder `dfd`, whose status is `st`, when
// it is a regular file old enough for the sweep.
void remove_local_file(int dfd, const char* name, const struct stat& st, const std::string& rel,
                       const LeftoverSweep& sweep, std::vector<std::string>& removed) {
  if (!S_ISREG(st.st_mode)) return;
  if (sweep.local_written_before &&
      rfc3339::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)) >=
          *sweep.local_written_before) {
    return;
  }
  if (::unlinkat(dfd, name, 0) == 0) {
    QV_INFO(kTarget, "Removed a temp file left by an earlier sync: {}",
            (sweep.local_folder / rel).string());
    removed.push_back(rel);
  } else if (errno != ENOENT) {
    QV_WARN(kTarget, "Failed to remove the leftover temp file {}: {}",
            (sweep.local_folder / rel).string(), process::os_error_text(errno));
  }
}

// The folder's entries, leftovers removed on the way; sub-folders to walk
// are handed back. Every step is relative to the folder's descriptor with
// links never followed, so a folder swapped for a link meanwhile leads
// nowhere else.
void sweep_local_folder(int dfd, const std::string& rel_dir, const LeftoverSweep& sweep,
                        std::vector<std::pair<int, std::string>>& pending,
                        std::vector<std::string>& removed) {
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    QV_WARN(kTarget, "Could not read {} for leftover temp files: {}",
            (sweep.local_folder / rel_dir).string(), process::os_error_text(errno));
    ::close(dfd);
    return;
  }
  while (dirent* ent = ::readdir(dir)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = join_rel(rel_dir, name);
    if (differ::is_excluded(rel, sweep.excluded)) continue;
    const bool maybe_dir = ent->d_type == DT_DIR || ent->d_type == DT_UNKNOWN;
    const bool temp_name = is_leftover(name, sweep);
    if (!temp_name && !(sweep.recursive && maybe_dir)) continue;
    struct stat st {};
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The archive and version history hold the user's files, whatever
      // their names; a folder named like a temp file is not one.
      if (!sweep.recursive || is_always_ignored(rel)) continue;
      const int sub = ::openat(dfd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) pending.emplace_back(sub, rel);
      continue;
    }
    if (!temp_name) continue;
    remove_local_file(dfd, ent->d_name, st, rel, sweep, removed);
  }
  ::closedir(dir);
}

std::vector<std::string> sweep_local(const LeftoverSweep& sweep) {
  std::vector<std::string> removed;
  const int root =
      ::open(sweep.local_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // the user's choice
  if (root < 0) {
    if (errno != ENOENT) {
      QV_WARN(kTarget, "Could not open {} for leftover temp files: {}", sweep.local_folder.string(),
              process::os_error_text(errno));
    }
    return removed;
  }
  std::vector<std::pair<int, std::string>> pending{{root, std::string()}};
  while (!pending.empty()) {
    auto [fd, rel] = std::move(pending.back());
    pending.pop_back();
    sweep_local_folder(fd, rel, sweep, pending, removed);
  }
  return removed;
}

// Removes the remote file `rel` (relative to `base`), last written at
// `mod_time` as listed, when it is a leftover the sweep may take.
void remove_remote_file(const LeftoverSweep& sweep, const std::string& base, std::string rel,
                        const std::string& mod_time, std::vector<std::string>& removed) {
  const auto slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (!is_leftover(name, sweep) || differ::is_excluded(rel, sweep.excluded)) return;
  if (!sweep.recursive && rel != name) return;
  if (sweep.remote_written_before) {
    const auto written = rfc3339::parse(mod_time);
    if (!written || *written >= *sweep.remote_written_before) return;
  }
  nlohmann::json del{{"fs", sweep.remote_fs}, {"remote", join_remote_path(base, rel)}};
  if (sweep.config != nullptr && !sweep.config->is_null()) del["_config"] = *sweep.config;
  if (auto done = sweep.rc->call("operations/deletefile", del); !done) {
    const std::string text = done.error().to_string();
    if (!is_not_found_error(text)) {
      QV_WARN(kTarget, "Failed to remove the leftover remote temp file {}: {}", rel, text);
    }
    return;
  }
  QV_INFO(kTarget, "Removed a remote temp file left by an earlier sync: {}", rel);
  removed.push_back(std::move(rel));
}

std::vector<std::string> sweep_remote(const LeftoverSweep& sweep) {
  std::vector<std::string> removed;
  const sidecar::RcClient& rc = *sweep.rc;
  const std::string base = trimmed_folder(sweep.remote_folder);
  nlohmann::json params{{"fs", sweep.remote_fs},
                        {"remote", base},
                        {"opt",
                         {{"recurse", sweep.recursive},
                          {"filesOnly", true},
                          {"noModTime", !sweep.remote_written_before},
                          {"noMimeType", true}}},
                        // Only the temp names come back; the worker still walks the tree.
                        {"_filter", {{"IncludeRule", {fmt::format("{}*", kDownloadTempPrefix)}}}}};
  if (sweep.config != nullptr && !sweep.config->is_null()) params["_config"] = *sweep.config;
  auto listed = rc.call("operations/list", params);
  if (!listed) {
    const std::string text = listed.error().to_string();
    if (!is_not_found_error(text)) {
      QV_WARN(kTarget, "Could not list {}{} for leftover temp files: {}", sweep.remote_fs, base,
              text);
    }
    return removed;
  }
  const auto list = listed->find("list");
  if (list == listed->end() || !list->is_array()) return removed;
  for (const auto& item : *list) {
    if (!item.is_object() || item.value("IsDir", false)) continue;
    const auto path = item.find("Path");
    if (path == item.end() || !path->is_string()) continue;
    std::string rel = path->get<std::string>();
    if (!base.empty()) {
      if (!rel.starts_with(base + "/")) continue;
      rel.erase(0, base.size() + 1);
    }
    remove_remote_file(sweep, base, std::move(rel), item.value("ModTime", std::string()), removed);
  }
  return removed;
}

// The temp files the preview came upon on this machine. Each path is walked
// down from the pair's folder without following links and checked again
// before it goes, as the walk of the whole tree would.
std::vector<std::string> sweep_local_seen(const LeftoverSweep& sweep) {
  std::vector<std::string> removed;
  for (const auto& temp : *sweep.seen) {
    if (temp.side != kSideLocal) continue;
    const std::string& rel = temp.relative_path;
    const auto slash = rel.rfind('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    if (!is_leftover(name, sweep) || differ::is_excluded(rel, sweep.excluded)) continue;
    if (!sweep.recursive && !parent.empty()) continue;
    if (!parent.empty() && is_always_ignored(parent)) continue;
    int dfd = ::open(sweep.local_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string_view rest = parent;
    while (dfd >= 0 && !rest.empty()) {
      const auto cut = rest.find('/');
      const std::string part(rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      int sub = -1;
      if (!part.empty() && part != "." && part != "..") {
        sub = ::openat(dfd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      ::close(dfd);
      dfd = sub;
    }
    if (dfd < 0) continue;  // gone, or no longer a folder of the pair
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      remove_local_file(dfd, name.c_str(), st, rel, sweep, removed);
    }
    ::close(dfd);
  }
  return removed;
}

std::vector<std::string> sweep_remote_seen(const LeftoverSweep& sweep) {
  std::vector<std::string> removed;
  const std::string base = trimmed_folder(sweep.remote_folder);
  for (const auto& temp : *sweep.seen) {
    if (temp.side != kSideRemote) continue;
    remove_remote_file(sweep, base, temp.relative_path, temp.mod_time.value_or(std::string()),
                       removed);
  }
  return removed;
}

struct JobState {
  bool finished = true;
  std::string group;
};

std::optional<JobState> job_state(const sidecar::RcClient& rc, std::uint64_t id) {
  auto status = rc.call("job/status", nlohmann::json{{"jobid", id}});
  if (!status || !status->is_object()) return std::nullopt;
  JobState s;
  s.finished = status->value("finished", true);
  if (const auto g = status->find("group"); g != status->end() && g->is_string()) {
    s.group = g->get<std::string>();
  }
  return s;
}

}  // namespace

bool is_temp_file_name(std::string_view name) {
  return name.starts_with(kDownloadTempPrefix) &&
         uuid::has_uuid_shape(name.substr(kDownloadTempPrefix.size()));
}

StoppedJobs stop_orphaned_jobs(const sidecar::RcClient& rc, const db::DbPool& db,
                               const std::string& pair_id, const std::string& batch_id,
                               const OrphanJobTimings& timings) {
  // Whether a stats group is a batch of this pair, asked once per group.
  std::unordered_map<std::string, bool> ours;
  const auto is_ours = [&](const std::string& group) {
    if (group.empty() || group == batch_id) return false;
    const auto known = ours.find(group);
    if (known != ours.end()) return known->second;
    auto rows = db.get_batch_operations(group);
    const bool mine = rows && !rows->empty() && rows->front().sync_pair_id == pair_id;
    ours.emplace(group, mine);
    return mine;
  };
  // rclone keeps every remote-control call as a job for a while, the status
  // calls of this very scan included: asking each one's status costs as many
  // calls as the worker has made lately (and makes as many new jobs). A
  // batch's jobs carry its stats group, which its run drops when it ends; so
  // only while a group of an earlier batch of this pair is still there can a
  // job of it be left, and only then are the jobs looked at one by one.
  if (auto groups = rc.call("core/group-list", nlohmann::json::object()); groups) {
    bool any_ours = false;
    if (const auto list = groups->find("groups"); list != groups->end() && list->is_array()) {
      for (const auto& g : *list) {
        if (g.is_string() && is_ours(g.get<std::string>())) any_ours = true;
      }
    }
    if (!any_ours) return {};
  }
  auto listed = rc.call("job/list", nlohmann::json::object());
  if (!listed) {
    QV_WARN(kTarget, "Could not list the worker's jobs: {}", listed.error().to_string());
    return {};
  }
  const auto ids = listed->find("jobids");
  if (ids == listed->end() || !ids->is_array()) return {};
  StoppedJobs out;
  std::vector<std::pair<std::uint64_t, std::string>> stopped;
  for (const auto& id_json : *ids) {
    if (!id_json.is_number_unsigned()) continue;
    const auto id = id_json.get<std::uint64_t>();
    const auto state = job_state(rc, id);
    if (!state || state->finished || !is_ours(state->group)) continue;
    QV_WARN(kTarget, "Stopping job {} of batch {}, left running by an earlier sync of pair {}", id,
            state->group, pair_id);
    if (auto r = rc.call("job/stop", nlohmann::json{{"jobid", id}}); !r) {
      QV_WARN(kTarget, "Failed to stop job {}: {}", id, r.error().to_string());
    }
    stopped.emplace_back(id, state->group);
    ++out.stopped;
  }
  // A stopped transfer ends at its next write; its temp file may only be
  // removed after that.
  const auto deadline = std::chrono::steady_clock::now() + timings.stop_wait;
  while (!stopped.empty()) {
    std::erase_if(stopped, [&](const auto& job) {
      const auto state = job_state(rc, job.first);
      return !state || state->finished;
    });
    if (stopped.empty()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      QV_WARN(kTarget, "{} stopped job(s) still running after {} ms", stopped.size(),
              timings.stop_wait.count());
      for (const auto& job : stopped) out.still_running_batches.push_back(job.second);
      break;
    }
    std::this_thread::sleep_for(timings.poll_interval);
  }
  return out;
}

SweepResult remove_leftover_temps(const LeftoverSweep& sweep) {
  SweepResult out;
  if (sweep.seen) {
    out.local_removed = sweep_local_seen(sweep);
    if (sweep.rc != nullptr) out.remote_removed = sweep_remote_seen(sweep);
    return out;
  }
  out.local_removed = sweep_local(sweep);
  if (sweep.rc != nullptr) out.remote_removed = sweep_remote(sweep);
  return out;
}

}  // namespace quorvane::sync_engine::orchestrator
