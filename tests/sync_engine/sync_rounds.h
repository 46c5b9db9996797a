#pragma once
// Whole sync rounds for the engine tests that watch what a path becomes
// over more than one sync: preview, then execute what was planned.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine_test_util.h"

namespace quorvane::sync_engine::testing {

// Every regular file below `root` (links not followed), relative, "/" separators.
inline std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && !it->is_symlink()) {
      out.insert(fs::relative(it->path(), root).string());
    }
  }
  return out;
}

class SyncRoundsTest : public ExecutingEngineTest {
 protected:
  // One preview, and the execution of its batch when it planned anything.
  SyncPreview sync_once(const std::string& pair_id) {
    auto p = preview(pair_id);
    EXPECT_TRUE(p) << p.error();
    if (!p) return {};
    if (p->total_creates + p->total_updates + p->total_deletes != 0) {
      auto done = runtime::block_on(orchestrator_->execute_batch(
          std::nullopt, p->batch_id, batch_rows(p->batch_id), pair_id, nullptr));
      EXPECT_TRUE(done) << done.error();
    }
    return *p;
  }

  // The warning entries of the pair that report paths left out of a sync.
  std::vector<db::ActivityEvent> skip_reports(const std::string& pair_id) {
    std::vector<db::ActivityEvent> out;
    for (auto& e : activity()) {
      if (e.sync_pair_id == pair_id && e.title == "Some paths were not synced") out.push_back(e);
    }
    return out;
  }

  // "side path" of every path the preview left out, in its order.
  static std::vector<std::string> skipped(const SyncPreview& p) {
    std::vector<std::string> out;
    for (const auto& s : p.skipped) out.push_back(s.side + " " + s.path);
    return out;
  }

  // Every planned path of a preview, with its list and direction.
  static std::set<std::string> planned(const SyncPreview& p) {
    std::set<std::string> out;
    for (const auto& c : p.creates) out.insert("create " + c.direction + " " + c.relative_path);
    for (const auto& c : p.updates) out.insert("update " + c.direction + " " + c.relative_path);
    for (const auto& c : p.deletes) out.insert("delete " + c.direction + " " + c.relative_path);
    for (const auto& c : p.conflicts) out.insert("conflict " + c.relative_path);
    return out;
  }
};

}  // namespace quorvane::sync_engine::testing
