/*
 * Turns a batch's statistics sample into callback updates. Batch-wide bytes come straight from the
 * sample, while the file's own bytes and speed come from one transfer picked by matching names.
 * When no single file is set, the reporting step runs the same conversion once per listed
 * transfer, each time with a context renamed to that transfer.
 */
#include "sync_engine/progress.h"

#include <exception>

#include "telemetry/log.h"

namespace quorvane::sync_engine::orchestrator {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::sync_engine::orchestrator";
}  // namespace

bool transfer_names_file(std::string_view transfer_name, std::string_view current_file) {
  // An empty name would be a suffix of everything, so it matches nothing.
  if (current_file.empty() || transfer_name.size() < current_file.size()) return false;
  if (!transfer_name.ends_with(current_file)) return false;
  if (transfer_name.size() == current_file.size()) return true;
  // For "docs/b.txt" and "b.txt" this looks at index 10 - 5 - 1 = 4, the "/".
  return transfer_name[transfer_name.size() - current_file.size() - 1] == '/';
}

ProgressUpdate progress_from_stats(const ProgressContext& context, const sidecar::RcStats& stats) {
  ProgressUpdate update;
  update.current_file = context.current_file;
  update.direction = context.direction;
  update.completed = stats.bytes;
  update.total = context.total;
  update.speed = stats.speed;
  if (!stats.transferring || stats.transferring->empty()) return update;
  const sidecar::RcTransfer* chosen = &stats.transferring->front();
  for (const auto& t : *stats.transferring) {
    if (transfer_names_file(t.name, context.current_file)) {
      chosen = &t;
      break;
    }
  }
  update.file_completed = chosen->bytes;
  // A negative size becomes 0; the bare cast would wrap it to a huge total.
  update.file_total = chosen->size < 0 ? 0 : static_cast<std::uint64_t>(chosen->size);
  update.speed = chosen->speed;
  return update;
}

void report_transfer_progress(const ProgressContext& context, const sidecar::RcStats& stats) {
  if (!context.callback) return;
  try {
    if (context.current_file.empty() && stats.transferring && !stats.transferring->empty()) {
      // A job of many files: each one in flight is shown under its own name.
      for (const auto& t : *stats.transferring) {
        ProgressContext one = context;
        // The exact name makes the lookup choose this transfer, unless an earlier one also
        // matches.
        one.current_file = t.name;
        context.callback(progress_from_stats(one, stats));
      }
      return;
    }
    context.callback(progress_from_stats(context, stats));
  } catch (const std::exception& e) {
    QV_WARN(kTarget, "Progress callback failed for {}: {}", context.current_file, e.what());
  }
}

}  // namespace quorvane::sync_engine::orchestrator
