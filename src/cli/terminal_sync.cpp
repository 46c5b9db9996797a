#include "cli/terminal_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "cli/connection.h"
#include "cli/console.h"
#include "cli/definition.h"
#include "commands/sync_batch_run.h"
#include "db/db_pool.h"
#include "platform/pair_lock.h"
#include "runtime/runtime.h"
#include "safety/trash_root.h"
#include "sidecar/rc_client.h"
#include "sync_engine/orchestrator.h"

namespace quorvane::cli {
namespace {

constexpr double kBytesPerMiB = 1024.0 * 1024.0;
constexpr std::string_view kPausedSetting = "syncGlobalPaused";

// The shortest decimal text that reads back as `value`, always in plain
// positional notation ("100", "41.66666666666667", "0.000476837158203125").
std::string shortest_plain_decimal(double value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", value);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string sign;
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // digits d0 d1 d2 ... with the point after d0, moved by the exponent.
  const int point = 1 + exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

std::string trim_unicode_space(const std::string& text) {
  // ASCII white space, NEL, NBSP and the other Unicode spaces in UTF-8.
  static constexpr std::string_view kMultiByteSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  std::string_view s = text;
  auto strip_front = [&]() {
    if (!s.empty() && std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) {
      s.remove_prefix(1);
      return true;
    }
    for (auto sp : kMultiByteSpaces) {
      if (s.substr(0, sp.size()) == sp) {
        s.remove_prefix(sp.size());
        return true;
      }
    }
    return false;
  };
  auto strip_back = [&]() {
    if (!s.empty() && std::string_view(" \t\n\v\f\r").find(s.back()) != std::string_view::npos) {
      s.remove_suffix(1);
      return true;
    }
    for (auto sp : kMultiByteSpaces) {
      if (s.size() >= sp.size() && s.substr(s.size() - sp.size()) == sp) {
        s.remove_suffix(sp.size());
        return true;
      }
    }
    return false;
  };
  while (strip_front()) {
  }
  while (strip_back()) {
  }
  return std::string(s);
}

// One line, whatever the names hold: they are shown in their printable form.
std::string skipped_paths_line(const std::vector<sync_engine::SkippedPath>& skipped) {
  std::string line = fmt::format(
      "{} path(s) cannot be synced safely and were left alone on both sides: ", skipped.size());
  const std::size_t listed = std::min(skipped.size(), sync_engine::kSkippedPathsListed);
  for (std::size_t i = 0; i < listed; ++i) {
    if (i != 0) line += ", ";
    line += fmt::format("{} {} ({})", skipped[i].side, skipped[i].path, skipped[i].reason);
  }
  if (skipped.size() > listed) line += fmt::format(", … and {} more", skipped.size() - listed);
  return line;
}

// The application's global pause, as it stored it; unreadable counts as
// paused, never as a go-ahead.
bool stored_pause(const db::DbPool& db) {
  auto value = db.get_setting(kPausedSetting);
  return !value || (value->has_value() && **value == "true");
}

}  // namespace

std::optional<std::string> progress_line(const sync_engine::ProgressUpdate& update) {
  if (update.file_completed == 0 || update.file_completed % kProgressStepBytes != 0 ||
      update.file_total == 0) {
    return std::nullopt;
  }
  const double percent =
      static_cast<double>(update.file_completed) / static_cast<double>(update.file_total) * 100.0;
  return fmt::format("  Syncing {}: {}% ({:.2f} MB/s)", update.current_file,
                     shortest_plain_decimal(percent), update.speed / kBytesPerMiB);
}

std::string worker_stopped_line(std::size_t done, std::size_t total) {
  return fmt::format(
      "Sync failed: rclone stopped during the sync. {} of {} change(s) were made; the rest are "
      "left for the next sync.",
      done, total);
}

bool is_yes_answer(const std::string& answer) {
  const std::string trimmed = trim_unicode_space(answer);
  return trimmed == "y" || trimmed == "Y";
}

runtime::Task<int> sync_pair(std::filesystem::path data_dir, std::string pair_id, bool auto_confirm,
                             Console console, bool confirm_empty_root) {
  auto connection =
      co_await runtime::run_blocking([&] { return connect_to_app(data_dir, console); });
  if (!connection) co_return kExitFailed;
  const sync_engine::Orchestrator orchestrator(
      connection->db, connection->rc, safety::TrashRoot(data_dir / safety::kTrashFolderName));
  // A pause the user set in the application holds here too.
  co_await orchestrator.set_paused(
      co_await runtime::run_blocking([&] { return stored_pause(*connection->db); }));

  // Held from the preview to the end of the execution: an application
  // starting meanwhile then leaves the planned batch alone instead of
  // discarding it as a crashed run's leftover. Busy or not to be had: the
  // execution's own attempt says why.
  std::shared_ptr<platform::pair_lock::PairLock> planning_lock;
  if (auto lock = co_await runtime::run_blocking(
          [&] { return platform::pair_lock::PairLock::try_acquire(data_dir, pair_id); });
      lock && *lock) {
    planning_lock = std::make_shared<platform::pair_lock::PairLock>(std::move(**lock));
  }

  console.out_line("Previewing sync changes...");
  auto preview = co_await orchestrator.preview_sync(pair_id, std::nullopt, confirm_empty_root);
  if (!preview) {
    const std::string text = preview.error().to_string();
    console.err_line("Error previewing sync: " + text);
    if (text.find(sync_engine::kEmptyRootRefusal) != std::string::npos) {
      console.err_line(std::string(kConfirmEmptyRootHint));
    }
    co_return kExitFailed;
  }
  if (!preview->skipped.empty()) console.out_line(skipped_paths_line(preview->skipped));
  if (preview->total_creates == 0 && preview->total_updates == 0 && preview->total_deletes == 0) {
    console.out_line("Everything is up to date. No changes needed.");
    co_return kExitDone;
  }
  console.out_line("Changes detected:");
  console.out_line(fmt::format("  + {} to create", preview->total_creates));
  console.out_line(fmt::format("  ~ {} to update", preview->total_updates));
  console.out_line(fmt::format("  - {} to delete", preview->total_deletes));

  // A tripped guard plans nothing, so there is nothing to confirm either;
  // the way on is the pair's own limit, which only the application sets.
  if (preview->deletion_guard_triggered) {
    console.err_line(fmt::format(
        "WARNING: Deletion guard triggered: this sync would delete {} item(s), more than the "
        "pair's deletion guard allows at once. Nothing was changed.",
        preview->total_deletes));
    console.err_line(std::string(kDeletionGuardHint));
    co_return kExitGuarded;
  }
  if (!auto_confirm) {
    console.out_line("");
    console.out_line("Proceed with sync? [y/N]");
    auto answer = co_await runtime::run_blocking([&] { return console.read_line(); });
    if (!answer || !is_yes_answer(*answer)) {
      console.out_line("Sync aborted by user.");
      co_return kExitUnconfirmed;
    }
  }

  console.out_line("Executing sync...");
  // The pause may have been set while the question waited.
  co_await orchestrator.set_paused(
      co_await runtime::run_blocking([&] { return stored_pause(*connection->db); }));

  commands::sync::BatchRunRequest request;
  request.app = app::make_headless_app();
  request.db = connection->db;
  request.batch_id = preview->batch_id;
  request.pair_id = pair_id;
  request.location = sync_engine::ResolvedLocation{
      preview->remote_fs, preview->resolved_remote_path, preview->resolved_local_path};
  request.progress = [console](const sync_engine::ProgressUpdate& update) {
    if (auto line = progress_line(update)) console.out_line(*line);
  };
  // The same per-pair lock as the application's, so the two never run one
  // pair at once.
  request.lock_dir = data_dir;
  request.emit_start = false;
  request.emit_outcome = false;
  request.notify = false;
  request.held_lock = std::move(planning_lock);
  auto result = co_await commands::sync::run_batch(orchestrator, std::move(request));
  if (result.succeeded()) {
    // A batch that succeeds leaves an operation undone only when the cloud
    // file at its target changed after the preview: kept, held as a conflict.
    const std::vector<std::string> held = co_await runtime::run_blocking([&] {
      auto paths = connection->db->get_batch_target_paths(preview->batch_id, "failed");
      return paths ? std::move(*paths) : std::vector<std::string>{};
    });
    if (held.empty()) {
      console.out_line("Sync completed successfully!");
    } else {
      console.out_line(fmt::format(
          "Sync completed. {} path(s) changed in the cloud after the preview were not replaced "
          "and are held as conflicts:",
          held.size()));
      for (const auto& path : held) console.out_line("  ! " + path);
      console.out_line("Choose which version to keep in Quorvane.");
    }
    co_return kExitDone;
  }
  if (connection->rc->link()->gone()) {
    // One line instead of every operation's copy of the same connection error.
    const std::size_t done = co_await runtime::run_blocking([&] {
      auto rows = connection->db->get_batch_operations(preview->batch_id);
      if (!rows) return std::size_t{0};
      return static_cast<std::size_t>(std::count_if(
          rows->begin(), rows->end(), [](const auto& row) { return row.status == "completed"; }));
    });
    console.err_line(worker_stopped_line(
        done, preview->total_creates + preview->total_updates + preview->total_deletes));
  } else {
    console.err_line("Sync failed: " + result.error->to_string());
  }
  co_return kExitFailed;
}

}  // namespace quorvane::cli
