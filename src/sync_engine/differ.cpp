#include "sync_engine/differ.h"

// GCC 12 pairs asio's coroutine-frame operator delete with the wrong operator
// new once the frame allocation is inlined; the frames are asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/process.h"
#include "base/rfc3339.h"
#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "sidecar/rc_client.h"
#include "sync_engine/ignore.h"
#include "sync_engine/leftover_temps.h"
#include "sync_engine/local_scan.h"
#include "sync_engine/root_check.h"
#include "sync_engine/unsyncable_names.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine {

namespace {

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::differ";
constexpr std::string_view kSideRemote = "remote";
constexpr std::string_view kSideLocal = "local";
constexpr std::string_view kStatusSynced = "synced";
constexpr std::size_t kReservedConflicts = 16;

using Blake3Map = std::unordered_map<std::string, std::string>;

bool is_blank(const std::optional<std::string>& s) {
  return !s || std::all_of(s->begin(), s->end(), [](unsigned char c) { return std::isspace(c); });
}

bool size_equals(std::uint64_t size, std::int64_t stored) {
  return size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
         static_cast<std::int64_t>(size) == stored;
}

std::uint64_t remote_size(const sidecar::ListItem& item) {
  return item.size < 0 ? 0 : static_cast<std::uint64_t>(item.size);
}

std::int64_t as_signed(std::uint64_t size) {
  return size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(size);
}

bool complete_for_vanished_local(const db::FileMetadata& row) {
  return row.status == kStatusSynced && !is_blank(row.synced_at) && row.local_size >= 1 &&
         !is_blank(row.local_mod_time);
}

bool complete_for_vanished_remote(const db::FileMetadata& row) {
  return row.status == kStatusSynced && !is_blank(row.synced_at) && row.remote_size >= 1 &&
         !is_blank(row.remote_mod_time);
}

bool local_changed(const db::FileMetadata& row, const LocalFileEntry& entry, bool safe,
                   const Blake3Map& blake3) {
  if (safe && row.local_hash) {
    const auto digest = blake3.find(entry.relative_path);
    return digest == blake3.end() || digest->second != *row.local_hash;
  }
  return !size_equals(entry.size, row.local_size) || !row.local_mod_time ||
         !differ::mod_times_equal(*row.local_mod_time, entry.mod_time);
}

std::optional<std::string> blake3_of(const Blake3Map& blake3, const std::string& path) {
  const auto it = blake3.find(path);
  if (it == blake3.end()) return std::nullopt;
  return it->second;
}

FileChange from_remote(const std::string& path, const sidecar::ListItem& item,
                       std::optional<std::string> hash = std::nullopt) {
  return FileChange{path,          std::nullopt,    remote_size(item),
                    item.mod_time, std::move(hash), std::string(kToLocal)};
}

FileChange from_local(const std::string& path, const LocalFileEntry& entry,
                      const Blake3Map& blake3) {
  return FileChange{path,
                    std::nullopt,
                    entry.size,
                    entry.mod_time,
                    blake3_of(blake3, path),
                    std::string(kToRemote)};
}

std::string_view base_name(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::string_view first_component(std::string_view rel) { return rel.substr(0, rel.find('/')); }

std::string_view parent_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string local_root_error_text(const std::filesystem::path& folder, int os_errno) {
  return fmt::format("local folder {} is not available ({}); nothing was planned", folder.string(),
                     process::os_error_text(os_errno));
}

// Lookups in a sorted map for keys that come in ascending order (the keys of
// another map of the same ordering): each one steps on from where the last
// stopped instead of searching from the root, a string compare or two per
// key where a search takes seventeen at 100,000 paths.
template <class Map>
class AscendingLookup {
 public:
  explicit AscendingLookup(const Map& map) : map_(map), at_(map.begin()) {}

  typename Map::const_iterator find(const std::string& key) {
    int order = 1;
    while (at_ != map_.end() && (order = at_->first.compare(key)) < 0) ++at_;
    return at_ != map_.end() && order == 0 ? at_ : map_.end();
  }
  bool contains(const std::string& key) { return find(key) != map_.end(); }

 private:
  const Map& map_;
  typename Map::const_iterator at_;
};

// The walk's files by path, and those of its paths no side may hold.
struct LocalIndex {
  LocalMap files;
  std::vector<SkippedPath> unsafe;
};

LocalIndex index_local(std::vector<LocalFileEntry>& entries) {
  LocalIndex index;
  for (auto& entry : entries) {
    if (auto reason = differ::unsafe_path_reason(entry.relative_path)) {
      index.unsafe.push_back(SkippedPath{
          std::string(kSideLocal), printable_path(entry.relative_path), std::string(*reason)});
      continue;
    }
    std::string key = entry.relative_path;
    index.files.insert_or_assign(index.files.end(), std::move(key), std::move(entry));
  }
  std::vector<LocalFileEntry>().swap(entries);
  return index;
}

// What the preview makes of one listed entry. Worked out for slices of a
// large listing at once, on threads of their own, then taken in listing
// order, so the skipped paths and temps come out as one pass would give them.
struct ListedEntry {
  enum class Kind : std::uint8_t {
    Root,  // the listed folder itself
    Skip,  // excluded, always ignored, or a folder
    Unsafe,
    Temp,
    Unsyncable,
    IgnoredFolder,
    IgnoredFile,
    File,
  };
  Kind kind = Kind::Skip;
  bool user_name = false;  // not a name the program itself keeps there
  std::string rel;
  std::string_view reason;  // Unsafe, Unsyncable
  std::string bad_path;     // Unsyncable
};

struct ListingScope {
  const std::string& remote_folder;
  const std::string& trimmed;
  const std::vector<std::string>& excluded;
  const IgnoreMatcher& matcher;
};

ListedEntry classify_listed(const sidecar::ListItem& item, const ListingScope& scope) {
  using Kind = ListedEntry::Kind;
  ListedEntry e;
  e.rel = differ::relative_to_root(item.path, scope.remote_folder, scope.trimmed);
  if (e.rel.empty() && item.is_dir) {
    e.kind = Kind::Root;
    return e;
  }
  e.user_name = !is_always_ignored(first_component(e.rel));
  if (auto reason = differ::unsafe_path_reason(e.rel)) {
    e.kind = Kind::Unsafe;
    e.reason = *reason;
  } else if (differ::is_excluded(e.rel, scope.excluded)) {
    e.kind = Kind::Skip;
  } else if (!item.is_dir && orchestrator::is_temp_file_name(base_name(e.rel)) &&
             !is_always_ignored(parent_of(e.rel))) {
    e.kind = Kind::Temp;
  } else if (is_always_ignored(e.rel)) {
    e.kind = Kind::Skip;
  } else if (auto bad = first_unsyncable_component(e.rel)) {
    e.kind = Kind::Unsyncable;
    e.bad_path = std::move(bad->path);
    e.reason = bad->reason;
  } else if (scope.matcher.is_ignored(e.rel)) {
    e.kind = item.is_dir ? Kind::IgnoredFolder : Kind::IgnoredFile;
  } else {
    e.kind = item.is_dir ? Kind::Skip : Kind::File;
  }
  return e;
}

// Below this many entries one thread classifies them all.
constexpr std::size_t kParallelListingMin = 20'000;
constexpr std::size_t kListingSlices = 4;

std::vector<ListedEntry> classify_listing(const std::vector<sidecar::ListItem>& items,
                                          const ListingScope& scope) {
  std::vector<ListedEntry> out(items.size());
  const auto classify = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) out[i] = classify_listed(items[i], scope);
  };
  const std::size_t slices = items.size() < kParallelListingMin ? 1 : kListingSlices;
  const std::size_t per = (items.size() + slices - 1) / slices;
  // Threads of their own at the caller's priority: the data pool's idle
  // threads could starve behind other work while the preview waits.
  std::vector<std::future<void>> others;
  for (std::size_t k = 1; k < slices; ++k) {
    const std::size_t from = std::min(items.size(), k * per);
    const std::size_t to = std::min(items.size(), from + per);
    try {
      others.push_back(std::async(std::launch::async, classify, from, to));
    } catch (const std::system_error&) {
      classify(from, to);  // no thread to be had: this one does the slice
    }
  }
  classify(0, std::min(items.size(), per));
  for (auto& other : others) other.get();
  return out;
}

