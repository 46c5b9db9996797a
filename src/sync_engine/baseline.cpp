/*
 * Reads what a finished operation left on both sides, turns it into a baseline row, and stores a
 * batch's rows together. read_file_baseline yields a row for one file or nothing; baseline_paths
 * works from the operations alone and sorts their paths into rows to drop and paths to record.
 * save_baseline takes both results and writes them through write_batch_baseline. summary_detail
 * stands apart: it only counts and words the operations. No state is kept between calls, so the
 * caller carries rows and paths from one step to the next.
 */
#include "sync_engine/baseline.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/uuid.h"
#include "db/db_pool.h"
#include "sidecar/rc_client.h"
#include "sync_engine/baseline_save.h"
#include "sync_engine/diff_records.h"
#include "sync_engine/execution_options.h"
#include "sync_engine/hasher.h"
#include "sync_engine/local_scan.h"
#include "sync_engine/remote_jobs.h"
#include "sync_engine/remote_listing.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine::orchestrator {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::orchestrator";
constexpr std::size_t kExamplesPerSide = 3;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Compared as a whole to notice a change: a stat taken before hashing and one taken after must
// agree in size and to the nanosecond in time.
struct FileStat {
  std::int64_t size = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FileStat&) const = default;
};

// The file's size and time when it is a regular file (not a link).
std::optional<FileStat> regular_file_stat(const fs::path& file) {
  // lstat looks at the path itself, so a link is turned away even when it points to a regular
  // file. A path that cannot be examined gives nothing as well.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStat{static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// An empty text from format_mod_time becomes an absent value, so an unformattable time is not
// compared or stored as if it were a real one.
std::optional<std::string> mod_time_text(const FileStat& s) {
  std::string text = differ::format_mod_time(s.seconds, s.nanoseconds);
  if (text.empty()) return std::nullopt;
  return text;
}

// Retries a store write once after the wait.
template <class F>
auto with_one_retry(const ExecutionOptions& options, F write) -> decltype(write()) {
  auto r = write();
  if (r) return r;
  // Any error leads here, whatever its cause, and the wait blocks the calling thread. The second
  // result is final, and since write can run twice it must not use up what it captured.
  std::this_thread::sleep_for(options.store_retry_wait);
  return write();
}

}  // namespace

// Names are compared in lower case on both sides, so a wanted "md5" finds an entry named "MD5";
// with the value "AB12" the result is "md5:ab12". The first match wins, and an item without that
// hash gives nothing.
std::optional<std::string> remote_hash_value(const sidecar::ListItem& item,
                                             std::string_view hash_type) {
  const std::string wanted = ascii_lower(hash_type);
  for (const auto& [name, value] : item.hashes) {
    if (ascii_lower(name) == wanted) return fmt::format("{}:{}", wanted, ascii_lower(value));
  }
  return std::nullopt;
}

