#pragma once
// Carrying out a planned batch (Orchestrator::execute_batch): the remote fs and
// the two folders the batch works in.

#include <string>

namespace quorvane::sync_engine {

struct ResolvedLocation {
  std::string remote_fs;    // "name:" with its colon
  std::string remote_path;  // the remote folder
  std::string local_path;   // the local folder
  bool operator==(const ResolvedLocation&) const = default;
};

}  // namespace quorvane::sync_engine
