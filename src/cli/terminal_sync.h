#pragma once
// One pair synced from the terminal: a preview with its counts, the deletion
// guard, the question, then the batch with a progress line now and then.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.h"
#include "sync_engine/progress.h"

namespace quorvane::cli {

class Console;

// A progress line is printed when a sample falls exactly on a multiple of this.
inline constexpr std::uint64_t kProgressStepBytes = 5 * 1024 * 1024;

// "  Syncing {file}: {percent}% ({speed:.2} MB/s)", or nothing when the
// sample is not on a 5 MiB step of a file of known size.
[[nodiscard]] std::optional<std::string> progress_line(const sync_engine::ProgressUpdate& update);

// Yes only for "y" or "Y" once white space is trimmed from both ends.
[[nodiscard]] bool is_yes_answer(const std::string& answer);

// The hint printed under a refusal of a folder that looks unmounted or emptied.
inline constexpr std::string_view kConfirmEmptyRootHint =
    "If the folder is meant to be empty now, run the sync again with --confirm-empty-root.";

// How to go on after the deletion guard stopped a sync.
inline constexpr std::string_view kDeletionGuardHint =
    "To go on, sync the pair in Quorvane and confirm the deletions there (\"Delete anyway\"), or "
    "raise the pair's deletion guard, then sync again.";

// The line that ends a sync whose worker died under it.
[[nodiscard]] std::string worker_stopped_line(std::size_t done, std::size_t total);

// Runs the pair; every outcome is reported on the console. The result is
// the process status of the run (cli/definition.h).
runtime::Task<int> sync_pair(std::filesystem::path data_dir, std::string pair_id, bool auto_confirm,
                             Console console, bool confirm_empty_root = false);

}  // namespace quorvane::cli
