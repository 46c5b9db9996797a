// A sync killed with SIGKILL at seeded random points of a batch, alternately
// the program and the rclone worker under it, then run again. After every
// kill no file under a real name on either side is cut short; the next sync
// converges to exactly the files the test wrote (none lost, none doubled);
// and a sync after that has nothing to do, so nothing transfers in a loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "crash_support.h"

namespace quorvane::e2e {
namespace {

using namespace std::chrono_literals;

// A temp file, or a file in a batch's staging folder.
bool is_temp_name(const std::string& rel) {
  for (const auto& part : fs::path(rel)) {
    if (part.string().rfind(".quorvane-part-", 0) == 0) return true;
  }
  return false;
}

// Files under real names that are not whole, by side.
std::vector<std::string> cut_short(const Tree& tree, const std::string& side) {
  std::vector<std::string> out;
  for (const auto& [rel, content] : tree) {
    if (!is_temp_name(rel) && !is_whole(content)) {
      out.push_back(side + ":" + rel + " (" + std::to_string(content.size()) + " bytes)");
    }
  }
  return out;
}

// Paths whose presence or content differs.
std::vector<std::string> differences(const Tree& a, const Tree& b) {
  std::vector<std::string> out;
  for (const auto& [rel, content] : a) {
    auto it = b.find(rel);
    if (it == b.end() || it->second != content) out.push_back(rel);
  }
  for (const auto& [rel, content] : b) {
    if (!a.count(rel)) out.push_back(rel);
  }
  return out;
}

Tree without_temp(Tree t) {
  std::erase_if(t, [](const auto& kv) { return is_temp_name(kv.first); });
  return t;
}

class CrashKill : public CrashSync {
 protected:
  // A few random creates, edits and deletes, each on one side only; `model`
  // follows what the trees must hold once synced. Edits and deletes pick files
  // no other change of the round touched, so no round makes a conflict.
  void mutate(std::mt19937& gen) {
    std::set<std::string> touched;
    std::uniform_int_distribution<int> ops(4, 14), kind(0, 9), side(0, 1);
    std::uniform_int_distribution<std::size_t> small(50, 6000);
    const int n = ops(gen);
    for (int i = 0; i < n; ++i) {
      const fs::path& root = side(gen) == 0 ? local_ : cloud_;
      const int k = kind(gen);
      ++clock_;
      std::vector<std::string> synced;
      for (const auto& [rel, content] : model_) {
        if (!touched.count(rel)) synced.push_back(rel);
      }
      if (synced.empty() || k < 5) {
        const bool big = k == 0 && large_files_ < 2;
        const std::string rel =
            fmt::format("{}/f{}.{}", big ? "big" : "d" + std::to_string(clock_ % 4), clock_,
                        big ? "bin" : "txt");
        if (big) ++large_files_;
        const auto content = self_sized(rel, big ? 3 * 1024 * 1024 + clock_ : small(gen), gen);
        put(root / rel, content, kT0 + clock_ * 10);
        model_[rel] = content;
        touched.insert(rel);
        continue;
      }
      const std::string rel =
          synced[std::uniform_int_distribution<std::size_t>(0, synced.size() - 1)(gen)];
      touched.insert(rel);
      if (k < 9) {
        const std::size_t size = rel.rfind("big/", 0) == 0 ? 3 * 1024 * 1024 + clock_ : small(gen);
        const auto content = self_sized(rel + "@" + std::to_string(clock_), size, gen);
        put(root / rel, content, kT0 + clock_ * 10);
        model_[rel] = content;
      } else {
        fs::remove(root / rel);
        if (rel.rfind("big/", 0) == 0) --large_files_;
        model_.erase(rel);
      }
    }
  }

  // Enough new files on one side that the batch copies them in bulk, two of
  // them large enough to be in flight when the kill lands.
  void add_many(std::mt19937& gen) {
    std::uniform_int_distribution<std::size_t> small(50, 6000);
    std::uniform_int_distribution<int> side(0, 1);
    const fs::path& root = side(gen) == 0 ? local_ : cloud_;
    for (int i = 0; i < kBulkFiles; ++i) {
      ++clock_;
      const bool big = i < 2;
      const std::string rel = fmt::format("many{}/f{}.{}", clock_ % 3, clock_, big ? "bin" : "txt");
      const auto content = self_sized(rel, big ? 2 * 1024 * 1024 + clock_ : small(gen), gen);
      put(root / rel, content, kT0 + clock_ * 10);
      model_[rel] = content;
    }
  }

