#pragma once
// The statements the store builds at run time. They join only column names
// and parameter numbers owned by this code; every value is bound.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "db/sqlite.h"

namespace quorvane::db {

struct BuiltStatement {
  std::string sql;
  std::vector<BindValue> values;  // values[i] binds to parameter i + 1
};

// "UPDATE sync_pairs SET updated_at = ?, <column> = ?, ... WHERE id = ?" with
// one assignment per present field, in column order.
[[nodiscard]] BuiltStatement build_sync_pair_update(std::string_view id,
                                                    const SyncPairUpdate& update,
                                                    std::string_view now);

// The activity page query: conditions numbered ?1.. in a fixed order, then
// LIMIT ?n+1 OFFSET ?n+2.
[[nodiscard]] BuiltStatement build_activity_query(const ActivityEventFilter& filter);

// "?first<sep>?first+1<sep>...": count numbered placeholders.
[[nodiscard]] std::string numbered_placeholders(int first, std::size_t count,
                                                std::string_view separator = ",");

// The most paths one chunked DELETE binds beside the pair id, so that no
// statement has more than 999 parameters.
inline constexpr std::size_t kPathsPerChunk = 998;

}  // namespace quorvane::db
