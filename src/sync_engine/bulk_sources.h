#pragma once
// The local sources of bulk uploads, looked at again after the copy.
//
// Each source is stamped just before the bulk copy (bulk_acceptance.h). A
// source whose stamp has not moved since was not written while the worker
// read it, so its staged copy is taken on size and time, and the program
// hashes the source itself, in the read that gives its baseline, for the
// cloud hash too when it can compute that kind. Only a source touched since
// the stamp costs the worker a hashed read of it and of its staged copy.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/task.h"
#include "sync_engine/bulk_acceptance.h"
#include "sync_engine/bulk_steps.h"
#include "sync_engine/hasher.h"

namespace quorvane::sync_engine::orchestrator::bulk {

// The batch's sources as stamped just before the copy, by operation.
using Stamps = std::vector<std::optional<SourceStamp>>;

struct SourcesNow {
  // By path; a source missing here could not be looked at.
  Items items;
  // The sources whose stamp moved (or could not be taken), listed with the
  // hash that tells whether a staged copy is still that file.
  std::unordered_set<std::string> touched;
};

// The sources of `chunk` as they are now.
runtime::Task<SourcesNow> look_at_sources(const FileOperationContext& ctx, const BulkBatch& batch,
                                          const std::vector<std::size_t>& chunk,
                                          const Stamps& before);

// The kind of cloud hash the program computes for a staged upload whose
// source did not move; None when the worker must be asked for it.
[[nodiscard]] ExtraHash cloud_hash_here(const FileOperationContext& ctx);

// The digests of `relative` below `root` when its stamp is `was` before and
// after the read; nothing otherwise. Blocking.
[[nodiscard]] std::optional<FileDigests> digests_if_unchanged(const std::string& root,
                                                              const std::string& relative,
                                                              const SourceStamp& was,
                                                              ExtraHash kind);

}  // namespace quorvane::sync_engine::orchestrator::bulk
