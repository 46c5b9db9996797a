#pragma once
// Settling the uploads of one chunk while the worker places the next: their
// baselines are read (each placed file is hashed), and the worker would
// otherwise wait on those reads.

#include <memory>
#include <vector>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "sync_engine/bulk_sources.h"
#include "sync_engine/bulk_steps.h"

namespace quorvane::sync_engine::orchestrator::bulk {

// The files of one chunk that landed whole, with the listing that says so.
struct Landed {
  Items listed;
  // Point into `listed`. A file listed without a hash takes its cloud hash
  // from the program's read of its source.
  std::vector<PlacedFile> placed;
};

class SettleBehind {
 public:
  // `before` holds the sources' stamps from before the copy.
  SettleBehind(const FileOperationContext& ctx, const BulkBatch& batch, const Stamps& before)
      : ctx_(ctx), batch_(batch), before_(before) {}
  SettleBehind(const SettleBehind&) = delete;
  SettleBehind& operator=(const SettleBehind&) = delete;

  // Starts settling `landed`; the chunk before must be finished.
  void start(std::unique_ptr<Landed> landed);

  // Waits for the chunk being settled, if any, and adds its outcomes.
  runtime::Task<void> finish(BulkResult& into);

 private:
  struct Work {
    std::unique_ptr<Landed> landed;
    BulkResult result;
  };

  static runtime::Task<void> settle(const FileOperationContext& ctx, const BulkBatch& batch,
                                    const Stamps& before, std::shared_ptr<Work> work,
                                    runtime::Sender<char> done);

  const FileOperationContext& ctx_;
  const BulkBatch& batch_;
  const Stamps& before_;
  std::shared_ptr<Work> running_;
  runtime::Receiver<char> done_;
};

}  // namespace quorvane::sync_engine::orchestrator::bulk
