/*
 * Decides whether the file about to be replaced still matches the last sync's baseline and, on the
 * cloud side, saves it to the version history first. The two-argument keep_remote_loser stats the
 * target and passes what it found to the three-argument one, which a caller holding a listing can
 * use directly. That one asks remote_file_loses, downloads to a temp file, saves it as a version
 * and records it with note(). The baseline map is filled in the constructor and only read
 * afterwards, so lookups take no lock, while the list of kept losers goes through the mutex.
 */
#include "sync_engine/conflict_losers.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/uuid.h"
#include "runtime/runtime.h"
#include "safety/trash_root.h"
#include "safety/versions.h"
#include "sidecar/rc_client.h"
#include "sync_engine/diff_records.h"
#include "sync_engine/hasher.h"
#include "sync_engine/ignore.h"
#include "sync_engine/local_scan.h"
#include "sync_engine/remote_listing.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::orchestrator";

using OpResult = Result<void, SyncError>;

}  // namespace

ConflictLosers::ConflictLosers(std::vector<db::FileMetadata> baseline, bool safe_mode)
    : safe_mode_(safe_mode) {
  baseline_.reserve(baseline.size());
  for (auto& row : baseline) {
    // The key is copied before the row is moved, because the move may empty relative_path. When
    // two rows carry the same path, the later one wins.
    std::string key = row.relative_path;
    baseline_.insert_or_assign(std::move(key), std::move(row));
  }
}

