/*
 * Lists the part of a remote that a sync scope covers and decides whether what was found differs
 * from the recorded baseline or the local files. A listing goes through the scope filter, which
 * rewrites item paths to be relative to the sync root; those paths are the form in which scope and
 * item are compared. Change checks go from cheap to costly evidence: size, then time, then hashes.
 * Hashes are compared as plain "type:value" strings, so both sides must have been normalized
 * alike.
 */
#include "sync_engine/remote_listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "db/records.h"
#include "sidecar/rc_client.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine::differ {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::differ";

// What rclone says when the listed folder is not there, or is a file.
constexpr std::string_view kMissingFolderPhrases[] = {
    "directory not found",
    "found file when looking for folder",
    "is a file not a directory",
    "not a directory",
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string_view trim_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view trim_slashes(std::string_view s) {
  return trim_trailing_slashes(trim_leading_slashes(s));
}

// True only strictly below the folder: "a/b" holds "a/b/c", but neither "a/bc" nor "a/b" itself.
// The size test comes first because it keeps the index of the "/" in range.
bool starts_with_dir(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

// Lists the scope's parent folder rather than the scope, because the scope may be a single file.
// With remote folder "Docs" and scope "a/b.txt" it lists "Docs/a", and the filter then drops the
// siblings of b.txt. A scope without a "/" inside lists the remote folder itself.
Result<std::vector<sidecar::ListItem>, DiffError> list_remote(
    const sidecar::RcClient& rc, const std::string& fs, std::string_view remote_folder,
    std::string_view scope, const std::optional<nlohmann::json>& config,
    const std::optional<std::string>& hash_type) {
  const std::string_view trimmed = trim_slashes(scope);
  const auto slash = trimmed.rfind('/');
  const std::string_view parent =
      slash == std::string_view::npos ? std::string_view() : trimmed.substr(0, slash);
  std::string folder;
  if (parent.empty()) {
    folder = std::string(remote_folder);
  } else if (remote_folder.empty()) {
    folder = std::string(parent);
  } else {
    folder = fmt::format("{}/{}", trim_trailing_slashes(remote_folder), parent);
  }
  auto listed = rc.list_recursive(fs, folder, config, hash_type);
  if (listed) return filter_single_file_items(std::move(listed).value(), scope, remote_folder);
  const std::string text = listed.error().to_string();
  // A folder that is not there counts as empty, not as a failure; other errors go back to the
  // caller, who must not take them for an empty remote.
  if (is_remote_folder_missing(text)) return std::vector<sidecar::ListItem>{};
  return err(DiffError::rclone(text));
}

std::vector<sidecar::ListItem> filter_single_file_items(std::vector<sidecar::ListItem> items,
                                                        std::string_view check_path,
                                                        std::string_view remote_folder) {
  const std::string_view root = trim_slashes(remote_folder);
  const std::string_view check_dir = trim_trailing_slashes(check_path);
  QV_DEBUG(kTarget, "Filtering items. check_path='{}', sync_root='{}'", check_path, root);
  std::vector<sidecar::ListItem> kept;
  for (auto& item : items) {
    const std::string_view p = trim_leading_slashes(item.path);
    QV_DEBUG(kTarget, "Checking item: '{}'", p);
    std::string r;
    if (root.empty()) {
      r = std::string(p);
    } else if (p == root) {
      r.clear();
    } else if (starts_with_dir(p, root)) {
      r = std::string(p.substr(root.size() + 1));
    } else if (p != check_path && p.size() > check_path.size() &&
               p.substr(p.size() - check_path.size()) == check_path &&
               p[p.size() - check_path.size() - 1] == '/') {
      r = std::string(check_path);
    } else {
      r = std::string(p);
    }
    QV_DEBUG(kTarget, "  -> relative_path: '{}', looking for: '{}'", r, check_path);
    if (r == check_path || starts_with_dir(r, check_dir)) {
      // p is a view into item.path, so the path is replaced only after the last use of p.
      item.path = std::move(r);
      kept.push_back(std::move(item));
    }
  }
  return kept;
}

bool is_remote_folder_missing(std::string_view error_text) {
  const std::string lower = ascii_lower(error_text);
  return std::any_of(
      std::begin(kMissingFolderPhrases), std::end(kMissingFolderPhrases),
      [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

// Identical texts are equal even when they do not parse; otherwise an unreadable time makes the
// two differ. Fractions are dropped before subtracting, so 10.9 s and 11.1 s count as one second
// apart, and a gap of exactly the tolerance is already a difference.
bool mod_times_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto ta = rfc3339::parse(a);
  const auto tb = rfc3339::parse(b);
  if (!ta || !tb) return false;
  const auto secs = [](rfc3339::SysTime t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  };
  return std::llabs(secs(*ta) - secs(*tb)) < kModTimeToleranceSecs;
}

std::string normalize_hash(std::string_view type, std::string_view value) {
  return fmt::format("{}:{}", ascii_lower(type), ascii_lower(value));
}

// Splits the stored "type:value" at its first colon. A missing hash, another type or a blank value
// gives nullopt, which tells the caller to look for other evidence.
std::optional<std::string> baseline_hash_value(const db::FileMetadata& row,
                                               std::string_view hash_type) {
  if (!row.remote_hash) return std::nullopt;
  const std::string_view stored = *row.remote_hash;
  const auto colon = stored.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view type = stored.substr(0, colon);
  const std::string_view value = stored.substr(colon + 1);
  if (!iequals(type, hash_type) || is_blank(value)) return std::nullopt;
  return normalize_hash(type, value);
}

bool remote_changed_since_baseline(const db::FileMetadata& row, const sidecar::ListItem& entry,
                                   const std::string& path,
                                   const std::optional<std::string>& hash_type,
                                   const HashMap& remote_hashes, const HashMap& local_hashes) {
  if (row.remote_size != entry.size) return true;
  // Without a recorded time nothing proves the file unchanged, so it counts as changed.
  if (!row.remote_mod_time) return true;
  if (!mod_times_equal(*row.remote_mod_time, entry.mod_time)) return true;
  if (!hash_type) return false;
  const auto fetched = remote_hashes.find(path);
  // With no fetched hash for the path, the matching size and time decide.
  if (fetched == remote_hashes.end()) return false;
  if (auto stored = baseline_hash_value(row, *hash_type)) return *stored != fetched->second;
  // The baseline has no usable hash of this type, so the local file's hash stands in for it; if
  // that is absent too, size and time decide.
  const auto local = local_hashes.find(path);
  if (local == local_hashes.end()) return false;
  return local->second != fetched->second;
}

// Unknown is kept apart from Different, so a hash missing on either side is never read as a
// content change.
HashMatch hashes_match(const std::string& path, const std::optional<std::string>& hash_type,
                       const HashMap& remote_hashes, const HashMap& local_hashes) {
  if (!hash_type) return HashMatch::Unknown;
  const auto local = local_hashes.find(path);
  const auto remote = remote_hashes.find(path);
  if (local == local_hashes.end() || remote == remote_hashes.end()) return HashMatch::Unknown;
  return local->second == remote->second ? HashMatch::Equal : HashMatch::Different;
}

bool path_is_within(const std::optional<std::string>& scope, std::string_view path) {
  if (!scope) return false;
  const std::string_view s = trim_slashes(*scope);
  // An empty or slash-only scope contains nothing, rather than everything.
  if (s.empty()) return false;
  const std::string_view p = trim_slashes(path);
  return p == s || starts_with_dir(p, s);
}

// A base of "/" is not the same as an empty one: with "x" it gives "/x", while the empty base
// gives "x".
std::string join_remote_path(std::string_view base, std::string_view relative) {
  const std::string_view rel = trim_leading_slashes(relative);
  if (base.empty()) return std::string(rel);
  if (rel.empty()) return std::string(trim_trailing_slashes(base));
  return fmt::format("{}/{}", trim_trailing_slashes(base), rel);
}

std::string relative_to_root(std::string_view path, std::string_view remote_folder,
                             std::string_view scope) {
  std::string_view p = trim_leading_slashes(path);
  const std::string_view r = trim_slashes(remote_folder);
  if (!r.empty()) {
    if (p == r) {
      p = {};
    } else if (starts_with_dir(p, r)) {
      p = trim_leading_slashes(p.substr(r.size() + 1));
    }
  }
  const std::string_view s = trim_slashes(scope);
  // A path that does not start with the scope is taken as relative to it: scope "a" turns "f.txt"
  // into "a/f.txt", while "a/f.txt" stays. The root itself has become empty by now and gets no
  // prefix.
  if (!s.empty() && !p.empty() && p != s && !starts_with_dir(p, s)) {
    return fmt::format("{}/{}", s, p);
  }
  return std::string(p);
}

std::optional<std::string> find_hash(const std::map<std::string, std::string>& hashes,
                                     std::string_view type) {
  // A scan instead of a map lookup, because the keys' case may differ from the type's. Should two
  // keys differ only in case, the first in map order wins.
  for (const auto& [name, value] : hashes) {
    if (iequals(name, type)) return value;
  }
  return std::nullopt;
}

}  // namespace quorvane::sync_engine::differ
