/*
 * Carries out the page's safety commands as thin wrappers around the undo, archive and file-move
 * code. A command records the start of its action, calls the service, then records success or an
 * error whose text is also what the page gets. Restoring has two routes: a target inside a sync
 * pair's folder is opened beneath that folder first, while other targets go to the plain restore.
 * An undo that ran is also written to the activity log, after its action record.
 */
#include "safety/commands.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "base/process.h"
#include "base/rfc3339.h"
#include "base/uuid.h"
#include "db/db_pool.h"
#include "platform/beneath.h"
#include "safety/file_move.h"
#include "safety/path_text.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"

namespace quorvane::safety {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "quorvane_lib::safety::commands";

// An explicit object, because a default-constructed Json is null.
Json empty_context() { return Json::object(); }

// The total of the regular files below `folder`, links not followed; 0 when
// it does not exist or any part of it cannot be read.
std::uint64_t tree_size(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return 0;
  std::uint64_t total = 0;
  // Without the follow option, linked folders below the start are not entered, so a link back to a
  // parent cannot make the walk endless.
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) return 0;
    if (!fs::is_regular_file(status)) continue;
    const auto size = it->file_size(ec);
    if (ec) return 0;
    total += size;
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops; ec is
  // what tells that from a finished walk, and a partial total is not given out.
  return ec ? 0 : total;
}

Status open_folder(std::string_view action, const fs::path& folder, const FolderOpener& opener) {
  telemetry::action_start(action, empty_context());
  std::error_code ec;
  // An existing folder is no error here, so this only matters before anything was stored: the file
  // manager then gets an empty folder instead of a missing path.
  fs::create_directories(folder, ec);
  if (ec) {
    const std::string text = process::os_error_text(ec.value());
    telemetry::action_error(action, text, empty_context());
    return err(text);
  }
  if (auto st = opener(folder); !st) {
    telemetry::action_error(action, st.error(), empty_context());
    return st;
  }
  telemetry::action_success(action, empty_context());
  return ok();
}

// The part of `path` below the folder of the pair that holds it (compared
// component by component); nothing when no pair folder holds it.
std::optional<std::pair<fs::path, fs::path>> inside_pair(const db::DbPool& db,
                                                         const fs::path& path) {
  auto pairs = db.list_sync_pairs();
  if (!pairs) return std::nullopt;
  for (const auto& pair : *pairs) {
    // Normalising removes "." and ".." from the stored path but keeps a trailing slash, which
    // shows up as an empty last component and is skipped in the loop below.
    const fs::path root = fs::path(pair.local_path).lexically_normal();
    if (!root.is_absolute()) continue;
    auto p = path.begin();
    bool below = true;
    for (auto r = root.begin(); r != root.end(); ++r) {
      if (r->empty()) continue;
      // Whole components are compared, so the root /data/docs holds /data/docs/a/b.txt but not
      // /data/docs2/b.txt, which a text prefix test would accept.
      if (p == path.end() || *p != *r) {
        below = false;
        break;
      }
      ++p;
    }
    // A path equal to the root has no components left and so names no file below it; the next pair
    // is tried.
    if (!below || p == path.end()) continue;
    fs::path rel;
    for (; p != path.end(); ++p) rel /= *p;
    // For /data/docs/a/b.txt under /data/docs this gives the root and a/b.txt. The first matching
    // pair in list order wins, also when pair folders are nested.
    return std::make_pair(root, rel);
  }
  return std::nullopt;
}

// An undo changes the pair's files as a sync does: the activity log keeps it
// beside the batch it reversed. A store failure only costs the entry.
void record_undo(const db::DbPool& db, const UndoResult& result) {
  db::ActivityEvent event;
  event.id = uuid::new_v4();
  event.timestamp = rfc3339::now_text();
  event.level = result.operations_failed > 0 ? "warning" : "info";
  event.category = "sync";
  event.title = "Sync undone";
  event.detail =
      fmt::format("{} {} reversed, {} failed", result.operations_reversed,
                  result.operations_reversed == 1 ? "change" : "changes", result.operations_failed);
  event.related_batch_id = result.batch_id;
  // The batch's first operation stands for the whole batch when naming the pair and account. If a
  // lookup fails or finds nothing, those fields stay unset and the event is still written.
  if (auto rows = db.get_batch_operations(result.batch_id); rows && !rows->empty()) {
    event.sync_pair_id = rows->front().sync_pair_id;
    // Two layers are checked: the query may fail, and it may succeed without finding the pair.
    if (auto pair = db.get_sync_pair(rows->front().sync_pair_id); pair && pair->has_value()) {
      event.account_id = (*pair)->account_id;
    }
  }
  if (auto written = db.insert_activity_event(event); !written) {
    QV_WARN(kTarget, "Failed to record the undo: {}", written.error().to_string());
  }
}

}  // namespace

Json to_json(const FolderUsage& usage) {
  Json j;
  j["path"] = usage.path;
  j["sizeBytes"] = usage.size_bytes;
  return j;
}

Json to_json(const std::vector<TrashEntry>& entries) {
  // Starting from an array makes an empty list come out as [] and not null.
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(to_json(e));
  return list;
}

Status open_with_xdg_open(const fs::path& folder) {
  process::Command command("xdg-open");
  // The child must outlive this function's handle, or the file manager would be killed on return.
  // Success means only that the process started; its exit status is not looked at.
  command.arg(folder.string()).kill_on_drop(false);
  auto child = process::Child::spawn(command);
  if (!child) return err(child.error().message);
  // Dropping the handle without killing reaps the child once it exits.
  return ok();
}

