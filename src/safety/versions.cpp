/*
 * Moves files into the version history and names, parses and prunes the versions there.
 * save_version builds a name from the file name and a UTC stamp, adds a counter when that name is
 * taken, and after the move calls prune_versions, which reads the names back with
 * parse_version_name. The writing and parsing sides must therefore agree on the name format, since
 * a version's age is judged by its name and not by file times.
 */
#include "safety/versions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/uuid.h"
#include "safety/file_move.h"
#include "safety/trash.h"
#include "safety/trash_root.h"
#include "telemetry/log.h"

namespace quorvane::safety {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvane_lib::safety::versions";
// utc_version_stamp has to give exactly this many digits, or parse_version_name would not
// recognise the saved files and they would be neither listed nor pruned.
constexpr std::size_t kStampDigits = 14;

bool all_digits(std::string_view s) {
  // Empty text is refused, so a name that ends in a bare "-" after the stamp does not count as a
  // version.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string version_name(const std::string& base, int counter) {
  return counter == 0 ? base : base + "-" + std::to_string(counter);
}

// Deletes the oldest versions of `file_name` beyond `keep`; the version just
// saved is never among them. Failures only cost disk space.
void prune_versions(const fs::path& folder, const std::string& file_name,
                    const std::string& saved_name, std::uint32_t keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  struct Version {
    VersionKey key;
    fs::path path;
  };
  std::vector<Version> older;
  std::size_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) continue;
    const std::string name = it->path().filename().string();
    auto key = parse_version_name(name, file_name);
    if (!key) continue;
    // Counts the version just saved as well, while the next line keeps it out of the candidates
    // for deletion.
    ++total;
    if (name != saved_name) older.push_back(Version{std::move(*key), it->path()});
  }
  // A folder that could be read only in part has nothing deleted from it.
  if (ec || total <= keep) return;
  std::sort(older.begin(), older.end(),
            [](const Version& a, const Version& b) { return a.key < b.key; });
  // With 5 versions and a keep of 3, total is 5, older holds 4 and the 2 oldest go. The min keeps
  // the loop inside older if the saved version did not turn up in the listing.
  const std::size_t excess = std::min<std::size_t>(total - keep, older.size());
  for (std::size_t i = 0; i < excess; ++i) {
    fs::remove(older[i].path, ec);
    if (ec) {
      QV_WARN(kTarget, "Could not prune version {}: {}", older[i].path.string(), ec.message());
    }
  }
}

}  // namespace

std::optional<VersionKey> parse_version_name(std::string_view entry, std::string_view file_name) {
  if (entry.size() <= file_name.size() + 1 || entry.substr(0, file_name.size()) != file_name ||
      entry[file_name.size()] != '.') {
    return std::nullopt;
  }
  std::string_view rest = entry.substr(file_name.size() + 1);
  if (rest.size() < kStampDigits || !all_digits(rest.substr(0, kStampDigits))) return std::nullopt;
  VersionKey key{std::string(rest.substr(0, kStampDigits)), 0};
  rest.remove_prefix(kStampDigits);
  if (rest.empty()) return key;
  if (rest.front() != '-' || !all_digits(rest.substr(1))) return std::nullopt;
  rest.remove_prefix(1);
  // Reads the counter as a number, so -10 sorts after -9; one too large for 64 bits is refused
  // rather than wrapped.
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), key.counter);
  if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
  return key;
}

bool is_contained_relative_path(const fs::path& relative) {
  if (relative.empty() || relative.has_root_path()) return false;
  for (const auto& part : relative) {
    if (part == "..") return false;
  }
  const std::string name = relative.filename().string();
  return !name.empty() && name != ".";
}

Result<fs::path, TrashError> save_version(const fs::path& root, const fs::path& file,
                                          std::string_view pair_id, const fs::path& relative_path,
                                          std::uint32_t keep, const TrashEnv& env) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return err(TrashError::io(errno));
  auto source = open_parent(file);
  if (!source) return err(TrashError::not_found(file.string()));
  return save_version(root, *source, pair_id, relative_path, keep, env);
}

Result<fs::path, TrashError> save_version(const fs::path& root, const DirEntry& source,
                                          std::string_view pair_id, const fs::path& relative_path,
                                          std::uint32_t keep, const TrashEnv& env) {
  struct stat st {};
  if (::fstatat(source.dir.get(), source.name.c_str(), &st, 0) != 0) {
    return err(TrashError::io(errno));
  }
  // Comes before any folder is created here, so a refusal adds no empty folders to the history.
  if (auto r = check_reserve(root, static_cast<std::uint64_t>(st.st_size), env); !r) {
    return err(std::move(r).error());
  }
  // The pair id and the relative path become folder names: neither may
  // lead out of the pair's part of the history.
  if (!uuid::has_uuid_shape(pair_id)) return err(TrashError::invalid_path(std::string(pair_id)));
  if (relative_path.has_root_path() || std::any_of(relative_path.begin(), relative_path.end(),
                                                   [](const fs::path& p) { return p == ".."; })) {
    return err(TrashError::invalid_path(relative_path.string()));
  }
  // What is left to refuse after the check above is a path without a file name, such as an empty
  // one or docs/, and it gets not_found instead of invalid_path.
  if (!is_contained_relative_path(relative_path)) {
    return err(TrashError::not_found(relative_path.string()));
  }

  const fs::path folder =
      root / kVersionsFolderName / std::string(pair_id) / relative_path.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(TrashError::io(ec.value()));
  auto folder_dir = open_dir(folder);
  if (!folder_dir) return err(TrashError::io(folder_dir.error()));

  const std::string file_name = relative_path.filename().string();
  const std::string base = file_name + "." + utc_version_stamp(env.now());
  // The first try has no suffix, then -1 up to -1000 follow, 1001 names in all. EEXIST moves on to
  // the next name, while other errors end the save at once.
  for (int counter = 0; counter <= kSameSecondAttempts; ++counter) {
    const std::string name = version_name(base, counter);
    const int e =
        move_no_replace(env.rename, source.dir.get(), source.name, folder_dir->get(), name);
    if (e == EEXIST) continue;
    if (e != 0) return err(TrashError::io(e));
    // Pruning waits for a successful move, so a failed save deletes no older version.
    if (keep > 0) prune_versions(folder, file_name, name, keep);
    return folder / name;
  }
  return err(TrashError::io(EEXIST));
}

}  // namespace quorvane::safety