  // Enough synced files saved again on one side that the batch copies them
  // in bulk; first enough new files to pick from, synced.
  void edit_many(std::mt19937& gen) {
    if (model_.size() < static_cast<std::size_t>(kBulkFiles)) {
      add_many(gen);
      sync_ok();
    }
    std::uniform_int_distribution<std::size_t> small(50, 6000);
    std::uniform_int_distribution<int> side(0, 1);
    const fs::path& root = side(gen) == 0 ? local_ : cloud_;
    std::vector<std::string> paths;
    for (const auto& [rel, content] : model_) paths.push_back(rel);
    std::shuffle(paths.begin(), paths.end(), gen);
    paths.resize(kBulkFiles);
    for (const auto& rel : paths) {
      ++clock_;
      const bool big = rel.rfind("big/", 0) == 0 || rel.ends_with(".bin");
      const auto content = self_sized(rel + "@" + std::to_string(clock_),
                                      big ? 2 * 1024 * 1024 + clock_ : small(gen), gen);
      put(root / rel, content, kT0 + clock_ * 10);
      model_[rel] = content;
    }
  }

  // Kills a sync of what `change` did at `points` seeded points, and checks
  // after each that nothing was lost or cut short and that the next sync
  // converges.
  void kill_at_points(int points, std::uint32_t seed,
                      const std::function<void(std::mt19937&)>& change);

  static constexpr int kBulkFiles = 40;
  Tree model_;
  std::int64_t clock_ = 0;
  int large_files_ = 0;
};

void CrashKill::kill_at_points(int points, std::uint32_t seed,
                               const std::function<void(std::mt19937&)>& change) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> delay_ms(0, 1200);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int landed_mid_sync = 0;

  mutate(gen);
  sync_ok();
  ASSERT_EQ(differences(without_temp(files_of(local_)), model_), std::vector<std::string>{});

  for (int point = 0; point < points; ++point) {
    const bool kill_worker = point % 2 == 1;
    const int delay = delay_ms(gen);
    SCOPED_TRACE(fmt::format("kill point {} ({} after {} ms)", point,
                             kill_worker ? "worker" : "program", delay));
    change(gen);

    auto child = spawn_sync();
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    auto before_kill = child->try_wait();
    if (before_kill && !before_kill->has_value()) ++landed_mid_sync;
    if (kill_worker) {
      rclone_.kill_hard();
      auto ended = child->wait(std::chrono::minutes(2));
      ASSERT_TRUE(ended && ended->has_value()) << "the program hangs on a dead worker";
      EXPECT_FALSE((*ended)->signal) << (*ended)->to_string();
      restart_worker();
      ASSERT_FALSE(HasFatalFailure());
    } else {
      ASSERT_TRUE(child->kill(SIGKILL));
      ASSERT_TRUE(child->wait());
    }

    const Tree local = files_of(local_);
    const Tree cloud = files_of(cloud_);
    auto broken = cut_short(local, "local");
    auto broken_cloud = cut_short(cloud, "cloud");
    broken.insert(broken.end(), broken_cloud.begin(), broken_cloud.end());
    EXPECT_EQ(broken, std::vector<std::string>{}) << "right after the kill";

    sync_ok();
    EXPECT_EQ(differences(without_temp(files_of(local_)), model_), std::vector<std::string>{})
        << "local differs from what the test wrote";
    EXPECT_EQ(differences(without_temp(files_of(cloud_)), model_), std::vector<std::string>{})
        << "cloud differs from what the test wrote";
    EXPECT_EQ(differences(files_of(local_), without_temp(files_of(local_))),
              std::vector<std::string>{})
        << "temporary files left behind locally";
    EXPECT_EQ(differences(files_of(cloud_), without_temp(files_of(cloud_))),
              std::vector<std::string>{})
        << "temporary files left behind in the cloud";
    EXPECT_EQ(unresolved_conflicts(), std::vector<std::string>{});
    auto again = sync();
    EXPECT_EQ(again.out,
              "Previewing sync changes...\nEverything is up to date. No changes needed.\n")
        << again.err;
    if (HasFailure()) break;  // later points would only repeat the first fault
  }
  // How many kills found the sync still running (the rest hit a finished one).
  RecordProperty("kills_mid_sync", landed_mid_sync);
  std::cout << "kills that landed while the sync ran: " << landed_mid_sync << " of " << points
            << "\n";
}

TEST_F(CrashKill, KilledProgramOrWorkerMidBatchLosesNothingAndTheNextSyncConverges) {
  kill_at_points(crash_points(20), crash_seed(20261217), [&](std::mt19937& gen) { mutate(gen); });
}

// The same with many new files a round, which go through a staging folder
// in bulk.
TEST_F(CrashKill, KilledMidBulkCopyLosesNothingAndTheNextSyncConverges) {
  kill_at_points(crash_points(4), crash_seed(20261218), [&](std::mt19937& gen) { add_many(gen); });
}

// The same with many synced files saved again a round, which go through a
// staging folder in bulk and replace the files under their real names.
TEST_F(CrashKill, KilledMidBulkUpdateLosesNothingAndTheNextSyncConverges) {
  kill_at_points(crash_points(4), crash_seed(20261219), [&](std::mt19937& gen) { edit_many(gen); });
}

}  // namespace
}  // namespace quorvane::e2e
