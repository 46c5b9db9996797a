/*
 * Applies the stored transfer limits in the background, folding bursts of requests together.
 * request() either starts a job through spawn_ or, while one is going, sets again_; drain() is
 * that job and repeats apply_ as long as it finds again_ set. The two flags and the run count are
 * guarded by mutex_, which is not held during apply_, so request() never waits for a slow worker
 * call.
 */
#include "commands/settings_bandwidth.h"

#include <exception>
#include <utility>

#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "sidecar/bandwidth.h"
#include "sidecar/rc_client.h"
#include "telemetry/log.h"

namespace quorvane::commands {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::commands::settings";

}  // namespace

BandwidthLimitApplier::Spawn BandwidthLimitApplier::blocking_pool_spawn() {
  return [](std::function<void()> job) { runtime::post_blocking(std::move(job)); };
}

BandwidthLimitApplier::BandwidthLimitApplier(Apply apply, Spawn spawn)
    : apply_(std::move(apply)), spawn_(std::move(spawn)) {}

std::shared_ptr<BandwidthLimitApplier> BandwidthLimitApplier::create(Apply apply, Spawn spawn) {
  return std::shared_ptr<BandwidthLimitApplier>(
      new BandwidthLimitApplier(std::move(apply), std::move(spawn)));
}

// `rc` must not be null, since each run dereferences it. The closure owns it, so it lives as long
// as the applier.
std::shared_ptr<BandwidthLimitApplier> BandwidthLimitApplier::for_worker(
    std::shared_ptr<const db::DbPool> db, std::shared_ptr<const sidecar::RcClient> rc,
    Spawn spawn) {
  auto settings = sidecar::settings_from_store(std::move(db));
  return create([settings = std::move(settings),
                 rc = std::move(rc)] { sidecar::manager::apply_bandwidth_limit(settings, *rc); },
                std::move(spawn));
}

void BandwidthLimitApplier::request() {
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      again_ = true;
      return;
    }
    running_ = true;
  }
  try {
    // The job owns a reference, so the applier outlives its run even when the last outside owner
    // lets go.
    spawn_([self = shared_from_this()] { self->drain(); });
  } catch (const std::exception& e) {
    // Without this reset every later request would wait on a run that never starts.
    QV_WARN(kTarget, "Could not start the bandwidth limit application: {}", e.what());
    std::lock_guard lock(mutex_);
    running_ = false;
    again_ = false;
    idle_.notify_all();
  }
}

void BandwidthLimitApplier::drain() {
  for (;;) {
    try {
      apply_();
    } catch (const std::exception& e) {
      QV_WARN(kTarget, "Bandwidth limit application failed: {}", e.what());
    } catch (...) {
      QV_WARN(kTarget, "Bandwidth limit application failed");
    }
    // Testing again_ and clearing running_ under one lock loses no request: it comes either before
    // and sets again_, or after and starts a new job. Three requests during the first run give one
    // more run, and runs_ ends at 2. Failed runs count too.
    std::lock_guard lock(mutex_);
    ++runs_;
    if (!again_) {
      running_ = false;
      idle_.notify_all();
      return;
    }
    again_ = false;
  }
}

bool BandwidthLimitApplier::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return !running_; });
}

std::uint64_t BandwidthLimitApplier::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

}  // namespace quorvane::commands
