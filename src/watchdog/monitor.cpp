#include "watchdog/monitor.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/db_pool.h"
#include "sidecar/manager.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"

namespace quorvane::watchdog::monitor {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::watchdog::monitor";

std::optional<std::int64_t> read_i64(const db::DbPool& db, std::string_view key) {
  auto value = db.get_setting_i64(key);
  if (!value) return std::nullopt;
  return *value;
}

// pid() only takes the manager's own short child mutex, so it is safe under
// the shared read lock even though the manager does not mark it const.
std::optional<std::uint32_t> worker_pid(const sidecar::SidecarManager& manager) {
  return const_cast<sidecar::SidecarManager&>(manager).pid();
}

}  // namespace

std::uint64_t current_rss_limit(const db::DbPool& db, std::uint64_t startup_limit) {
  if (auto v = read_i64(db, kMemoryLimitKey)) return static_cast<std::uint64_t>(*v);
  if (auto v = read_i64(db, kMemoryLimitLegacyKey)) return static_cast<std::uint64_t>(*v);
  return startup_limit;
}

std::optional<std::string> memory_policy_reason(const ProcMemory& memory,
                                                const MemoryLimits& limits) {
  const std::uint64_t rss = memory.vm_rss.value_or(0);
  if (rss > limits.rss_mb) return fmt::format("RSS {} MB exceeds limit {} MB", rss, limits.rss_mb);
  if (memory.vm_size && *memory.vm_size > limits.vmsize_mb) {
    return fmt::format("VmSize {} MB exceeds limit {} MB", *memory.vm_size, limits.vmsize_mb);
  }
  if (memory.vm_data && *memory.vm_data > limits.vmdata_mb) {
    return fmt::format("VmData {} MB exceeds limit {} MB", *memory.vm_data, limits.vmdata_mb);
  }
  return std::nullopt;
}

runtime::Task<HealthOutcome> check_health(const MonitorConfig& config) {
  const auto started = telemetry::perf_start();
  std::optional<std::uint32_t> pid;
  {
    auto manager = co_await config.sidecar->read();
    pid = worker_pid(*manager);
    if (!pid) {
      telemetry::perf_event("monitor.check_health (intentionally stopped)", started);
      co_return HealthOutcome::Stopped;
    }
    if (process_alive(*pid, config.proc_root)) {
      telemetry::perf_event("monitor.check_health (/proc alive)", started);
      co_return HealthOutcome::Alive;
    }
  }
  // Reported under the write lock so the record never interleaves with a
  // start or stop; the manager itself is left as it is.
  auto manager = co_await config.sidecar->write();
  QV_WARN(kTarget, "rclone process has died; will restart on next sync cycle");
  telemetry::perf_event("monitor.check_health (crashed, await next cycle)", started);
  co_return HealthOutcome::Died;
}

runtime::Task<MemoryOutcome> check_memory(const MonitorConfig& config) {
  const auto started = telemetry::perf_start();
  const MemoryLimits limits{current_rss_limit(*config.db, config.rss_limit_mb),
                            config.vmsize_limit_mb, config.vmdata_limit_mb};
  MemoryOutcome outcome = MemoryOutcome::WithinLimits;
  std::uint32_t pid = 0;
  std::optional<std::string> reason;
  {
    auto manager = co_await config.sidecar->read();
    const auto current = worker_pid(*manager);
    if (!current) {
      outcome = MemoryOutcome::NoWorker;
    } else {
      pid = *current;
      auto memory = read_proc_memory(pid, config.proc_root);
      if (!memory) {
        QV_WARN(kTarget, "Failed to inspect /proc memory for rclone pid {}: {}", pid,
                memory.error());
        outcome = MemoryOutcome::InspectFailed;
      } else {
        reason = memory_policy_reason(*memory, limits);
      }
    }
  }
  if (reason) {
    auto manager = co_await config.sidecar->write();
    // Another caller may have replaced the worker while no lock was held;
    // the new one is judged by the next check.
    if (worker_pid(*manager) != pid) {
      outcome = MemoryOutcome::WithinLimits;
    } else if (config.sync_activity && co_await config.sync_activity()) {
      // A restart now would cut the running transfers off and fail the
      // batch; the watchdog asks again soon.
      QV_WARN(kTarget,
              "rclone memory policy triggered (pid {}): {}; restart deferred while a sync runs",
              pid, *reason);
      outcome = MemoryOutcome::Deferred;
    } else {
      QV_WARN(kTarget, "rclone memory policy triggered (pid {}): {}; restarting", pid, *reason);
      auto restarted = co_await manager->restart_async();
      if (restarted) {
        QV_INFO(kTarget, "rclone restarted after memory policy trigger: {}", *reason);
        outcome = MemoryOutcome::Restarted;
      } else {
        QV_ERROR(kTarget, "Failed to restart rclone after memory policy trigger: {}",
                 restarted.error().to_string());
        outcome = MemoryOutcome::RestartFailed;
      }
    }
  }
  telemetry::perf_event("monitor.check_memory", started);
  co_return outcome;
}

std::uint64_t logs_db_cap_mb(const db::DbPool& db) {
  auto stored = db.get_setting_i64(kLogRetentionKey);
  if (!stored || !stored->has_value()) return kLogsDbMaxSizeMb;
  const std::int64_t mb = **stored;
  // Too little would wipe the log on every pass; too much only keeps more.
  if (mb < kLogRetentionMinMb) return kLogsDbMaxSizeMb;
  return static_cast<std::uint64_t>(std::min(mb, kLogRetentionMaxMb));
}

void rotate_logs(const db::DbPool& db, bool rotate_debug_log) {
  if (auto trimmed = db.trim_logs_db(logs_db_cap_mb(db)); !trimmed) {
    QV_WARN(kTarget, "Log DB rotation failed: {}", trimmed.error().to_string());
  }
  if (rotate_debug_log) telemetry::rotate_debug_log(kDebugLogMaxBytes);
}

}  // namespace quorvane::watchdog::monitor
