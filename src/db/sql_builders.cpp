/*
 * Turns sparse update and filter records into SQL text plus the list of values to bind to it. Text
 * and list must grow in step, because a placeholder finds its value only by position: a push to
 * one without the other would shift later values onto the wrong parameters. The update uses bare ?
 * marks, which SQLite counts from left to right, while the activity query writes its numbers out.
 */
#include "db/sql_builders.h"

#include <fmt/core.h>

namespace quorvane::db {
namespace {

struct Assignments {
  std::vector<std::string_view> columns;
  std::vector<BindValue> values;

  template <class T>
  void plain(std::string_view column, const std::optional<T>& field) {
    if (!field) return;
    columns.push_back(column);
    // BindValue has no bool alternative, so a flag is bound as the integer 1 or 0.
    if constexpr (std::is_same_v<T, bool>) {
      values.emplace_back(std::in_place_type<std::int64_t>, *field ? 1 : 0);
    } else {
      values.emplace_back(std::in_place_type<T>, *field);
    }
  }

  // Tells three cases apart: an absent field leaves the column alone, a present field that holds
  // nothing writes NULL, and a present value is written. plain() has no way to ask for NULL.
  template <class T>
  void clearable(std::string_view column, const Clearable<T>& field) {
    if (!field) return;
    columns.push_back(column);
    if (*field) {
      values.emplace_back(std::in_place_type<T>, **field);
    } else {
      values.emplace_back(std::in_place_type<std::nullptr_t>, nullptr);
    }
  }
};

}  // namespace

BuiltStatement build_sync_pair_update(std::string_view id, const SyncPairUpdate& u,
                                      std::string_view now) {
  Assignments a;
  // This assignment is unconditional, so the SET list is never empty, even when u has no field
  // present.
  a.columns.push_back("updated_at");
  a.values.emplace_back(std::in_place_type<std::string>, now);
  a.plain("local_path", u.local_path);
  a.plain("remote_path", u.remote_path);
  a.plain("sync_mode", u.sync_mode);
  a.plain("deletion_policy", u.deletion_policy);
  a.plain("change_detection", u.change_detection);
  a.plain("is_active", u.is_active);
  a.plain("max_deletion_guard", u.max_deletion_guard);
  a.plain("conflict_resolution", u.conflict_resolution);
  a.plain("sync_interval_seconds", u.sync_interval_seconds);
  a.clearable("performance_profile", u.performance_profile);
  a.clearable("custom_transfers", u.custom_transfers);
  a.clearable("custom_checkers", u.custom_checkers);
  a.clearable("custom_tps_limit", u.custom_tps_limit);
  a.clearable("custom_bw_limit", u.custom_bw_limit);
  a.clearable("custom_buffer_size", u.custom_buffer_size);
  a.plain("versioning_enabled", u.versioning_enabled);
  a.plain("versioning_max_versions", u.versioning_max_versions);

  std::string set;
  for (std::size_t i = 0; i < a.columns.size(); ++i) {
    if (i > 0) set += ", ";
    set += a.columns[i];
    set += " = ?";
  }
  // The id goes in last because its ? comes after those of the SET list. With only is_active =
  // false present, the list is "updated_at = ?, is_active = ?" and the values are now, 0, id.
  a.values.emplace_back(std::in_place_type<std::string>, id);
  return BuiltStatement{fmt::format("UPDATE sync_pairs SET {} WHERE id = ?", set),
                        std::move(a.values)};
}

BuiltStatement build_activity_query(const ActivityEventFilter& filter) {
  BuiltStatement out;
  std::vector<std::string> conditions;
  const auto add = [&](std::string_view column, const std::optional<std::string>& value) {
    if (!value) return;
    // The value is stored first so that the new size is its parameter number. With only level and
    // category given they become ?1 and ?2, and LIMIT and OFFSET below take ?3 and ?4.
    out.values.emplace_back(std::in_place_type<std::string>, *value);
    conditions.push_back(fmt::format("{} = ?{}", column, out.values.size()));
  };
  add("level", filter.level);
  add("account_id", filter.account_id);
  add("sync_pair_id", filter.sync_pair_id);
  add("category", filter.category);

  std::string where;
  if (!conditions.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      if (i > 0) joined += " AND ";
      joined += conditions[i];
    }
    where = fmt::format("WHERE {}", joined);
  }
  const std::size_t n = conditions.size();
  out.values.emplace_back(std::in_place_type<std::int64_t>,
                          filter.limit.value_or(kDefaultActivityLimit));
  out.values.emplace_back(std::in_place_type<std::int64_t>, filter.offset.value_or(0));
  out.sql =
      fmt::format("SELECT {} FROM activity_events {} ORDER BY timestamp DESC LIMIT ?{} OFFSET ?{}",
                  kActivityEventColumns, where, n + 1, n + 2);
  return out;
}

// For example, first 2 and count 3 with a comma give "?2,?3,?4"; a count of 0 gives an empty
// string.
std::string numbered_placeholders(int first, std::size_t count, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += fmt::format("?{}", first + static_cast<int>(i));
  }
  return out;
}

}  // namespace quorvane::db
