#include "sync_engine/remote_jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "sidecar/manager.h"
#include "sidecar/rc_client.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine::orchestrator {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::orchestrator";

// rclone's own texts for a missing object or folder (fs.ErrorObjectNotFound,
// fs.ErrorDirNotFound).
constexpr std::string_view kNotFoundTexts[] = {"object not found", "directory not found"};

std::chrono::milliseconds retry_wait(const ExecutionOptions& options, int attempt) {
  return options.retry_base_wait * (std::int64_t{1} << attempt);
}

// A dead worker, or one still starting in its place, is not helped by
// another attempt: the operation fails at once, and so do the batch's later
// ones, instead of each sleeping through its retries against a port nobody
// listens on.
bool worker_gone(const JobRunner& runner) { return !runner.rc->link()->answering(); }
// The worker that ran the attempt died and a new one answers already: its
// next attempt goes to the new worker at once, waiting would help nothing.
bool worker_replaced(const JobRunner& runner, std::uint64_t generation) {
  return runner.rc->link()->generation() != generation;
}

// Runs one blocking client call on the blocking pool; an exception of the
// pool becomes a connection error.
template <class F>
auto blocking_call(F fn) -> runtime::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    co_return co_await runtime::run_blocking(std::move(fn));
  } catch (const std::exception& e) {
    co_return R(err(sidecar::RcError::connection(e.what())));
  }
}

}  // namespace

std::string join_remote_path(std::string_view base, std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (base.empty()) return std::string(relative);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (relative.empty()) return std::string(base);
  std::string out;
  out.reserve(base.size() + 1 + relative.size());
  out.append(base).append("/").append(relative);
  return out;
}

bool is_not_found_error(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(std::begin(kNotFoundTexts), std::end(kNotFoundTexts),
                     [&](std::string_view t) { return lower.find(t) != std::string::npos; });
}

