/*
 * Moves files into and out of the archive by renaming them between open folders, with a rename
 * that fails on a taken name. Archiving checks free space, makes the day folder, then tries the
 * plain name and after that tagged ones. Restoring checks the archived file first and makes a
 * single attempt at the target. The path overloads open the parent folder and hand over to the
 * DirEntry overloads, which do the move. The clock, space probe, rename and tags come from
 * TrashEnv.
 */
#include "safety/trash.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "safety/file_move.h"
#include "safety/path_text.h"
#include "telemetry/log.h"

namespace quorvane::safety {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvane_lib::safety::trash";

// Compares whole path components, so "a/../b" is caught while "a..b" passes.
bool has_dot_parts(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

}  // namespace

nlohmann::ordered_json to_json(const TrashEntry& entry) {
  nlohmann::ordered_json j;
  j["original_path"] = entry.original_path;
  j["trash_path"] = entry.trash_path;
  j["trashed_at"] = entry.trashed_at;
  j["size"] = entry.size;
  return j;
}

NameParts split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // "a.tar.gz" splits into "a.tar" and "gz", while ".profile" stays whole. "a." has an empty
  // extension but has_extension true, which lets collision_name keep the dot.
  if (dot == std::string_view::npos || dot == 0) return NameParts{std::string(name), {}, false};
  return NameParts{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1)), true};
}

std::string collision_name(std::string_view name, std::string_view tag) {
  const NameParts parts = split_name(name);
  std::string out = parts.stem + "-" + std::string(tag);
  if (parts.has_extension) out += "." + parts.extension;
  return out;
}

Result<void, TrashError> check_reserve(const fs::path& root, std::uint64_t size,
                                       const TrashEnv& env) {
  const auto available = env.available_space(root);
  if (!available) return ok();
  // A file of 10 MiB needs 510 MiB, which is 534773760 bytes; exactly that much free space is
  // enough.
  const std::uint64_t needed = size + kTrashReserveBytes;
  if (*available < needed) return err(TrashError::insufficient_space(needed, *available));
  return ok();
}

Result<fs::path, TrashError> move_to_trash(const fs::path& root, const fs::path& file,
                                           const TrashEnv& env) {
  struct stat st {};
  // Runs before the folder is opened so that a missing file is reported as Io(ENOENT). NotFound is
  // left for a parent folder that cannot be opened.
  if (::stat(file.c_str(), &st) != 0) return err(TrashError::io(errno));
  auto source = open_parent(file);
  if (!source) return err(TrashError::not_found(file.string()));
  return move_to_trash(root, *source, env);
}

Result<fs::path, TrashError> move_to_trash(const fs::path& root, const DirEntry& source,
                                           const TrashEnv& env) {
  struct stat st {};
  if (::fstatat(source.dir.get(), source.name.c_str(), &st, 0) != 0) {
    return err(TrashError::io(errno));
  }
  // Checked before anything is created, so a refused file leaves no empty day folder behind.
  if (auto r = check_reserve(root, static_cast<std::uint64_t>(st.st_size), env); !r) {
    return err(std::move(r).error());
  }

  const fs::path day = root / local_day_name(env.now());
  std::error_code ec;
  fs::create_directories(day, ec);
  if (ec) return err(TrashError::io(ec.value()));
  auto day_dir = open_dir(day);
  if (!day_dir) return err(TrashError::io(day_dir.error()));

  std::string name = source.name;
  // Attempt 0 uses the file's own name and attempts 1 to 16 use tagged ones, so at most 17 renames
  // are made. Only EEXIST leads to another attempt; other errors end the loop at once.
  for (int attempt = 0;; ++attempt) {
    const int e = move_no_replace(env.rename, source.dir.get(), source.name, day_dir->get(), name);
    if (e == 0) return day / name;
    if (e != EEXIST) return err(TrashError::io(e));
    if (attempt == kCollisionAttempts) return err(TrashError::io(EEXIST));
    // Built from the source name and not from the last try, so tags never pile up in the name.
    name = collision_name(source.name, env.collision_tag());
  }
}

Result<std::vector<TrashEntry>, TrashError> list_trash(const fs::path& root) {
  std::vector<TrashEntry> entries;
  std::error_code ec;
  // A root that was never created is an empty archive, not an error.
  if (!fs::exists(fs::symlink_status(root, ec))) return entries;
  fs::directory_iterator top(root, ec);
  if (ec) return err(TrashError::io(ec.value()));
  for (auto it = top; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(TrashError::io(ec.value()));
    const auto status = it->symlink_status(ec);
    if (ec) return err(TrashError::io(ec.value()));
    // The status is that of the entry itself, so a link to a folder is skipped, as is a link to a
    // file in the inner loop.
    if (!fs::is_directory(status)) continue;
    const std::string folder = path_text(it->path().filename());
    fs::directory_iterator inner(it->path(), ec);
    if (ec) return err(TrashError::io(ec.value()));
    for (auto f = inner; f != fs::directory_iterator(); f.increment(ec)) {
      if (ec) return err(TrashError::io(ec.value()));
      const auto file_status = f->symlink_status(ec);
      if (ec) return err(TrashError::io(ec.value()));
      if (!fs::is_regular_file(file_status)) continue;
      const auto size = f->file_size(ec);
      if (ec) return err(TrashError::io(ec.value()));
      entries.push_back(TrashEntry{"", path_text(f->path()), folder, size});
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be looked at here too. Without this a partial listing would pass as complete.
    if (ec) return err(TrashError::io(ec.value()));
  }
  if (ec) return err(TrashError::io(ec.value()));
  return entries;
}

Result<void, TrashError> restore_from_trash(const fs::path& root, const fs::path& trash_path,
                                            const fs::path& restore_path, const TrashEnv& env) {
  // Opened here only as a check, so that no folders are made for an archived file that cannot be
  // restored. The overload called at the end opens it again for the move.
  auto source = open_archived_file(root, trash_path);
  if (!source) return err(std::move(source).error());
  if (!restore_path.is_absolute() || has_dot_parts(restore_path)) {
    return err(TrashError::invalid_path(restore_path.string()));
  }
  std::error_code ec;
  if (restore_path.has_parent_path()) {
    fs::create_directories(restore_path.parent_path(), ec);
    if (ec) return err(TrashError::io(ec.value()));
  }
  auto target = open_parent(restore_path);
  if (!target) {
    // EINVAL from open_parent is reported as a bad path, other errors as Io.
    if (target.error() == EINVAL) return err(TrashError::invalid_path(restore_path.string()));
    return err(TrashError::io(target.error()));
  }
  return restore_from_trash(root, trash_path, *target, env);
}

Result<void, TrashError> restore_from_trash(const fs::path& root, const fs::path& trash_path,
                                            const DirEntry& target, const TrashEnv& env) {
  auto source = open_archived_file(root, trash_path);
  if (!source) return err(std::move(source).error());
  const int e =
      move_no_replace(env.rename, source->dir.get(), source->name, target.dir.get(), target.name);
  if (e != 0) {
    // Unlike archiving, a taken name is not retried under a tag: the caller asked for this exact
    // place, and both files stay where they are.
    if (e == EEXIST) {
      QV_WARN(kTarget, "Not restoring {} over the existing {}", trash_path.string(), target.name);
    }
    return err(TrashError::io(e));
  }
  return ok();
}

}  // namespace quorvane::safety