// Goes through stat, hash, second stat and remote checks in that order, so that the size, time and
// hash in the row describe one version of the file. local_size and local_time start with the
// values on disk, and an upload may swap them for the planned ones before the remote checks use
// them.
std::optional<db::FileMetadata> read_file_baseline(
    const BaselineContext& context, const db::SyncOperation& operation,
    const std::optional<std::string>& planned_mod_time, const sidecar::ListItem* listed) {
  const std::string& rel = operation.target_path;
  const fs::path file = fs::path(context.local_folder) / rel;
  const auto before = regular_file_stat(file);
  if (!before) {
    QV_WARN(kTarget, "Skipping metadata baseline for {}: local file is missing or not a file", rel);
    return std::nullopt;
  }
  std::optional<std::string> local_time = mod_time_text(*before);
  std::int64_t local_size = before->size;

  std::optional<std::string> local_hash;
  if (operation.direction == kToRemote && planned_mod_time) {
    // An upload sent the version the scan saw. A file saved again since then
    // (before this read, or while it is hashed) is recorded as that version:
    // the cloud holds it (its size is checked below) and it is what both
    // sides last agreed on, so the newer save reads as a local edit and the
    // next sync uploads it. Without a row both sides would look changed and
    // the path would become a conflict, or be decided by the pair's rule
    // against that save.
    local_hash = operation.file_hash;
    // Times are compared as text, so a planned time counts as unchanged only in the exact form
    // mod_time_text gives. With 100 bytes planned and 120 on disk this is true at once, no hash is
    // read, and the row takes size 100, the planned time and the planned hash, if there is one.
    bool saved_again = before->size != operation.file_size || local_time != planned_mod_time;
    if (!saved_again && !local_hash) {
      auto digest = hasher::hash_file(file);
      // A stat that differs, or a file that is gone, means the digest may cover mixed or newer
      // content. It is then dropped, and the row keeps the planned size and time without a local
      // hash.
      saved_again = regular_file_stat(file) != before;
      if (digest && !saved_again) local_hash = std::move(*digest);
    }
    if (saved_again) {
      QV_INFO(kTarget, "{} changed after its upload; the next sync uploads it again", rel);
      local_size = operation.file_size;
      local_time = planned_mod_time;
    }
  } else {
    // Reached by whatever is not an upload with a planned time. There is no planned version to
    // fall back on here, so a change during hashing costs the whole row.
    auto digest = hasher::hash_file(file);
    if (regular_file_stat(file) != before) {
      QV_WARN(kTarget, "Skipping metadata baseline for {}: local file changed during sync", rel);
      return std::nullopt;
    }
    // A hash that could not be computed does not prevent the row; it is stored without a local
    // hash.
    if (digest) local_hash = std::move(*digest);
  }

  // The given listing is wrapped in the same result type as the worker's answer, so both sources
  // pass through the same checks below.
  auto item = listed != nullptr
                  ? Result<std::optional<sidecar::ListItem>, sidecar::RcError>(
                        std::optional<sidecar::ListItem>(*listed))
                  : context.rc->stat_with_hashes(context.remote_fs,
                                                 join_remote_path(context.remote_folder, rel),
                                                 context.config, context.hash_type);
  if (!item) {
    QV_WARN(kTarget, "Skipping metadata baseline for {}: remote stat failed: {}", rel,
            item.error().to_string());
    return std::nullopt;
  }
  if (!item->has_value() || (*item)->is_dir) {
    QV_WARN(kTarget, "Skipping metadata baseline for {}: remote file not found after sync", rel);
    return std::nullopt;
  }
  const sidecar::ListItem& remote = **item;
  // For an upload that was saved again, local_size is the planned size by now, so this compares
  // the remote object with what was sent: planned 100, disk 120 and remote 100 passes, while
  // remote 120 does not.
  if (remote.size != local_size) {
    QV_WARN(kTarget, "Skipping metadata baseline for {}: remote size {} != local size {}", rel,
            remote.size, local_size);
    return std::nullopt;
  }
  // A missing local time fails this test too. Uploads and renames skip it, so their rows may hold
  // two different times, which is why each side's time has its own column.
  if (operation.direction == kToLocal && operation.operation_type != kOpRename &&
      (!local_time || !differ::mod_times_equal(*local_time, remote.mod_time))) {
    // rclone sets a download's time from the remote object; a different time
    // means the local file is not the one that was downloaded.
    QV_WARN(kTarget, "Skipping metadata baseline for {}: local time {} != remote time {}", rel,
            local_time.value_or(""), remote.mod_time);
    return std::nullopt;
  }

  db::FileMetadata row;
  row.id = uuid::new_v7();
  row.sync_pair_id = context.pair_id;
  row.relative_path = rel;
  row.local_hash = std::move(local_hash);
  // Without an agreed hash type the remote hash stays unset, and the size and time columns alone
  // describe the remote side.
  if (context.hash_type) row.remote_hash = remote_hash_value(remote, *context.hash_type);
  row.local_size = local_size;
  row.remote_size = remote.size;
  row.local_mod_time = local_time;
  row.remote_mod_time = remote.mod_time;
  row.synced_at = context.synced_at;
  row.status = "synced";
  return row;
}

