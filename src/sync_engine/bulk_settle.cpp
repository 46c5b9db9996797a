#include "sync_engine/bulk_settle.h"

#include <optional>
#include <string>
#include <utility>

#include "runtime/data_pool.h"
#include "runtime/runtime.h"

namespace quorvane::sync_engine::orchestrator::bulk {
namespace {

// The cloud hash of each placed file whose staged copy was listed without
// one, from its source as read for the baseline; the source's BLAKE3 from
// that read, position for position. A file whose source moved since its
// stamp gets none and is asked of the worker. Blocking: call it from the
// blocking pool.
std::vector<std::optional<std::string>> hash_sources(const FileOperationContext& ctx,
                                                     const BulkBatch& batch, const Stamps& before,
                                                     Landed& landed) {
  std::vector<std::optional<std::string>> blake3(landed.placed.size());
  const ExtraHash kind = cloud_hash_here(ctx);
  // Without a kind the program computes, every copy was listed with the hash
  // the worker has for it, or has none.
  if (kind == ExtraHash::None) return blake3;
  // Each file is read once, on the data pool: a chunk of large files would
  // otherwise hold up the placing of the next chunk.
  runtime::data_pool().parallel_for(landed.placed.size(), [&](std::size_t j) {
    auto& [i, now] = landed.placed[j];
    if (!now->hashes.empty()) return;
    const db::SyncOperation& op = batch.operations[i];
    std::optional<FileDigests> digests;
    if (before[i]) {
      digests = digests_if_unchanged(ctx.baseline.local_folder, op.source_path, *before[i], kind);
    }
    // The scan's BLAKE3 (safe mode) must be the content read now.
    if (!digests || (op.file_hash && *op.file_hash != digests->blake3)) {
      now = nullptr;
      return;
    }
    // Only this file's entry is written: the map itself is not changed.
    auto it = landed.listed.find(op.target_path);
    it->second.hashes = {{*ctx.baseline.hash_type, std::move(*digests->extra)}};
    blake3[j] = std::move(digests->blake3);
  });
  return blake3;
}

}  // namespace

void SettleBehind::start(std::unique_ptr<Landed> landed) {
  auto work = std::make_shared<Work>();
  work->landed = std::move(landed);
  auto [sender, receiver] = runtime::make_channel<char>();
  done_ = std::move(receiver);
  running_ = work;
  runtime::spawn(settle(ctx_, batch_, before_, std::move(work), std::move(sender)), "bulk_settle");
}

runtime::Task<void> SettleBehind::finish(BulkResult& into) {
  if (!running_) co_return;
  (void)co_await done_.recv();
  for (auto& settled : running_->result.settled) into.settled.push_back(std::move(settled));
  running_.reset();
}

runtime::Task<void> SettleBehind::settle(const FileOperationContext& ctx, const BulkBatch& batch,
                                         const Stamps& before, std::shared_ptr<Work> work,
                                         runtime::Sender<char> done) {
  Landed& landed = *work->landed;
  auto blake3 = co_await blocking([&] { return hash_sources(ctx, batch, before, landed); });
  if (!blake3 && cloud_hash_here(ctx) != ExtraHash::None) {
    // Without the program's hashes, the worker is asked for each cloud hash.
    for (auto& [i, now] : landed.placed) {
      if (now->hashes.empty()) now = nullptr;
    }
  }
  co_await settle_with_baselines(ctx, batch, landed.placed, work->result,
                                 blake3 ? &*blake3 : nullptr);
  (void)co_await done.send(1);
}

}  // namespace quorvane::sync_engine::orchestrator::bulk
