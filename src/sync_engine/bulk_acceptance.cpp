/*
 * Compares file listings and collects inode stamps for judging a staged copy. stamp_sources reads
 * the stamps from disk, and listed_as turns one into the item type a listing gives, so
 * source_as_planned and same_file can take a stamped source as well as a listed one. Nothing is
 * kept between calls.
 */
#include "sync_engine/bulk_acceptance.h"

#include <sys/stat.h>

#include <algorithm>

#include "runtime/data_pool.h"

#include "sync_engine/baseline.h"
#include "sync_engine/local_scan.h"
#include "sync_engine/remote_listing.h"

namespace quorvane::sync_engine::orchestrator {
namespace {

// Both the number of paths in one parallel task and the longest list that is handled on the
// calling thread alone.
constexpr std::size_t kStampSlice = 256;

}  // namespace

bool source_as_planned(const db::SyncOperation& op,
                       const std::optional<std::string>& planned_mod_time,
                       const sidecar::ListItem& now) {
  // A directory is refused before its size is looked at, so one that happens to report the planned
  // size does not pass.
  if (now.is_dir || now.size != op.file_size) return false;
  return !planned_mod_time || differ::mod_times_equal(now.mod_time, *planned_mod_time);
}

bool same_file(const sidecar::ListItem& a, const sidecar::ListItem& b,
               const std::optional<std::string>& hash_type) {
  if (a.size != b.size || !differ::mod_times_equal(a.mod_time, b.mod_time)) return false;
  if (!hash_type) return true;
  const auto ha = remote_hash_value(a, *hash_type);
  const auto hb = remote_hash_value(b, *hash_type);
  return !ha || !hb || *ha == *hb;
}

std::vector<std::optional<SourceStamp>> stamp_sources(const std::filesystem::path& root,
                                                      const std::vector<std::string>& relative) {
  // Sized up front so that each task writes only its own positions; appending from several threads
  // would race and lose the match with relative.
  std::vector<std::optional<SourceStamp>> out(relative.size());
  const auto stamp = [&](std::size_t k) {
    struct stat st {};
    if (::lstat((root / relative[k]).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    out[k] = SourceStamp{static_cast<std::int64_t>(st.st_size),
                         st.st_mtim.tv_sec,
                         st.st_mtim.tv_nsec,
                         st.st_ctim.tv_sec,
                         st.st_ctim.tv_nsec,
                         st.st_dev,
                         st.st_ino};
  };
  if (relative.size() <= kStampSlice) {
    for (std::size_t k = 0; k < relative.size(); ++k) stamp(k);
    return out;
  }
  // A first sync stamps every file of the tree while the worker waits for
  // its copy job: the data pool takes slices of them side by side.
  const std::size_t slices = (relative.size() + kStampSlice - 1) / kStampSlice;
  runtime::data_pool().parallel_for(slices, [&](std::size_t s) {
    // 600 paths make (600 + 255) / 256 = 3 slices. The last one, s = 2, starts at 512, and min
    // cuts its end from 768 to 600.
    const std::size_t end = std::min(relative.size(), (s + 1) * kStampSlice);
    for (std::size_t k = s * kStampSlice; k < end; ++k) stamp(k);
  });
  return out;
}

sidecar::ListItem listed_as(const std::string& path, const SourceStamp& stamp) {
  sidecar::ListItem item;
  item.path = path;
  // "docs/a.txt" gets the name "a.txt"; a path without a slash is its own name.
  const std::size_t slash = path.rfind('/');
  item.name = slash == std::string::npos ? path : path.substr(slash + 1);
  item.size = stamp.size;
  item.mod_time = differ::format_mod_time(stamp.mod_seconds, stamp.mod_nanoseconds);
  return item;
}

}  // namespace quorvane::sync_engine::orchestrator
