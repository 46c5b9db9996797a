#pragma once
// Helpers shared by the query files (not part of the store's interface).

#include <cstddef>
#include <utility>
#include <vector>

#include "db/error.h"
#include "db/records.h"
#include "db/sqlite.h"

namespace quorvane::db::detail {

// Steps through every row and reads it with `reader`. A row that cannot be
// read is left out; a failure of the engine while stepping ends the list with
// the rows read so far. Neither is reported.
template <class T, class Reader>
std::vector<T> read_list(Statement& stmt, Reader&& reader, std::size_t expected = 0) {
  std::vector<T> out;
  out.reserve(expected);
  for (;;) {
    auto row = stmt.step();
    if (!row || !*row) break;
    auto item = reader(stmt);
    if (item) out.push_back(std::move(*item));
  }
  return out;
}

// Inserts the journal rows on `conn`, inside whatever transaction the caller
// holds, so a batch's operations land together with what goes with them.
DbResult<void> insert_operation_rows(Connection& conn,
                                     const std::vector<SyncOperation>& operations);

}  // namespace quorvane::db::detail
