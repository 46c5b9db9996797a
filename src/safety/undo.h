#pragma once
// Undo of an executed batch, on the local side only: files the batch deleted
// locally come back from the archive, downloaded files are archived (or
// replaced by their saved previous version), local renames are moved back.
// Undo never replaces a file: a reversal whose target is taken fails and
// leaves both files where they are.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "safety/trash_env.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::safety {

// A held claim on one pair: while it lives no sync of the pair can start,
// and none is running. The sync engine implements it around its
// ActiveSyncGuard; destroying the claim releases the pair.
class PairClaim {
 public:
  virtual ~PairClaim() = default;
};

// Claims a pair: a held claim, or nullptr while the pair is syncing.
using ClaimPair = std::function<std::unique_ptr<PairClaim>(const std::string& pair_id)>;

struct UndoResult {
  std::string batch_id;
  std::uint64_t operations_reversed = 0;
  std::uint64_t operations_failed = 0;
  // "<target path>: <error>" per failed operation.
  std::vector<std::string> errors;

  bool operator==(const UndoResult&) const = default;
};

// {"batch_id", "operations_reversed", "operations_failed", "errors"}
[[nodiscard]] nlohmann::ordered_json to_json(const UndoResult& result);

// Reverses the batch's completed downloads ("to_local" rows), last first,
// under the pair's claim, and marks each reversed row "rolled_back". The
// baseline rows of every path undo changed are deleted, so the next sync
// sees the local state as new instead of as local deletions to repeat on the
// remote side. The error text is for a batch that cannot be undone at all:
// "Empty batch", "Sync pair not found", the pair being busy, a store error.
[[nodiscard]] Result<UndoResult, std::string> undo_batch(const db::DbPool& db,
                                                         const std::filesystem::path& root,
                                                         const ClaimPair& claim,
                                                         std::string_view batch_id,
                                                         const TrashEnv& env = {});

// Whether the batch has completed downloads and every delete and update
// among them has its archived file in the archive. Never fails.
[[nodiscard]] bool can_undo(const db::DbPool& db, const std::filesystem::path& root,
                            std::string_view batch_id);

}  // namespace quorvane::safety
