#pragma once
// The shared services the start-up creates and the commands receive by
// argument key, under the types they are registered with.

#include <memory>
#include <mutex>

#include "runtime/rw_lock.h"
#include "safety/undo.h"
#include "sync_engine/pause_commands.h"
#include "watchdog/monitor_config.h"
#include "watcher/file_watcher.h"
#include "watcher/scheduler_state.h"

namespace quorvane::shell {

// Argument key `watcher`.
using FileWatcher = watcher::FileWatcher;
// Argument key `scheduler`.
using SyncSchedulerState = watcher::SyncSchedulerState;
// Argument key `orchestrator`.
using SharedOrchestrator = sync_engine::SharedOrchestrator;
// Argument key `sidecar`.
using SharedSidecar = watchdog::SharedSidecar;

// What the command bodies need from the start-up that is not a managed
// service of its own. The command table is built before the start-up runs;
// the start-up fills this in before the first command can arrive.
class CommandHooks {
 public:
  void set_claim_pair(safety::ClaimPair claim) {
    std::lock_guard lock(mutex_);
    claim_pair_ = std::move(claim);
  }
  // Claims a pair for undo; until the start-up has run every pair is busy.
  [[nodiscard]] safety::ClaimPair claim_pair() const {
    std::lock_guard lock(mutex_);
    if (claim_pair_) return claim_pair_;
    return [](const std::string&) { return std::unique_ptr<safety::PairClaim>(); };
  }

 private:
  mutable std::mutex mutex_;
  safety::ClaimPair claim_pair_;
};

}  // namespace quorvane::shell
