/*
 * Reverses a batch's local file changes row by row, then brings the database in line with the
 * result. undo_batch loads the rows and their pair, claims the pair, and passes eligible rows to
 * BatchUndo from last to first. Each RowOutcome feeds two things: the counts and errors of the
 * result, and the list of paths whose baseline rows are deleted at the end. One failed row does
 * not stop the others. can_undo applies the same eligibility test and looks for the archived files
 * without moving anything.
 */
#include "safety/undo.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "base/process.h"
#include "db/db_pool.h"
#include "platform/beneath.h"
#include "safety/file_move.h"
#include "safety/trash.h"
#include "safety/versions.h"
#include "telemetry/log.h"

namespace quorvane::safety {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvane_lib::safety::undo";
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kRolledBack = "rolled_back";
constexpr std::string_view kToLocal = "to_local";

// A reversed row is marked rolled_back and so no longer passes this test, which keeps a second
// undo of the batch from reversing it again.
bool is_eligible(const db::SyncOperation& op) {
  return op.status == kCompleted && op.direction == kToLocal;
}

bool entry_exists(const DirEntry& entry) {
  struct stat st {};
  // Looks at the entry itself, so a link whose target is gone still counts as existing: it
  // occupies the name.
  return ::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// What reversing one row did: its error (none on success) and whether the
// local files at the row's paths changed.
struct RowOutcome {
  std::optional<std::string> error;
  // Independent of error: a failed update can still have moved the current file away.
  bool changed_local = false;
};

RowOutcome failed(std::string text, bool changed = false) { return {std::move(text), changed}; }
RowOutcome failed(const TrashError& e, bool changed = false) { return {e.to_string(), changed}; }

// Reverses single rows. It holds references only, so the two paths and the environment must
// outlive it.
class BatchUndo {
 public:
  BatchUndo(const fs::path& root, const fs::path& local_root, const TrashEnv& env)
      : root_(root), local_root_(local_root), env_(env) {}

  RowOutcome reverse(const db::SyncOperation& op) const {
    // Checked before any handler runs, since each of them opens this path below the pair folder.
    // reverse_rename checks source_path itself.
    if (!is_contained_relative_path(op.target_path)) {
      return failed(TrashError::invalid_path(op.target_path));
    }
    if (op.operation_type == "delete") return reverse_delete(op);
    if (op.operation_type == "create") return reverse_create(op);
    if (op.operation_type == "update") return reverse_update(op);
    if (op.operation_type == "rename") return reverse_rename(op);
    return {};
  }

 private:
  // The folder of a file of the pair, reached from the pair folder without
  // following a link: a sub-folder that is (or became) a link would carry
  // the move to wherever it points. Nothing when a folder on the way is
  // missing and not to be made.
  Result<std::optional<DirEntry>, std::string> open_local(const std::string& rel,
                                                          platform::MissingFolders missing) const {
    auto entry = platform::open_parent_beneath(local_root_, rel, missing);
    if (entry) return std::optional<DirEntry>(std::move(*entry));
    // With Fail, a missing folder means the file is missing too, which callers treat as nothing
    // left to move. With Create this branch is never taken, so a success always holds an entry.
    if (entry.error() == ENOENT && missing == platform::MissingFolders::Fail) {
      return std::optional<DirEntry>();
    }
    return err(platform::beneath_error_text(entry.error(), rel));
  }

  RowOutcome reverse_delete(const db::SyncOperation& op) const {
    if (!op.trash_path) return failed("No trash path recorded");
    // Nothing is created for an archived file that cannot come back.
    if (auto v = open_archived_file(root_, *op.trash_path); !v) return failed(v.error());
    auto local = open_local(op.target_path, platform::MissingFolders::Create);
    if (!local) return failed(local.error());
    // Fails with EEXIST when a new file has taken the path since the delete; the archived file
    // then stays in the archive.
    auto r = restore_from_trash(root_, *op.trash_path, **local, env_);
    if (!r) return failed(r.error());
    return {std::nullopt, true};
  }

  RowOutcome reverse_create(const db::SyncOperation& op) const {
    auto local = open_local(op.target_path, platform::MissingFolders::Fail);
    if (!local) return failed(local.error());
    // A file that is already gone needs no move, and the row counts as reversed.
    if (*local && entry_exists(**local)) {
      auto r = move_to_trash(root_, **local, env_);
      if (!r) return failed(r.error());
    }
    // Reported as changed even when nothing was moved, so that the baseline row of the missing
    // file is removed as well.
    return {std::nullopt, true};
  }

  RowOutcome reverse_update(const db::SyncOperation& op) const {
    if (!op.trash_path) return failed("No previous version available");
    // Nothing is moved unless the saved version can come back.
    if (auto v = open_archived_file(root_, *op.trash_path); !v) return failed(v.error());
    auto opened = open_local(op.target_path, platform::MissingFolders::Create);
    if (!opened) return failed(opened.error());
    // Needs no test for an empty optional, because Create makes the missing folders or fails.
    const DirEntry& local = **opened;
    std::optional<fs::path> archived;
    if (entry_exists(local)) {
      // Without a copy of the current file in the archive the restore would
      // have to replace it: stop here.
      auto moved = move_to_trash(root_, local, env_);
      if (!moved) return failed(moved.error());
      archived = std::move(*moved);
    }
    auto restored = restore_from_trash(root_, *op.trash_path, local, env_);
    if (restored) return {std::nullopt, true};
    // The current file may be in the archive by now. The path counts as changed unless that file
    // can be put back, in which case the baseline still fits and is kept.
    bool changed = archived.has_value();
    if (archived) {
      // Put the current file back where it was.
      if (restore_from_trash(root_, *archived, local, env_))
        changed = false;
      else
        QV_WARN(kTarget, "{} stays in the archive as {}", op.target_path, archived->string());
    }
    return failed(restored.error(), changed);
  }

  RowOutcome reverse_rename(const db::SyncOperation& op) const {
    if (!is_contained_relative_path(op.source_path)) {
      return failed(TrashError::invalid_path(op.source_path));
    }
    auto from = open_local(op.target_path, platform::MissingFolders::Fail);
    if (!from) return failed(from.error());
    // The renamed file is gone, so there is nothing to move back. The row still counts as
    // reversed, and the baseline rows of both names are dropped.
    if (!*from || !entry_exists(**from)) return {std::nullopt, true};
    auto to = open_local(op.source_path, platform::MissingFolders::Create);
    if (!to) return failed(to.error());
    // If the old name is in use again this gives EEXIST and the file keeps its new name.
    const int e = move_no_replace(env_.rename, (*from)->dir.get(), (*from)->name, (*to)->dir.get(),
                                  (*to)->name);
    if (e != 0) return failed(process::os_error_text(e));
    return {std::nullopt, true};
  }

  const fs::path& root_;
  const fs::path& local_root_;
  const TrashEnv& env_;
};

}  // namespace

nlohmann::ordered_json to_json(const UndoResult& result) {
  nlohmann::ordered_json j;
  j["batch_id"] = result.batch_id;
  j["operations_reversed"] = result.operations_reversed;
  j["operations_failed"] = result.operations_failed;
  j["errors"] = result.errors;
  return j;
}

Result<UndoResult, std::string> undo_batch(const db::DbPool& db, const fs::path& root,
                                           const ClaimPair& claim, std::string_view batch_id,
                                           const TrashEnv& env) {
  auto rows = db.get_batch_operations(batch_id);
  if (!rows) return err(rows.error().to_string());
  // Must come before front() below, which is undefined on an empty list.
  if (rows->empty()) return err("Empty batch");
  auto pair = db.get_sync_pair(rows->front().sync_pair_id);
  if (!pair) return err(pair.error().to_string());
  if (!*pair) return err("Sync pair not found");
  const db::SyncPair& p = **pair;

  // Undo moves the pair's files: no batch of the pair may run meanwhile.
  if (!claim) return err(std::string("Undo is not available without the sync engine"));
  // Has to live until the function returns: the claim covers the file moves and also the deletion
  // of the baseline rows, so no sync can start between the two.
  std::unique_ptr<PairClaim> held = claim(p.id);
  if (!held) return err(fmt::format("Sync pair {} is already syncing", p.id));

  UndoResult result;
  result.batch_id = std::string(batch_id);
  std::vector<std::string> changed_paths;
  // BatchUndo keeps a reference to this path, so it must be a named object and not a temporary.
  const fs::path local_root = p.local_path;
  const BatchUndo undo(root, local_root, env);
  // Later rows may build on earlier ones. If a batch created "a" and then renamed it to "b", the
  // rename is undone first, so that "a" exists again when its creation is reversed.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    const db::SyncOperation& op = *it;
    if (!is_eligible(op)) continue;
    const RowOutcome outcome = undo.reverse(op);
    // Handled before the error, because a row that failed halfway can have changed files too.
    if (outcome.changed_local) {
      changed_paths.push_back(op.target_path);
      // A rename touches two paths, and both have baseline rows to clear.
      if (op.operation_type == "rename") changed_paths.push_back(op.source_path);
    }
    if (outcome.error) {
      result.errors.push_back(fmt::format("{}: {}", op.target_path, *outcome.error));
      ++result.operations_failed;
      continue;
    }
    // The files have already moved, so a failed status write is only logged and the row still
    // counts as reversed.
    if (auto u = db.update_operation_status(op.id, kRolledBack, std::nullopt); !u) {
      QV_WARN(kTarget, "Failed to mark operation {} rolled back: {}", op.id, u.error().to_string());
    }
    ++result.operations_reversed;
  }

