/*
 * Builds the texts that tell the user how a sync went, and records and announces them. Most
 * functions only derive a verb, name or message from operation rows, paths or a preview; the file
 * and folder names go through last_ordinary_name, which also makes them valid UTF-8. pair_naming
 * and pair_label look names up in the store and fall back to simpler ones when a lookup fails.
 * notify_conflicts joins the parts into an activity entry, an event and a notification.
 */
#include "commands/sync_activity.h"

#include <fmt/format.h>
#include <glib.h>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "commands/activity_entry.h"
#include "commands/notifications.h"
#include "db/db_pool.h"
#include "sync_engine/preview.h"

namespace quorvane::commands::sync {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::commands::sync";

std::string valid_utf8(std::string_view bytes) {
  // The length is passed because a string_view need not end in a NUL. GLib allocates the result,
  // so it is copied and then released with g_free.
  gchar* fixed = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

std::string join(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

}  // namespace

void insert_activity(const db::DbPool& db, std::string_view level, std::string_view category,
                     const std::optional<std::string>& account_id,
                     const std::optional<std::string>& pair_id, std::string_view title,
                     std::string_view detail) {
  write_activity_entry(db, kTarget, level, category, account_id, pair_id, title, detail);
}

void emit_activity_changed(app::AppHandle& app, std::string_view source) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["source"] = source;
  (void)app.emit_ordered(kActivityChangedEvent, payload);
}

// Each row raises at most one flag, and a verb is specific only when exactly one flag is up: two
// uploads and a delete raise two, giving "synced". A row of another type, or a create or update
// with another direction, raises none and so does not change the verb.
std::string_view batch_action_verb(const std::vector<db::SyncOperation>& rows) {
  bool uploaded = false, downloaded = false, renamed = false, deleted = false;
  for (const auto& row : rows) {
    const auto& type = row.operation_type;
    if (type == "create" || type == "update") {
      if (row.direction == "to_remote") uploaded = true;
      if (row.direction == "to_local") downloaded = true;
    } else if (type == "rename" || type == "move") {
      renamed = true;
    } else if (type == "delete") {
      deleted = true;
    }
  }
  const int set = int(uploaded) + int(downloaded) + int(renamed) + int(deleted);
  if (set != 1) return "synced";
  if (uploaded) return "uploaded";
  if (downloaded) return "downloaded";
  if (renamed) return "renamed";
  return "deleted";
}

std::string completion_body(std::string_view account_name, std::string_view fallback_name,
                            const std::vector<std::string>& file_names, std::uint64_t changed_count,
                            std::string_view verb) {
  // A count of zero wins over any file names passed, and the fallback name is not used here.
  if (changed_count == 0) {
    if (!account_name.empty()) return fmt::format("{} \u2014 already up to date", account_name);
    return "Already up to date";
  }
  const std::string_view name = account_name.empty() ? fallback_name : account_name;
  if (file_names.empty()) {
    return fmt::format("{} \u2014 {} file{} {}", name, changed_count, changed_count == 1 ? "" : "s",
                       verb);
  }
  std::string more;
  // The comparison also keeps the unsigned subtraction from wrapping. With names a and b and a
  // count of 5 the suffix is " +3 more"; with a count of 2 there is none.
  if (changed_count > file_names.size()) {
    more = fmt::format(" +{} more", changed_count - file_names.size());
  }
  return fmt::format("{} \u00b7 {}{} \u2014 {}", name, join(file_names, ", "), more, verb);
}

std::string provider_display_name(std::string_view id) {
  struct Entry {
    std::string_view id, name;
  };
  static constexpr Entry kNames[] = {
      {"", "Quorvane"},
      {"drive", "Google Drive"},
      {"onedrive", "OneDrive"},
      {"dropbox", "Dropbox"},
      {"box", "Box"},
      {"pcloud", "pCloud"},
      {"yandex", "Yandex Disk"},
      {"protondrive", "Proton Drive"},
      {"mega", "Mega"},
      {"s3", "Amazon S3"},
      {"b2", "Backblaze B2"},
      {"azureblob", "Microsoft Azure Blob"},
      {"wasabi", "Wasabi"},
      {"cloudflare-r2", "Cloudflare R2"},
      {"sftp", "SFTP"},
  };
  // The match is exact, and an id without an entry is shown as it stands instead of failing.
  for (const auto& e : kNames) {
    if (e.id == id) return std::string(e.name);
  }
  return std::string(id);
}

std::optional<std::string> last_ordinary_name(std::string_view path) {
  // Trailing separators and "." components name the same folder.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return std::nullopt;
    // The slash is part of the test, so "notes." and "a/.." are left alone. "/home/Docs/./" loses
    // its last "/", then "/.", and the next round finds nothing more to strip, which leaves "Docs"
    // as the last component.
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "/" has been stripped to nothing by now, and ".." names a parent whose real name the text does
  // not tell.
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return valid_utf8(last);
}

std::string display_name_of(std::string_view path) {
  // A path such as ".." or "/" is shown whole, so that a list entry is not lost.
  if (auto name = last_ordinary_name(path)) return *name;
  return valid_utf8(path);
}

std::vector<std::string> first_conflict_names(const sync_engine::SyncPreview& preview,
                                              std::size_t count) {
  std::vector<std::string> out;
  for (const auto& change : preview.conflicts) {
    // Tested before adding, so a count of 0 gives an empty list.
    if (out.size() >= count) break;
    out.push_back(display_name_of(change.relative_path));
  }
  return out;
}

std::vector<std::string> changed_file_names(const std::vector<db::SyncOperation>& rows,
                                            std::size_t limit) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (out.size() >= limit) break;
    const auto& type = row.operation_type;
    // Skipped rows do not use up the limit: a rename, a create of a and a delete of b with a limit
    // of 2 give both a and b.
    if (type != "create" && type != "update" && type != "delete") continue;
    out.push_back(display_name_of(row.target_path));
  }
  return out;
}