Result<bool, std::string> safety_can_undo(const db::DbPool& db, const TrashRoot& trash,
                                          const std::string& batch_id) {
  constexpr std::string_view kAction = "safety_can_undo";
  telemetry::action_start(kAction, Json{{"batchId", batch_id}});
  const bool result = can_undo(db, trash.path(), batch_id);
  telemetry::action_success(kAction, Json{{"batchId", batch_id}, {"canUndo", result}});
  return result;
}

Result<UndoResult, std::string> safety_undo_batch(const db::DbPool& db, const TrashRoot& trash,
                                                  const ClaimPair& claim,
                                                  const std::string& batch_id) {
  constexpr std::string_view kAction = "safety_undo_batch";
  const Json context{{"batchId", batch_id}};
  telemetry::action_start(kAction, context);
  // An error here means the undo as a whole was refused or broke off. Single operations that could
  // not be reversed arrive as a count in a successful result.
  auto result = undo_batch(db, trash.path(), claim, batch_id);
  if (!result) {
    telemetry::action_error(kAction, result.error(), context);
    return result;
  }
  telemetry::action_success(kAction, Json{{"batchId", batch_id},
                                          {"operationsReversed", result->operations_reversed},
                                          {"operationsFailed", result->operations_failed}});
  // Reached only with a value in result, and after the action record, so a failed log entry cannot
  // change what the page is told.
  record_undo(db, *result);
  return result;
}

Result<FolderUsage, std::string> safety_trash_info(const TrashRoot& trash) {
  constexpr std::string_view kAction = "safety_trash_info";
  telemetry::action_start(kAction, empty_context());
  FolderUsage usage{path_text(trash.path()), 0};
  // A list that cannot be read leaves the size at 0 and the command still succeeds, unlike
  // safety_trash_list, which returns the error.
  if (auto entries = list_trash(trash.path())) {
    for (const auto& e : *entries) usage.size_bytes += e.size;
  }
  telemetry::action_success(kAction, Json{{"sizeBytes", usage.size_bytes}});
  return usage;
}

Result<std::vector<TrashEntry>, std::string> safety_trash_list(const TrashRoot& trash) {
  constexpr std::string_view kAction = "safety_trash_list";
  telemetry::action_start(kAction, empty_context());
  auto entries = list_trash(trash.path());
  if (!entries) {
    const std::string text = entries.error().to_string();
    telemetry::action_error(kAction, text, empty_context());
    return err(text);
  }
  telemetry::action_success(kAction, Json{{"count", entries->size()}});
  // Moved out explicitly, since the function returns a different Result type and the entries would
  // otherwise be copied.
  return std::move(*entries);
}

Status safety_trash_restore(const TrashRoot& trash, const std::string& trash_path,
                            const std::string& original_path) {
  constexpr std::string_view kAction = "safety_trash_restore";
  const Json context{{"trashPath", trash_path}, {"originalPath", original_path}};
  telemetry::action_start(kAction, context);
  auto r = restore_from_trash(trash.path(), trash_path, original_path);
  if (!r) {
    const std::string text = r.error().to_string();
    telemetry::action_error(kAction, text, context);
    return err(text);
  }
  telemetry::action_success(kAction, Json{{"trashPath", trash_path}});
  return ok();
}

Status safety_trash_restore(const db::DbPool& db, const TrashRoot& trash,
                            const std::string& trash_path, const std::string& original_path) {
  // Only an absolute path can be matched against the pair folders, whose roots are absolute too.
  const auto in_pair = fs::path(original_path).is_absolute()
                           ? inside_pair(db, fs::path(original_path))
                           : std::nullopt;
  // Handed over before anything is recorded here, because the other overload writes its own start
  // and end records; the action would otherwise appear twice.
  if (!in_pair) return safety_trash_restore(trash, trash_path, original_path);
  constexpr std::string_view kAction = "safety_trash_restore";
  const Json context{{"trashPath", trash_path}, {"originalPath", original_path}};
  telemetry::action_start(kAction, context);
  // Every failure after the start record leaves through this, so the recorded text and the
  // returned text are the same.
  const auto fail = [&](std::string text) -> Status {
    telemetry::action_error(kAction, text, context);
    return err(std::move(text));
  };
  // Nothing is created for an archived file that cannot come back.
  if (auto source = open_archived_file(trash.path(), trash_path); !source) {
    return fail(source.error().to_string());
  }
  const auto& [root, relative] = *in_pair;
  // Creates missing sub-folders, so it has to come after the archived file was found. The target
  // comes back as an open folder plus a name, and the restore below uses that instead of resolving
  // the path text again.
  auto target = platform::open_parent_beneath(root, relative, platform::MissingFolders::Create);
  if (!target) return fail(platform::beneath_error_text(target.error(), relative.string()));
  if (auto r = restore_from_trash(trash.path(), trash_path, *target); !r) {
    return fail(r.error().to_string());
  }
  telemetry::action_success(kAction, Json{{"trashPath", trash_path}});
  return ok();
}

Status safety_open_trash_folder(const TrashRoot& trash, const FolderOpener& opener) {
  return open_folder("safety_open_trash_folder", trash.path(), opener);
}

Result<FolderUsage, std::string> safety_version_history_info(const TrashRoot& trash) {
  constexpr std::string_view kAction = "safety_version_history_info";
  telemetry::action_start(kAction, empty_context());
  const fs::path folder = trash.versions_dir();
  // A version history that does not exist yet counts as 0 bytes, and the path is given all the
  // same.
  FolderUsage usage{path_text(folder), tree_size(folder)};
  telemetry::action_success(kAction, Json{{"sizeBytes", usage.size_bytes}});
  return usage;
}

Status safety_open_version_history_folder(const TrashRoot& trash, const FolderOpener& opener) {
  return open_folder("safety_open_version_history_folder", trash.versions_dir(), opener);
}

}  // namespace quorvane::safety
