/*
 * Tells the local sources of a bulk upload that stayed as they were from those that changed, by
 * comparing fresh stamps with the ones taken before the copy. For a whole chunk, an equal stamp is
 * enough to describe a source, and the rest are listed by rclone. For a single file, the same
 * comparison brackets the read that hashes it.
 */
#include "sync_engine/bulk_sources.h"

#include <filesystem>

namespace quorvane::sync_engine::orchestrator::bulk {

runtime::Task<SourcesNow> look_at_sources(const FileOperationContext& ctx, const BulkBatch& batch,
                                          const std::vector<std::size_t>& chunk,
                                          const Stamps& before) {
  const BaselineContext& b = ctx.baseline;
  const std::vector<db::SyncOperation>& ops = batch.operations;
  SourcesNow sources;
  auto now =
      co_await blocking([&] { return stamp_sources(b.local_folder, source_paths(ops, chunk)); });
  std::vector<std::string> touched;
  // `before` is indexed by operation, while the fresh stamps follow the chunk: for chunk {4, 9}, k
  // = 1 compares before[9] with (*now)[1]. If the stamping task failed, `now` is empty and each
  // source of the chunk counts as touched.
  for (std::size_t k = 0; k < chunk.size(); ++k) {
    const std::string& path = ops[chunk[k]].source_path;
    const std::optional<SourceStamp>& was = before[chunk[k]];
    const std::optional<SourceStamp>* is = now ? &(*now)[k] : nullptr;
    if (was && is != nullptr && *is && *was == **is) {
      sources.items.emplace(path, listed_as(path, **is));
    } else {
      touched.push_back(path);
      sources.touched.insert(path);
    }
  }
  if (touched.empty()) co_return sources;
  auto listed =
      co_await blocking([&] { return list_named(ctx, b.local_folder, touched, b.hash_type); });
  // When this listing fails, its paths stay in `touched` but get no entry in `items`.
  if (listed && *listed) sources.items.merge(**listed);
  co_return sources;
}

ExtraHash cloud_hash_here(const FileOperationContext& ctx) {
  return ctx.baseline.hash_type ? extra_hash_for(*ctx.baseline.hash_type) : ExtraHash::None;
}

std::optional<FileDigests> digests_if_unchanged(const std::string& root,
                                                const std::string& relative, const SourceStamp& was,
                                                ExtraHash kind) {
  const std::filesystem::path path = std::filesystem::path(root) / relative;
  const auto unchanged = [&] {
    const auto now = stamp_sources(root, {relative});
    return now.size() == 1 && now[0] && *now[0] == was;
  };
  if (!unchanged()) return std::nullopt;
  auto digests = hasher::hash_file_with(path, kind);
  // A requested kind that yielded no digest counts as a failure. The second stamp check rejects a
  // file that was written while it was being read.
  if (!digests || (kind != ExtraHash::None && !digests->extra) || !unchanged()) return std::nullopt;
  return std::move(*digests);
}

}  // namespace quorvane::sync_engine::orchestrator::bulk