bool ConflictLosers::local_file_loses(const std::string& relative_path,
                                      const fs::path& file) const {
  const auto row = baseline_.find(relative_path);
  // Without a baseline row nothing shows that the file is old, so it counts as an edit. The
  // failures below lean the same way: a file that cannot be hashed or read is a loser.
  if (row == baseline_.end()) return true;
  const db::FileMetadata& b = row->second;
  // When both conditions hold, content alone decides: a file touched but not altered does not
  // lose, whatever its time says. A row without a hash falls through to size and time.
  if (safe_mode_ && b.local_hash) {
    auto digest = hasher::hash_file(file);
    return !digest || *digest != *b.local_hash;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return true;
  // A baseline size of 10 against 12 on disk loses without looking at the time. With equal sizes,
  // a row that has no recorded time still loses.
  return static_cast<std::int64_t>(st.st_size) != b.local_size || !b.local_mod_time ||
         !differ::mod_times_equal(*b.local_mod_time,
                                  differ::format_mod_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
}

bool ConflictLosers::remote_file_loses(const std::string& relative_path,
                                       const sidecar::ListItem& item,
                                       const std::optional<std::string>& hash_type) const {
  const auto row = baseline_.find(relative_path);
  if (row == baseline_.end()) return true;
  HashMap remote_hashes;
  if (hash_type) {
    // An item without a hash of the agreed type leaves the map empty, so the comparison gets no
    // remote hash.
    if (auto value = differ::find_hash(item.hashes, *hash_type)) {
      remote_hashes.emplace(relative_path, differ::normalize_hash(*hash_type, *value));
    }
  }
  return differ::remote_changed_since_baseline(row->second, item, relative_path, hash_type,
                                               remote_hashes, HashMap{});
}

void ConflictLosers::note(KeptLoser kept) {
  std::lock_guard lock(mutex_);
  kept_.push_back(std::move(kept));
}

std::vector<KeptLoser> ConflictLosers::kept() const {
  std::vector<KeptLoser> out;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and sorted after it is released, so operations calling note() do not
    // wait for the sort.
    out = kept_;
  }
  std::sort(out.begin(), out.end(), [](const KeptLoser& a, const KeptLoser& b) {
    return a.relative_path < b.relative_path;
  });
  return out;
}

namespace orchestrator {

std::optional<std::string> loser_hash_type(const RemoteLoserContext& ctx) {
  // No hash type makes the first keep_remote_loser use the plain stat instead of the one with
  // hashes.
  if (ctx.losers == nullptr || !ctx.losers->safe_mode()) return std::nullopt;
  return ctx.baseline->hash_type;
}

runtime::Task<OpResult> keep_remote_loser(const RemoteLoserContext& ctx,
                                          const db::SyncOperation& op) {
  // Only an update replaces a cloud file, so other operations return before any remote call.
  // Success here means the upload may go ahead.
  if (op.operation_type != kOpUpdate || ctx.losers == nullptr) co_return ok();
  const BaselineContext& b = *ctx.baseline;
  const std::string target = join_remote_path(b.remote_folder, op.target_path);

  struct Found {
    std::optional<sidecar::ListItem> item;
    std::string error;
  };
  const std::optional<std::string> hash_type = loser_hash_type(ctx);
  Found found = co_await runtime::run_blocking([&] {
    Found f;
    auto item = hash_type ? b.rc->stat_with_hashes(b.remote_fs, target, b.config, hash_type)
                          : b.rc->stat(b.remote_fs, target, b.config);
    if (!item) {
      f.error = item.error().to_string();
    } else if (item->has_value() && !(*item)->is_dir) {
      // A missing target and a folder both leave item and error empty, and the overload called
      // below then keeps nothing.
      f.item = std::move(**item);
    }
    return f;
  });
  // Without a look at the cloud file nobody can tell whether it holds an
  // edit, so it is not replaced.
  if (!found.error.empty()) {
    co_return err(SyncError::rclone(
        fmt::format("Could not check the cloud file before replacing it: {}", found.error)));
  }
  co_return co_await keep_remote_loser(ctx, op, found.item);
}

runtime::Task<OpResult> keep_remote_loser(const RemoteLoserContext& ctx,
                                          const db::SyncOperation& op,
                                          const std::optional<sidecar::ListItem>& listed) {
  if (op.operation_type != kOpUpdate || ctx.losers == nullptr) co_return ok();
  if (!listed || listed->is_dir ||
      !ctx.losers->remote_file_loses(op.target_path, *listed, loser_hash_type(ctx))) {
    co_return ok();
  }
  const BaselineContext& b = *ctx.baseline;
  const std::string target = join_remote_path(b.remote_folder, op.target_path);

  // Downloaded beside the pair's versions under a temp name that is never
  // listed, then saved as a version like any local file.
  const fs::path folder = ctx.trash_root / safety::kVersionsFolderName / b.pair_id;
  // The operation id in the name keeps concurrent downloads into the same pair folder apart.
  const std::string temp_name = std::string(kDownloadTempPrefix) + op.id;
  const fs::path temp = folder / temp_name;
  // The pair id becomes a folder name, so its shape is checked before anything is created; an id
  // such as ".." would lead out of the versions folder.
  if (!uuid::has_uuid_shape(b.pair_id)) {
    co_return err(SyncError::config(
        fmt::format("Keeping the cloud version failed: not a pair id: {}", b.pair_id)));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    co_return err(
        SyncError::config(fmt::format("Keeping the cloud version failed: {}", ec.message())));
  }
  // A failed copy is not returned at once: the blocking step below first removes whatever part of
  // the temp file was written.
  auto copied = co_await copy_file_with_retry(*ctx.runner, b.remote_fs, target, folder.string(),
                                              temp_name, op.source_path, nullptr);
  co_return co_await runtime::run_blocking([&]() -> OpResult {
    if (!copied) {
      ::unlink(temp.c_str());
      return err(SyncError::config(
          fmt::format("Keeping the cloud version failed: {}", copied.error().to_string())));
    }
    const ExecutionOptions& options = *ctx.runner->options;
    auto saved = safety::save_version(ctx.trash_root, temp, b.pair_id, op.target_path,
                                      ctx.versions_to_keep, options.trash_env);
    if (!saved) {
      ::unlink(temp.c_str());
      return err(SyncError::config(
          fmt::format("Keeping the cloud version failed: {}", saved.error().to_string())));
    }
    QV_INFO(kTarget, "Kept the cloud version of {} before replacing it: {}", op.target_path,
            saved->string());
    // Noted only after the save succeeded, so the summary names no version that was not stored.
    // The false marks the cloud side.
    ctx.losers->note(KeptLoser{op.target_path, false, saved->string()});
    return ok();
  });
}

std::string kept_losers_line(std::string_view rule, const std::vector<KeptLoser>& kept) {
  if (kept.empty()) return {};
  std::vector<std::string> parts;
  parts.reserve(kept.size());
  // One loser a.txt from the cloud gives "a.txt (the cloud version went to the version history:
  // ...)"; several are joined with " | " on the same line.
  for (const auto& k : kept) {
    parts.push_back(fmt::format("{} (the {} version went to the version history: {})",
                                k.relative_path, k.local_side ? "local" : "cloud", k.version_path));
  }
  return fmt::format("Decided by the conflict rule \"{}\": {}", rule, fmt::join(parts, " | "));
}

}  // namespace orchestrator
}  // namespace quorvane::sync_engine
