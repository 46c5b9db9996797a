/*
 * Reads the version history on disk and turns file names back into versions. Both list_versions,
 * which walks the folders, and parse_version_path, which takes one path from a caller, go through
 * version_at and so read a name the same way. restore_version parses the path again, checks the
 * file on disk, passes a file already at the target to save_version, and then hands the version to
 * restore_from_trash.
 */
#include "safety/version_list.h"

#include <fcntl.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/uuid.h"
#include "platform/beneath.h"
#include "safety/trash.h"
#include "safety/trash_root.h"
#include "safety/versions.h"

namespace quorvane::safety {
namespace fs = std::filesystem;

namespace {

// Pairs an entry with its sort key, because saved_at drops the same-second counter and so cannot
// order two versions of one second.
struct Listed {
  VersionEntry entry;
  VersionKey key;
};

// "<file>.<stamp>[-n]": the file's name and the version's key. The stamp
// holds no ".", so the last "." of the name starts it.
std::optional<std::pair<std::string, VersionKey>> split_version_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string file_name = name.substr(0, dot);
  auto key = parse_version_name(name, file_name);
  if (!key) return std::nullopt;
  return std::make_pair(std::move(file_name), std::move(*key));
}

// "20260102030405" -> "2026-01-02T03:04:05Z"
std::string stamp_time_text(const std::string& s) {
  // Needs the 14 digits that parse_version_name has checked; substr throws when an offset lies
  // past the end of the string.
  return s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + "T" + s.substr(8, 2) + ":" +
         s.substr(10, 2) + ":" + s.substr(12, 2) + "Z";
}

// Works from the names alone and never touches the disk, so size stays 0 until list_versions fills
// it in.
std::optional<Listed> version_at(const fs::path& pair_folder, const std::string& pair_id,
                                 const fs::path& file) {
  auto split = split_version_name(file.filename().string());
  if (!split) return std::nullopt;
  const fs::path folder = file.parent_path().lexically_relative(pair_folder);
  // With the pair folder P, the file P/docs/a.txt.20260102030405 has the folder docs and becomes
  // docs/a.txt; a file right in P has the folder "." and becomes a.txt, without a leading dot.
  const fs::path relative =
      folder.empty() || folder == "." ? fs::path(split->first) : folder / split->first;
  Listed l;
  l.entry.pair_id = pair_id;
  l.entry.relative_path = relative.generic_string();
  l.entry.version_path = file.string();
  l.entry.saved_at = stamp_time_text(split->second.stamp);
  l.key = std::move(split->second);
  return l;
}

}  // namespace

nlohmann::ordered_json to_json(const VersionEntry& entry) {
  nlohmann::ordered_json j;
  j["pair_id"] = entry.pair_id;
  j["relative_path"] = entry.relative_path;
  j["version_path"] = entry.version_path;
  j["saved_at"] = entry.saved_at;
  j["size"] = entry.size;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<VersionEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) list.push_back(to_json(e));
  return list;
}

Result<std::vector<VersionEntry>, TrashError> list_versions(const fs::path& root) {
  const fs::path history = root / kVersionsFolderName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(history, ec))) return std::vector<VersionEntry>{};
  std::vector<Listed> found;
  fs::directory_iterator pairs(history, ec);
  if (ec) return err(TrashError::io(ec.value()));
  for (; pairs != fs::directory_iterator(); pairs.increment(ec)) {
    const std::string pair_id = pairs->path().filename().string();
    // symlink_status does not follow links, so a link to a folder is skipped even when its name
    // has the shape of a pair id.
    if (!uuid::has_uuid_shape(pair_id) || !fs::is_directory(pairs->symlink_status(ec))) continue;
    fs::recursive_directory_iterator it(pairs->path(), fs::directory_options::none, ec);
    if (ec) return err(TrashError::io(ec.value()));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const auto status = it->symlink_status(ec);
      if (ec) return err(TrashError::io(ec.value()));
      if (!fs::is_regular_file(status)) continue;
      auto listed = version_at(pairs->path(), pair_id, it->path());
      if (!listed) continue;
      listed->entry.size = it->file_size(ec);
      if (ec) return err(TrashError::io(ec.value()));
      found.push_back(std::move(*listed));
    }
    // increment turns the iterator into the end iterator when it fails, so the loop just stops;
    // without this check a half-read folder would pass for a full list.
    if (ec) return err(TrashError::io(ec.value()));
  }
  if (ec) return err(TrashError::io(ec.value()));
  // Stamps have one fixed length, so comparing them as text compares them by time, and the higher
  // counter comes first within a second. The path settles ties between different files, which
  // keeps the order the same from call to call.
  std::sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) {
    if (a.key != b.key) return a.key > b.key;
    return a.entry.version_path < b.entry.version_path;
  });
  std::vector<VersionEntry> out;
  out.reserve(found.size());
  for (auto& l : found) out.push_back(std::move(l.entry));
  return out;
}

Result<VersionEntry, TrashError> parse_version_path(const fs::path& root, const fs::path& path) {
  const auto invalid = [&] { return err(TrashError::invalid_path(path.string())); };
  if (!path.is_absolute()) return invalid();
  // Has to come before lexically_normal, which would fold these parts away and hide them from the
  // checks below.
  for (const auto& part : path) {
    if (part == "." || part == "..") return invalid();
  }
  const fs::path history = (root / kVersionsFolderName).lexically_normal();
  const fs::path inside = path.lexically_normal().lexically_relative(history);
  // A path outside the history starts with "..": for the root /t, /t/x/a.txt gives ../x/a.txt. The
  // history folder itself gives a lone ".", which fails the id check.
  if (inside.empty() || *inside.begin() == "..") return invalid();
  const std::string pair_id = inside.begin()->string();
  if (!uuid::has_uuid_shape(pair_id)) return invalid();
  auto listed = version_at(history / pair_id, pair_id, path.lexically_normal());
  if (!listed || !is_contained_relative_path(listed->entry.relative_path)) return invalid();
  return std::move(listed->entry);
}

Result<fs::path, TrashError> restore_version(const fs::path& root, const fs::path& version_path,
                                             const fs::path& local_folder, std::uint32_t keep,
                                             const TrashEnv& env) {
  auto version = parse_version_path(root, version_path);
  if (!version) return err(std::move(version).error());
  struct stat st {};
  // parse_version_path judged only the text, so the file itself is checked here; with lstat, a
  // link counts as not found.
  if (::lstat(version_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return err(TrashError::not_found(version_path.string()));
  }
  // The target is reached below the pair's folder without following links,
  // like every other write into a pair: a linked sub-folder cannot send the
  // restored file (or the version of the file it replaces) elsewhere.
  auto target = platform::open_parent_beneath(local_folder, version->relative_path,
                                              platform::MissingFolders::Create);
  if (!target) return err(TrashError::io(target.error()));
  if (::fstatat(target->dir.get(), target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return err(TrashError::io(EEXIST));
    auto kept = save_version(root, *target, version->pair_id, version->relative_path, keep, env);
    if (!kept) return err(std::move(kept).error());
  }
  if (auto r = restore_from_trash(root, version_path, *target, env); !r) {
    return err(std::move(r).error());
  }
  return local_folder / version->relative_path;
}

}  // namespace quorvane::safety