  // The baseline still describes the batch's outcome; left in place, the
  // next sync would take the undone downloads for local deletions and
  // delete the files on the remote side.
  std::sort(changed_paths.begin(), changed_paths.end());
  // unique drops only neighbouring duplicates, hence the sort: "b", "a", "b" becomes "a", "b".
  changed_paths.erase(std::unique(changed_paths.begin(), changed_paths.end()), changed_paths.end());
  if (!changed_paths.empty()) {
    // A failure here does not fail the undo or raise operations_failed, as the files are already
    // back. It adds one error for each changed path instead.
    if (auto d = db.delete_file_metadata_by_paths(p.id, changed_paths); !d) {
      const std::string text = d.error().to_string();
      QV_ERROR(kTarget, "Failed to clear the baseline after undoing batch {}: {}", batch_id, text);
      for (const auto& path : changed_paths) {
        result.errors.push_back(
            fmt::format("{}: Failed to clear the sync baseline: {}", path, text));
      }
    }
  }
  QV_INFO(kTarget, "Undid batch {}: {} reversed, {} failed", batch_id, result.operations_reversed,
          result.operations_failed);
  return result;
}

bool can_undo(const db::DbPool& db, const fs::path& root, std::string_view batch_id) {
  auto rows = db.get_batch_operations(batch_id);
  if (!rows) return false;
  // Stays false for a batch without eligible rows, such as one that was fully undone.
  bool any = false;
  for (const auto& op : *rows) {
    if (!is_eligible(op)) continue;
    any = true;
    // Creates and renames are reversed from the local file alone and need nothing from the
    // archive.
    if (op.operation_type != "delete" && op.operation_type != "update") continue;
    // One missing archived file is enough for a no, although undo_batch itself would still reverse
    // the other rows.
    if (!op.trash_path || !open_archived_file(root, *op.trash_path)) return false;
  }
  return any;
}

}  // namespace quorvane::safety