namespace {

// The longest poll wait is the ceiling plus the spread of job id 9; the
// worker must keep a finished job well past that, even on a busy machine.
static_assert((kJobPollCeiling + kPollSpreadStep * 9) * 2 <= sidecar::manager::kJobExpireDuration,
              "finished jobs would expire before their poller reads them");

// `first` doubled once per unfinished poll so far, up to `cap`; never under
// a millisecond, so no setting turns polling into a busy loop.
std::chrono::milliseconds doubling_wait(std::chrono::milliseconds first,
                                        std::chrono::milliseconds cap, int polls_done) {
  cap = std::max(cap, std::chrono::milliseconds(1));
  auto wait = std::max(first, std::chrono::milliseconds(1));
  for (int i = 0; i < polls_done && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

}  // namespace

std::chrono::milliseconds poll_wait(const ExecutionOptions& options, std::int64_t poll_interval_ms,
                                    std::uint64_t job_id, int polls_done) {
  const auto spread = options.poll_spread_step * static_cast<std::int64_t>(job_id % 10);
  const auto interval = std::min(std::chrono::milliseconds(poll_interval_ms), kJobPollCeiling);
  return doubling_wait(options.first_poll_delay, interval + spread, polls_done);
}

std::chrono::milliseconds bulk_poll_wait(const ExecutionOptions& options, int polls_done) {
  return doubling_wait(options.first_poll_delay, options.bulk_poll_ceiling, polls_done);
}

runtime::Task<Result<void, SyncError>> wait_for_job(const JobRunner& runner, sidecar::JobId job,
                                                    std::chrono::seconds deadline,
                                                    const ProgressContext* progress, JobPace pace) {
  const auto limit = runtime::Clock::now() + deadline;
  const sidecar::RcClient& rc = *runner.rc;
  // A statistics request costs the worker as much as a status request; ask
  // only when someone shows the figures.
  const bool wants_progress = progress != nullptr && static_cast<bool>(progress->callback);
  auto last_report = runtime::Clock::now();
  const auto report = [&]() -> runtime::Task<void> {
    if (!wants_progress) co_return;
    last_report = runtime::Clock::now();
    auto stats = co_await blocking_call([&] { return rc.core_stats(runner.group); });
    if (stats) report_transfer_progress(*progress, *stats);
  };
  for (int polls = 0;; ++polls) {
    auto status = co_await blocking_call([&] { return rc.job_status(job); });
    if (!status) co_return err(SyncError::rclone(status.error().to_string()));
    if (status->group != runner.group) {
      // Never read another job's outcome as ours.
      co_return err(SyncError::rclone(fmt::format("job {} belongs to group '{}', not to batch {}",
                                                  job.id, status->group, runner.group)));
    }
    if (status->finished) {
      if (!status->success) co_return err(SyncError::rclone(status->error));
      // A finished job needs no stop: the worker expires it on its own.
      co_await report();
      co_return ok();
    }
    // The first polls come milliseconds apart: figures in between are
    // sampled no more often than the window can show them.
    if (runtime::Clock::now() - last_report >= runner.options->progress_sample_gap) {
      co_await report();
    }
    if (runtime::Clock::now() >= limit) {
      (void)co_await blocking_call([&] { return rc.job_stop(job); });
      co_return err(SyncError::job_timeout(static_cast<std::uint64_t>(deadline.count())));
    }
    co_await runtime::sleep_for(
        pace == JobPace::Bulk ? bulk_poll_wait(*runner.options, polls)
                              : poll_wait(*runner.options, runner.poll_interval_ms, job.id, polls));
  }
}

runtime::Task<Result<void, SyncError>> copy_file_with_retry(
    const JobRunner& runner, std::string src_fs, std::string src_remote, std::string dst_fs,
    std::string dst_remote, std::string display_path, const ProgressContext* progress) {
  std::string last_error;
  for (int attempt = 0; attempt < kJobAttempts; ++attempt) {
    const std::uint64_t generation = runner.rc->link()->generation();
    auto job = co_await blocking_call([&] {
      return runner.rc->copy_file_async(src_fs, src_remote, dst_fs, dst_remote, runner.group,
                                        runner.config);
    });
    if (!job) {
      last_error = job.error().to_string();
    } else {
      auto waited =
          co_await wait_for_job(runner, *job, runner.options->transfer_job_deadline, progress);
      if (waited) co_return ok();
      last_error = waited.error().to_string();
    }
    if (worker_gone(runner)) co_return err(SyncError::rclone(last_error));
    if (worker_replaced(runner, generation)) continue;
    if (attempt + 1 < kJobAttempts) {
      const auto wait = retry_wait(*runner.options, attempt);
      QV_WARN(kTarget, "Copy retry {}/{} for {}: {} (waiting {}ms)", attempt + 1, kJobAttempts,
              display_path, last_error, wait.count());
      co_await runtime::sleep_for(wait);
    }
  }
  co_return err(
      SyncError::rclone(fmt::format("Copy failed after {} retries: {}", kJobAttempts, last_error)));
}

nlohmann::json replacing_targets(const std::optional<nlohmann::json>& config) {
  nlohmann::json out = config && config->is_object() ? *config : nlohmann::json::object();
  out["IgnoreTimes"] = true;
  return out;
}

runtime::Task<Result<void, SyncError>> move_file_with_retry(const JobRunner& runner, std::string fs,
                                                            std::string old_remote,
                                                            std::string new_remote,
                                                            AtTarget at_target) {
  const sidecar::RcClient::Config config =
      at_target == AtTarget::Replace ? replacing_targets(runner.config) : runner.config;
  std::string last_error;
  for (int attempt = 0; attempt < kJobAttempts; ++attempt) {
    const std::uint64_t generation = runner.rc->link()->generation();
    auto job = co_await blocking_call([&] {
      return runner.rc->move_file_async(fs, old_remote, fs, new_remote, runner.group, config);
    });
    if (!job) {
      last_error = job.error().to_string();
    } else {
      auto waited =
          co_await wait_for_job(runner, *job, runner.options->transfer_job_deadline, nullptr);
      if (waited) co_return ok();
      last_error = waited.error().to_string();
    }
    if (is_not_found_error(last_error)) {
      QV_INFO(kTarget, "Move source not found (likely already moved): {} -> {}", old_remote,
              new_remote);
      co_return ok();
    }
    if (worker_gone(runner)) co_return err(SyncError::rclone(last_error));
    if (worker_replaced(runner, generation)) continue;
    if (attempt + 1 < kJobAttempts) {
      const auto wait = retry_wait(*runner.options, attempt);
      QV_WARN(kTarget, "Move retry {}/{} for {} -> {}: {} (waiting {}ms)", attempt + 1,
              kJobAttempts, old_remote, new_remote, last_error, wait.count());
      co_await runtime::sleep_for(wait);
    }
  }
  co_return err(
      SyncError::rclone(fmt::format("Move failed after {} retries: {}", kJobAttempts, last_error)));
}

runtime::Task<Result<void, SyncError>> delete_file_with_retry(const JobRunner& runner,
                                                              std::string fs, std::string remote) {
  std::string last_error;
  for (int attempt = 0; attempt < kJobAttempts; ++attempt) {
    const std::uint64_t generation = runner.rc->link()->generation();
    // One file goes in one request, answered once it is gone: a job and its
    // polls would cost the worker three requests more.
    auto deleted = co_await blocking_call([&] {
      return runner.rc->delete_file(fs, remote, runner.config, runner.group,
                                    runner.options->delete_job_deadline);
    });
    if (deleted) co_return ok();
    std::string error = deleted.error().to_string();
    if (is_not_found_error(error)) co_return ok();
    last_error = std::move(error);
    if (worker_gone(runner)) co_return err(SyncError::rclone(last_error));
    if (worker_replaced(runner, generation)) continue;
    if (attempt + 1 < kJobAttempts) {
      const auto wait = retry_wait(*runner.options, attempt);
      QV_WARN(kTarget, "Delete retry {}/{} for {}: {} (waiting {}ms)", attempt + 1, kJobAttempts,
              remote, last_error, wait.count());
      co_await runtime::sleep_for(wait);
    }
  }
  co_return err(SyncError::rclone(
      fmt::format("Delete failed after {} retries: {}", kJobAttempts, last_error)));
}

}  // namespace quorvane::sync_engine::orchestrator