// Runs a blocking step on the blocking pool; an exception escaping it is a
// task that could not be joined.
template <class F>
runtime::Task<Result<std::invoke_result_t<F&>, std::string>> blocking(F fn) {
  try {
    co_return co_await runtime::run_blocking(std::move(fn));
  } catch (const std::exception& e) {
    co_return err(std::string(e.what()));
  }
}

}  // namespace

ModeRules mode_rules(const db::SyncPair& pair) {
  ModeRules rules;
  const std::string& mode = pair.sync_mode;
  if (mode == "push" || mode == "push-only") {
    rules.mode = SyncMode::UploadOnly;
  } else if (mode == "pull" || mode == "pull-only" || mode == kModeOneWay) {
    rules.mode = SyncMode::DownloadOnly;
  }
  if (mode == kModeOneWay && pair.deletion_policy == kPolicyAddOnly) rules.local_deletions = false;
  return rules;
}

bool always_archive_local_deletions(const db::SyncPair& pair) {
  return pair.sync_mode == kModeOneWay && pair.deletion_policy == kPolicyArchive;
}

namespace differ {

void resolve_both_changed(const std::string& path, const sidecar::ListItem& remote,
                          const LocalFileEntry& local, const Blake3Map& local_blake3,
                          std::string_view conflict_resolution, SyncMode mode,
                          std::vector<FileChange>& updates, std::vector<FileChange>& conflicts,
                          std::uint64_t& total_size,
                          const std::unordered_map<std::string, std::string>& resolutions) {
  enum class Decision { Upload, Download, Conflict };
  const auto stored = resolutions.find(path);
  const std::string_view strategy =
      stored != resolutions.end() ? std::string_view(stored->second) : conflict_resolution;

  Decision decision = Decision::Conflict;
  if (strategy == "local" || strategy == "keep_local" || strategy == "local-priority") {
    decision = Decision::Upload;
  } else if (strategy == "remote" || strategy == "keep_remote" || strategy == "remote-priority") {
    decision = Decision::Download;
  } else if (strategy == "newest") {
    const auto remote_time = rfc3339::parse(remote.mod_time);
    const auto local_time = rfc3339::parse(local.mod_time);
    if (remote_time && local_time) {
      decision = *local_time > *remote_time ? Decision::Upload : Decision::Download;
    }
  }

  switch (decision) {
    case Decision::Upload:
      if (mode == SyncMode::DownloadOnly) return;
      updates.push_back(from_local(path, local, local_blake3));
      total_size = saturating_add(total_size, local.size);
      return;
    case Decision::Download:
      if (mode == SyncMode::UploadOnly) return;
      updates.push_back(from_remote(path, remote, blake3_of(local_blake3, path)));
      total_size = saturating_add(total_size, remote_size(remote));
      return;
    case Decision::Conflict: {
      FileChange c = from_remote(path, remote, blake3_of(local_blake3, path));
      c.direction = std::string(kConflict);
      conflicts.push_back(std::move(c));
      return;
    }
  }
}

runtime::Task<Result<DiffResult, DiffError>> compute_diff(const sidecar::RcClient& rc,
                                                          const db::DbPool& db, DiffRequest req) {
  const ModeRules rules = mode_rules(req.pair);
  const SyncMode mode = rules.mode;
  const IgnoreMatcher matcher = IgnoreMatcher::build(req.ignore_enabled, req.ignore_patterns);

  std::optional<std::string> scope;
  if (req.scope) {
    std::string_view s = *req.scope;
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    scope = std::string(s);
  }
  const std::string trimmed = scope.value_or(std::string());
  const std::string remote_to_list =
      trimmed.empty() ? req.remote_folder : join_remote_path(req.remote_folder, trimmed);
  std::optional<nlohmann::json> config;
  if (req.tuning) config = req.tuning->config();

  auto root = co_await blocking([&] { return check_local_root(req.local_folder); });
  if (!root)
    co_return err(DiffError::hash(fmt::format("spawn_blocking join error: {}", root.error())));
  // In fast mode the local walk needs nothing from the remote listing, so it
  // runs while rclone lists: the listing is mostly waiting for the worker.
  // The walk only reads; it is always joined before the listing step ends.
  const bool scan_during_listing = !req.safe_mode;
  // The baseline is read while rclone lists too, unless it is needed first:
  // a missing local folder may read as empty only without one, and the
  // safe-mode walk compares the stored hashes.
  const bool baseline_during_listing = scan_during_listing && static_cast<bool>(*root);
  BaselineMap baseline;
  using StoredMap = db::DbResult<BaselineMap>;
  const auto read_baseline = [&]() -> StoredMap {
    auto rows = db.get_file_metadata(req.pair.id);
    if (!rows) return err(std::move(rows).error());
    BaselineMap by_path;
    for (auto& row : *rows) {
      std::string key = row.relative_path;
      by_path.insert_or_assign(by_path.end(), std::move(key), std::move(row));
    }
    return by_path;
  };
  if (!baseline_during_listing) {
    auto stored = co_await blocking(read_baseline);
    if (!stored)
      co_return err(DiffError::hash(fmt::format("spawn_blocking join error: {}", stored.error())));
    if (!*stored) co_return err(DiffError::database(stored->error().to_string()));
    baseline = std::move(*stored).value();
  }

  // A folder that is not there (unmounted drive, renamed folder) must not read
  // as "every file was deleted here". Only a pair that never synced may start
  // from a folder that does not exist yet: it has nothing to delete.
  if (!*root) {
    const int e = root->error().os_errno();
    if (!(e == ENOENT && baseline.empty())) {
      co_return err(DiffError::io_text(local_root_error_text(req.local_folder, e)));
    }
    QV_INFO(kTarget, "Local folder {} does not exist yet; the pair has never synced",
            req.local_folder.string());
  }

  std::optional<std::string> hash_type;
  if (req.safe_mode) {
    auto negotiated = co_await blocking([&] {
      return rc.negotiate_hash_type(req.remote_fs, config, req.local_folder.string(), std::nullopt);
    });
    if (!negotiated) {
      QV_WARN(kTarget, "Unable to negotiate common content hash type: {}", negotiated.error());
    } else if (!*negotiated) {
      QV_WARN(kTarget, "Unable to negotiate common content hash type: {}",
              negotiated->error().to_string());
    } else {
      hash_type = **negotiated;
    }
  }

  DiffResult result;
  RemoteMap remote;

  // Local scan; in safe mode with hashes and, in the same read, the negotiated
  // hash when it is one computed here.
  ScanOptions scan_options;
  scan_options.matcher = matcher;
  scan_options.hash = req.safe_mode;
  scan_options.excluded = req.excluded;
  scan_options.pool = req.pool;
  const ExtraHash extra_kind = hash_type ? extra_hash_for(*hash_type) : ExtraHash::None;
  // The local hash of the negotiated type, where the stored one cannot stand
  // in for it: no row hash, or a remote file whose content moved past the
  // row (it may now agree with the local file, and only content says so).
  const auto needs_local_hash = [&](const std::string& rel) {
    const auto r = remote.find(rel);
    if (r == remote.end()) return false;
    const auto listed = find_hash(r->second.hashes, *hash_type);
    if (!listed) return false;
    const auto b = baseline.find(rel);
    if (b == baseline.end()) return true;
    const auto stored = baseline_hash_value(b->second, *hash_type);
    return !stored || *stored != normalize_hash(*hash_type, *listed);
  };
  if (extra_kind != ExtraHash::None) {
    scan_options.extra_hash_type = hash_type;
    scan_options.wants_extra = needs_local_hash;
  }
  std::optional<Result<LocalScan, DiffError>> early_scan;
  std::optional<LocalIndex> early_index;
  std::optional<StoredMap> early_baseline;

  // Remote listing, with the negotiated hash of every file in the same call.
  std::vector<sidecar::ListItem> items;
  {
    auto listed = co_await blocking([&] {
      std::future<Result<LocalScan, DiffError>> walk;
      if (scan_during_listing) {
        walk = std::async(std::launch::async, [&] {
          auto scanned = scan_and_hash_local(req.local_folder, trimmed, scan_options);
          if (scanned) early_index.emplace(index_local(scanned->entries));
          return scanned;
        });
      }
      std::future<StoredMap> stored;
      if (baseline_during_listing) stored = std::async(std::launch::async, read_baseline);
      auto out = rc.list_recursive(req.remote_fs, remote_to_list, config, hash_type);
      if (walk.valid()) early_scan.emplace(walk.get());
      if (stored.valid()) early_baseline.emplace(stored.get());
      return out;
    });
    if (!listed) {
      co_return err(DiffError::hash(fmt::format("spawn_blocking join error: {}", listed.error())));
    }
    if (early_baseline) {
      if (!*early_baseline) {
        co_return err(DiffError::database(early_baseline->error().to_string()));
      }
      baseline = std::move(*early_baseline).value();
      early_baseline.reset();
    }
    bool fall_back = false;
    if (!*listed) {
      const std::string text = listed->error().to_string();
      if (trimmed.empty() || !is_remote_folder_missing(text))
        co_return err(DiffError::rclone(text));
      fall_back = true;
    } else if (listed->value().empty() && !trimmed.empty()) {
      fall_back = true;
    } else {
      items = std::move(*listed).value();
    }
    if (fall_back) {
      auto parent = co_await blocking([&] {
        return list_remote(rc, req.remote_fs, req.remote_folder, trimmed, config, hash_type);
      });
      if (!parent) {
        co_return err(
            DiffError::hash(fmt::format("spawn_blocking join error: {}", parent.error())));
      }
      if (!*parent) co_return err(std::move(*parent).error());
      items = std::move(*parent).value();
    }
  }

  SkipReport report(result.skipped);
  bool remote_holds_user_names = false;
  {
    const ListingScope listing_scope{req.remote_folder, trimmed, req.excluded, matcher};
    std::vector<ListedEntry> listed = classify_listing(items, listing_scope);
    using Kind = ListedEntry::Kind;
    for (std::size_t i = 0; i < items.size(); ++i) {
      ListedEntry& e = listed[i];
      sidecar::ListItem& item = items[i];
      if (e.kind == Kind::Root) continue;
      remote_holds_user_names = remote_holds_user_names || e.user_name;
      switch (e.kind) {
        case Kind::Unsafe:
          result.skipped.push_back(
              SkippedPath{std::string(kSideRemote), printable_path(e.rel), std::string(e.reason)});
          break;
        case Kind::Temp:
          result.temps.push_back(db::PlannedTemp{std::string(kSideRemote), std::move(e.rel),
                                                 std::move(item.mod_time)});
          break;
        case Kind::Unsyncable:
          report.add(kSideRemote, e.bad_path, e.reason);
          break;
        case Kind::IgnoredFolder:
          result.ignored_folders = saturating_add(result.ignored_folders, 1);
          break;
        case Kind::IgnoredFile:
          result.ignored_files = saturating_add(result.ignored_files, 1);
          break;
        case Kind::File:
          // The key holds the path; the record keeps only what the diff compares.
          std::string().swap(item.path);
          std::string().swap(item.name);
          std::string().swap(item.mime_type);
          item.id.reset();
          remote.insert_or_assign(remote.end(), std::move(e.rel), std::move(item));
          break;
        case Kind::Root:
        case Kind::Skip:
          break;
      }
    }
  }
  items.clear();
  items.shrink_to_fit();
  if (req.refuse_empty_remote && trimmed.empty() && mode != SyncMode::UploadOnly &&
      !baseline.empty() && !remote_holds_user_names) {
    QV_WARN(kTarget, "Remote folder {}{} of pair {} lists empty while its baseline holds files",
            req.remote_fs, req.remote_folder, req.pair.id);
    co_return err(orchestrator::remote_root_refusal(req.remote_fs, req.remote_folder));
  }

  std::optional<Result<LocalScan, DiffError>> scanned_now;
  if (early_scan) {
    scanned_now = std::move(early_scan);
  } else {
    auto scanned = co_await blocking(
        [&] { return scan_and_hash_local(req.local_folder, trimmed, scan_options); });
    if (!scanned) {
      co_return err(DiffError::hash(fmt::format("spawn_blocking join error: {}", scanned.error())));
    }
    scanned_now = std::move(*scanned);
  }
  if (!*scanned_now) co_return err(std::move(*scanned_now).error());
  LocalScan scan = std::move(*scanned_now).value();
  result.ignored_files = saturating_add(result.ignored_files, scan.ignored_files);
  result.ignored_folders = saturating_add(result.ignored_folders, scan.ignored_folders);
  for (auto& s : scan.skipped) result.skipped.push_back(std::move(s));
  for (auto& t : scan.temps) {
    result.temps.push_back(db::PlannedTemp{std::string(kSideLocal), std::move(t), std::nullopt});
  }
  hold_back(scan.held, baseline, remote, report);

  LocalIndex indexed = early_index ? std::move(*early_index) : index_local(scan.entries);
  early_index.reset();
  LocalMap local = std::move(indexed.files);
  for (auto& s : indexed.unsafe) result.skipped.push_back(std::move(s));
  const Blake3Map& blake3 = scan.hashes;

  // Hashes of the negotiated type on both sides (safe mode).
  HashMap remote_hashes;
  HashMap local_hashes = std::move(scan.extra_hashes);
  if (hash_type) {
    for (const auto& [rel, item] : remote) {
      if (baseline.count(rel) == 0 && local.count(rel) == 0) continue;
      if (auto value = find_hash(item.hashes, *hash_type)) {
        remote_hashes.emplace(rel, normalize_hash(*hash_type, *value));
      }
    }
    if (extra_kind == ExtraHash::None) {
      std::vector<std::string> wanted;
      for (const auto& [rel, entry] : local) {
        if (remote_hashes.count(rel) != 0 && needs_local_hash(rel)) wanted.push_back(rel);
      }
      if (!wanted.empty()) {
        const std::string local_fs = req.local_folder.string();
        auto fetched = co_await blocking([&] {
          HashMap out;
          for (const auto& rel : wanted) {
            auto h = rc.hashsum_file(local_fs, rel, *hash_type, std::nullopt);
            if (!h) {
              QV_WARN(kTarget, "Unable to fetch local {} hash for {}: {}", *hash_type, rel,
                      h.error());
              continue;
            }
            out.emplace(rel, normalize_hash(*hash_type, *h));
          }
          return out;
        });
        if (fetched) {
          for (auto& [rel, h] : *fetched) local_hashes.emplace(rel, std::move(h));
        }
      }
    }
  }

  const auto hash_doubt = [&](const std::string& rel, const db::FileMetadata& row) {
    return hash_type && remote_hashes.count(rel) != 0 && !baseline_hash_value(row, *hash_type);
  };

  const std::size_t reserve = remote.size() / 4;
  result.creates.reserve(reserve);
  result.updates.reserve(reserve);
  result.deletes.reserve(reserve);
  result.conflicts.reserve(kReservedConflicts);
  std::uint64_t& total = result.total_size_bytes;

  // Remote paths without a local file.
  AscendingLookup local_of_remote(local);
  AscendingLookup baseline_of_remote(baseline);
  for (const auto& [rel, item] : remote) {
    if (local_of_remote.contains(rel)) continue;
    const auto b = baseline_of_remote.find(rel);
    const bool vanished_locally = b != baseline.end() && complete_for_vanished_local(b->second) &&
                                  !remote_changed_since_baseline(b->second, item, rel, hash_type,
                                                                 remote_hashes, local_hashes) &&
                                  !hash_doubt(rel, b->second) &&
                                  (!req.scope || path_is_within(req.scope, rel));
    if (vanished_locally && mode != SyncMode::DownloadOnly) {
      result.deletes.push_back(
          FileChange{rel, std::nullopt, 0, item.mod_time, std::nullopt, std::string(kToRemote)});
      continue;
    }
    // A download-only pair keeps the cloud's files: one deleted locally comes back.
    if (mode != SyncMode::UploadOnly) {
      result.creates.push_back(from_remote(rel, item));
      total = saturating_add(total, remote_size(item));
    }
  }

  // Local paths without a remote file.
  AscendingLookup remote_of_local(remote);
  AscendingLookup baseline_of_local(baseline);
  for (const auto& [rel, entry] : local) {
    if (remote_of_local.contains(rel)) continue;
    const auto b = baseline_of_local.find(rel);
    if (b == baseline.end()) {
      if (mode != SyncMode::DownloadOnly) {
        result.creates.push_back(from_local(rel, entry, blake3));
        total = saturating_add(total, entry.size);
      }
      continue;
    }
    const bool vanished_remotely = complete_for_vanished_remote(b->second) &&
                                   !local_changed(b->second, entry, req.safe_mode, blake3) &&
                                   !req.scope;
    if (vanished_remotely && mode == SyncMode::UploadOnly) {
      // The local side is the truth of an upload-only pair: a file deleted in
      // the cloud is put back.
      result.creates.push_back(from_local(rel, entry, blake3));
      total = saturating_add(total, entry.size);
      continue;
    }
    if (vanished_remotely) {
      if (rules.local_deletions) {
        result.deletes.push_back(from_local(rel, entry, blake3));
        result.deletes.back().direction = std::string(kToLocal);
      }
      continue;
    }
    if (mode != SyncMode::DownloadOnly) {
      result.updates.push_back(from_local(rel, entry, blake3));
      total = saturating_add(total, entry.size);
    }
  }

  detect_renames(result.creates, result.deletes, result.updates, total,
                 RenameContext{baseline, local, remote, blake3, req.local_folder, req.safe_mode,
                               scope, hash_type, remote_hashes});

  // The row a completed transfer of the path would leave, with the hashes the
  // next diff of this detection compares: BLAKE3 and the negotiated hash in
  // safe mode, none in fast mode (which compares sizes and times only).
  const auto record_agreement = [&](const std::string& rel, const sidecar::ListItem& item,
                                    const LocalFileEntry& entry, const db::FileMetadata* stored) {
    if (scope && !scope->empty() && !path_is_within(scope, rel)) return;
    if (is_excluded(rel, req.excluded)) return;
    BaselineRefresh refresh;
    db::FileMetadata& row = refresh.row;
    row.sync_pair_id = req.pair.id;
    row.relative_path = rel;
    if (req.safe_mode) {
      row.local_hash = blake3_of(blake3, rel);
      if (const auto h = remote_hashes.find(rel); h != remote_hashes.end()) {
        row.remote_hash = h->second;
      }
    }
    row.local_size = as_signed(entry.size);
    row.remote_size = item.size;
    row.local_mod_time = entry.mod_time;
    row.remote_mod_time = item.mod_time;
    row.status = std::string(kStatusSynced);
    if (stored) refresh.stored = *stored;
    result.refreshed.push_back(std::move(refresh));
  };

  // Paths on both sides.
  AscendingLookup local_of_both(local);
  AscendingLookup baseline_of_both(baseline);
  for (const auto& [rel, item] : remote) {
    const auto l = local_of_both.find(rel);
    if (l == local.end()) continue;
    const LocalFileEntry& entry = l->second;
    const auto b = baseline_of_both.find(rel);
    const auto same_on_both_sides = [&] {
      return item.size >= 0 && size_equals(entry.size, item.size) &&
             mod_times_equal(item.mod_time, entry.mod_time) &&
             hashes_match(rel, hash_type, remote_hashes, local_hashes) != HashMatch::Different;
    };
    if (b == baseline.end()) {
      if (same_on_both_sides()) {
        record_agreement(rel, item, entry, nullptr);
      } else {
        resolve_both_changed(rel, item, entry, blake3, req.pair.conflict_resolution, mode,
                             result.updates, result.conflicts, total, req.resolutions);
      }
      continue;
    }
    const bool remote_changed =
        remote_changed_since_baseline(b->second, item, rel, hash_type, remote_hashes, local_hashes);
    const bool local_change = local_changed(b->second, entry, req.safe_mode, blake3);
    // Both sides moved past the baseline to the same file (a batch whose
    // copies finished after the program that ran it died): nothing to do but
    // record the file.
    if (remote_changed && local_change && same_on_both_sides()) {
      record_agreement(rel, item, entry, &b->second);
      continue;
    }
    if (remote_changed && local_change) {
      resolve_both_changed(rel, item, entry, blake3, req.pair.conflict_resolution, mode,
                           result.updates, result.conflicts, total, req.resolutions);
    } else if (remote_changed) {
      if (mode != SyncMode::UploadOnly) {
        result.updates.push_back(from_remote(rel, item));
        total = saturating_add(total, remote_size(item));
      }
    } else if (local_change) {
      if (mode != SyncMode::DownloadOnly) {
        result.updates.push_back(from_local(rel, entry, blake3));
        total = saturating_add(total, entry.size);
      }
    }
  }

  // What every upload and remote move finds at its target, so the batch can
  // tell a cloud file written after this preview and leave it in place.
  const auto record_target = [&](FileChange& change) {
    if (change.direction != kToRemote) return;
    db::PlannedRemoteTarget target;
    if (const auto r = remote.find(change.relative_path); r != remote.end()) {
      target.exists = true;
      target.size = r->second.size;
      target.mod_time = r->second.mod_time;
      if (const auto h = remote_hashes.find(change.relative_path); h != remote_hashes.end()) {
        target.hash = h->second;
      }
    }
    change.remote_target = std::move(target);
  };
  for (FileChange& c : result.creates) record_target(c);
  for (FileChange& c : result.updates) record_target(c);

  // What the preview stores for each conflict.
  result.conflict_details.reserve(result.conflicts.size());
  for (const FileChange& c : result.conflicts) {
    SyncConflict d;
    d.relative_path = c.relative_path;
    if (const auto l = local.find(c.relative_path); l != local.end()) {
      d.local_size = as_signed(l->second.size);
      d.local_mod_time = l->second.mod_time;
    }
    d.local_hash = blake3_of(blake3, c.relative_path);
    if (const auto r = remote.find(c.relative_path); r != remote.end()) {
      d.remote_size = r->second.size;
      d.remote_mod_time = r->second.mod_time;
      if (const auto h = remote_hashes.find(c.relative_path); h != remote_hashes.end()) {
        d.remote_hash = h->second;
      } else if (!r->second.hashes.empty()) {
        const auto& [name, value] = *r->second.hashes.begin();
        d.remote_hash = normalize_hash(name, value);
      }
    }
    result.conflict_details.push_back(std::move(d));
  }
  co_return result;
}

}  // namespace differ
}  // namespace quorvane::sync_engine
