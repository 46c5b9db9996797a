/*
 * Renders a pair's stored settings and an incoming update as display text and reports where the
 * two texts differ. pair_change_lines sends the fields through plain or clearable, which leave the
 * comparison to option_change_line; the collected lines then feed pair_update_detail, which takes
 * its count from them. Nothing here reads the store, so the old record passed in must be the one
 * from before the update.
 */
#include "commands/sync_pairs_changes.h"

#include <fmt/format.h>

#include <optional>

namespace quorvane::commands::sync {
namespace {

constexpr std::string_view kGlobal = "Global";

std::string status_text(bool active) { return active ? "Enabled" : "Paused"; }

// Zero and negative intervals share one text, so going from 0 to -1 yields no change line, while
// going from 0 to 300 sets "Global" against "300s".
std::string interval_text(std::int64_t seconds) {
  return seconds >= 1 ? fmt::format("{}s", seconds) : std::string(kGlobal);
}

std::string or_global(const std::optional<std::string>& value) {
  return value ? *value : std::string(kGlobal);
}

std::string or_global(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : std::string(kGlobal);
}

// A plain field: a line only when the update carries it.
template <class T, class Show>
void plain(std::vector<std::string>& lines, std::string_view label, const T& old_value,
           const std::optional<T>& new_value, Show show) {
  if (new_value) option_change_line(lines, label, show(old_value), show(*new_value));
}

// A field the update can clear: present as null counts as "Global".
template <class T>
void clearable(std::vector<std::string>& lines, std::string_view label,
               const std::optional<T>& old_value, const db::Clearable<T>& new_value) {
  // Two levels of optional meet here: the outer one says whether the update mentions the field,
  // the inner one whether it sets or clears it. Clearing a stored 8 reads "8 → Global"; clearing a
  // field that is already null gives equal texts and no line.
  if (new_value) option_change_line(lines, label, or_global(old_value), or_global(*new_value));
}

}  // namespace

// Only the first colon splits, so "work:a:b" gives "a:b" and "work:" gives an empty text.
std::string remote_path_part(std::string_view remote) {
  const auto colon = remote.find(':');
  if (colon == std::string_view::npos) return std::string(remote);
  return std::string(remote.substr(colon + 1));
}

void option_change_line(std::vector<std::string>& lines, std::string_view label,
                        std::string old_text, std::string new_text) {
  // Comparing the rendered texts rather than the values keeps out changes the reader could not
  // see.
  if (old_text == new_text) return;
  lines.push_back(fmt::format("{}: {} {} {}", label, old_text, kChangeArrow, new_text));
}

std::vector<std::string> pair_change_lines(const db::SyncPair& old,
                                           const db::SyncPairUpdate& update) {
  std::vector<std::string> lines;
  const auto text = [](const std::string& s) { return s; };
  const auto number = [](std::int64_t n) { return std::to_string(n); };
  plain(lines, "Local path", old.local_path, update.local_path, text);
  plain(lines, "Cloud path", old.remote_path, update.remote_path,
        [](const std::string& s) { return remote_path_part(s); });
  plain(lines, "Mode", old.sync_mode, update.sync_mode, text);
  plain(lines, "Deletion policy", old.deletion_policy, update.deletion_policy, text);
  plain(lines, "Change detection", old.change_detection, update.change_detection, text);
  plain(lines, "Status", old.is_active, update.is_active, status_text);
  plain(lines, "Deletion guard", old.max_deletion_guard, update.max_deletion_guard, number);
  plain(lines, "Conflict resolution", old.conflict_resolution, update.conflict_resolution, text);
  plain(lines, "Path sync period", old.sync_interval_seconds, update.sync_interval_seconds,
        interval_text);
  clearable(lines, "Performance Profile", old.performance_profile, update.performance_profile);
  clearable(lines, "Transfers", old.custom_transfers, update.custom_transfers);
  clearable(lines, "Checkers", old.custom_checkers, update.custom_checkers);
  clearable(lines, "TPS Limit", old.custom_tps_limit, update.custom_tps_limit);
  clearable(lines, "Bandwidth Limit", old.custom_bw_limit, update.custom_bw_limit);
  clearable(lines, "Buffer Size", old.custom_buffer_size, update.custom_buffer_size);
  return lines;
}

// The line break goes before each change line, so the text has no trailing break, and an empty
// list ends at "Changed 0 option(s)".
std::string pair_update_detail(const db::SyncPair& old, const std::vector<std::string>& lines) {
  std::string detail = fmt::format("Path: {}\nChanged {} option(s)",
                                   remote_path_part(old.remote_path), lines.size());
  for (const auto& line : lines) {
    detail += '\n';
    detail += line;
  }
  return detail;
}

std::string pair_mapping_detail(const db::SyncPair& pair) {
  return fmt::format("Cloud path: {}\nLocal path: {}", remote_path_part(pair.remote_path),
                     pair.local_path);
}

}  // namespace quorvane::commands::sync