// A completed delete of a.txt and a completed rename of b.txt to c.txt give stale {a.txt, b.txt}
// and recorded {c.txt}. A recorded path is listed even when no row could be read for it, since
// only the operations are consulted.
BaselinePaths baseline_paths(const std::vector<db::SyncOperation>& operations,
                             const std::unordered_set<std::string>& completed) {
  BaselinePaths paths;
  for (const auto& op : operations) {
    if (completed.count(op.id) == 0) continue;
    if (op.operation_type == kOpDelete) {
      paths.stale.push_back(op.target_path);
    } else if (op.operation_type == kOpRename) {
      paths.stale.push_back(op.source_path);
      paths.recorded.push_back(op.target_path);
    } else {
      paths.recorded.push_back(op.target_path);
    }
  }
  return paths;
}

BaselineSaved save_baseline(const db::DbPool& db, std::string_view pair_id,
                            const ResolvedLocation& where,
                            const std::vector<db::FileMetadata>& rows, const BaselinePaths& paths,
                            const ExecutionOptions& options) {
  std::vector<std::string> conflict_paths = paths.stale;
  conflict_paths.insert(conflict_paths.end(), paths.recorded.begin(), paths.recorded.end());
  // Paths without rows still go on: a batch made up of deletes has nothing to store but has rows
  // to drop and conflicts to clear.
  if (rows.empty() && conflict_paths.empty()) return BaselineSaved::Saved;
  auto r = with_one_retry(options, [&] {
    return write_batch_baseline(db, pair_id, where, rows, paths.stale, conflict_paths);
  });
  if (!r) {
    QV_ERROR(kTarget, "Failed to save the metadata baseline (after retry): {}",
             r.error().to_string());
    return BaselineSaved::Failed;
  }
  // A moved pair comes back as a successful result, not an error, so with_one_retry does not wait
  // and try again for it.
  if (*r == BaselineWrite::PairMoved) {
    QV_WARN(kTarget, "Sync pair {} left {} while its batch ran; the batch's baseline is not saved",
            pair_id, where.local_path);
    return BaselineSaved::PairMoved;
  }
  return BaselineSaved::Saved;
}

// left_out narrows the counts and the examples; total_bytes is printed as the caller gives it.
std::string summary_detail(const std::vector<db::SyncOperation>& operations,
                           std::uint64_t total_bytes,
                           const std::unordered_set<std::string>& left_out) {
  // create, update, delete, rename per side.
  std::array<std::uint64_t, 4> local{}, remote{};
  std::vector<std::string> local_examples, remote_examples;
  const auto index = [](std::string_view type) -> int {
    if (type == kOpCreate) return 0;
    if (type == kOpUpdate) return 1;
    if (type == kOpDelete) return 2;
    if (type == kOpRename) return 3;
    // An unknown type is counted in no column, yet it may still appear among the examples because
    // those do not depend on the index.
    return -1;
  };
  for (const auto& op : operations) {
    if (left_out.count(op.id) != 0) continue;
    const int i = index(op.operation_type);
    if (op.direction == kToLocal) {
      if (i >= 0) ++local[static_cast<std::size_t>(i)];
      // Examples are the first three of a side in batch order, whatever their type: five downloads
      // that create files show as +5 with three of them named.
      if (local_examples.size() < kExamplesPerSide) {
        local_examples.push_back(
            fmt::format("Local <- Remote: {} {}", op.operation_type, op.target_path));
      }
    } else if (op.direction == kToRemote) {
      if (i >= 0) ++remote[static_cast<std::size_t>(i)];
      if (remote_examples.size() < kExamplesPerSide) {
        remote_examples.push_back(
            fmt::format("Remote <- Local: {} {}", op.operation_type, op.target_path));
      }
    }
  }
  std::string out = fmt::format(
      "Local side: +{} created, ~{} updated, -{} deleted, r{} renamed\n"
      "Remote side: +{} created, ~{} updated, -{} deleted, r{} renamed\n"
      "Transferred bytes: {}",
      local[0], local[1], local[2], local[3], remote[0], remote[1], remote[2], remote[3],
      total_bytes);
  if (!local_examples.empty())
    out += fmt::format("\nExamples: {}", fmt::join(local_examples, " | "));
  if (!remote_examples.empty()) {
    out += fmt::format("\nExamples: {}", fmt::join(remote_examples, " | "));
  }
  return out;
}

}  // namespace quorvane::sync_engine::orchestrator