std::string conflict_lines(const sync_engine::SyncPreview& preview) {
  // The number covers all conflicts while the names stop at kConflictNamesShown: five conflicts
  // give "Unresolved conflicts: 5" and three names.
  std::string out = fmt::format("Unresolved conflicts: {}", preview.conflicts.size());
  const auto names = first_conflict_names(preview, kConflictNamesShown);
  if (!names.empty()) out += fmt::format("\nConflicting files: {}", join(names, ", "));
  return out;
}

std::string conflict_notification_body(std::string_view name, std::size_t conflict_count) {
  return fmt::format(
      "{} \u2014 {} file(s) changed on both sides. Open Activity \u25b8 Conflicts to resolve.",
      name, conflict_count);
}

PairNaming pair_naming(const db::DbPool& db, const std::string& pair_id) {
  PairNaming naming{pair_id, std::nullopt};
  auto pair = db.get_sync_pair(pair_id);
  // A store error and a missing row end alike: the id serves as the name and there is no account.
  if (!pair || !pair->has_value()) return naming;
  // Set before the folder name is tried, so a pair whose path has no ordinary name still carries
  // its account.
  naming.account_id = (*pair)->account_id;
  if (auto name = last_ordinary_name((*pair)->local_path)) naming.folder_name = *name;
  return naming;
}

std::string pair_label(const db::DbPool& db, const std::string& pair_id) {
  const auto naming = pair_naming(db, pair_id);
  if (!naming.account_id) return naming.folder_name;
  auto account = db.get_account(*naming.account_id);
  // An account that cannot be read, is not stored or has an empty name leaves the plain folder
  // name; otherwise the label reads like "Docs (Work)".
  if (!account || !account->has_value() || (*account)->name.empty()) return naming.folder_name;
  return fmt::format("{} ({})", naming.folder_name, (*account)->name);
}

// `app` must not be null. The conflict list is not tested for being empty, so call this only when
// the preview has conflicts; otherwise the user is told of 0 files.
void notify_conflicts(const std::shared_ptr<app::AppHandle>& app, const db::DbPool& db,
                      const std::string& pair_id, const sync_engine::SyncPreview& preview,
                      std::string_view title, std::string_view source) {
  const auto naming = pair_naming(db, pair_id);
  // Written before the event goes out, so that a listener reading the store in answer to it finds
  // the entry. A failed write does not stop the event or the notification.
  insert_activity(db, kLevelWarning, kCategorySync, naming.account_id, pair_id, title,
                  conflict_lines(preview));
  emit_activity_changed(*app, source);
  notifications::notify_if_enabled(
      app, db, kNotifyOnConflictKey, kNotifyOnConflictDefault,
      std::string(kConflictNotificationTitle),
      conflict_notification_body(naming.folder_name, preview.conflicts.size()));
}

}  // namespace quorvane::commands::sync
