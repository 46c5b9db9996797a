#pragma once
// Rows of the operation journal for tests that read or recover it.

#include <string>
#include <utility>

#include "db/db_pool.h"

namespace quorvane::test {

// An upload of src/<id> to dst/<id> in `batch` of pair `pair`.
inline db::SyncOperation upload_row(std::string id, std::string batch, std::string pair,
                                    std::string status, std::string created_at) {
  db::SyncOperation o;
  o.id = std::move(id);
  o.batch_id = std::move(batch);
  o.sync_pair_id = std::move(pair);
  o.operation_type = "create";
  o.direction = "to_remote";
  o.source_path = "src/" + o.id;
  o.target_path = "dst/" + o.id;
  o.status = std::move(status);
  o.created_at = std::move(created_at);
  return o;
}

}  // namespace quorvane::test
