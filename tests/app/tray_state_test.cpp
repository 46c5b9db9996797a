#include "app/tray_state.h"

#include <gtest/gtest.h>

#include <deque>

namespace quorvane::app {
namespace {

// A main thread the test turns by hand.
struct FakeMain {
  std::deque<MainJob> jobs;
  MainPoster poster() {
    return [this](MainJob job) { jobs.push_back(std::move(job)); };
  }
  void run_all() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
};

struct Icon {
  std::vector<bool> shown;
  bool tray_present = true;
  TrayState::IconSetter setter() {
    return [this](bool syncing) -> Result<bool> {
      if (!tray_present) return false;
      shown.push_back(syncing);
      return true;
    };
  }
};

TEST(TrayState, IconTurnsIdleOnlyWhenTheLastSyncingPairFinishes) {
  FakeMain main;
  Icon icon;
  auto tray = TrayState::create(main.poster(), icon.setter());

  tray->set_syncing(true);  // pair A
  tray->set_syncing(true);  // pair B
  main.run_all();
  EXPECT_EQ(icon.shown, std::vector<bool>{true});
  EXPECT_EQ(tray->active_syncs(), 2);

  tray->set_syncing(false);  // A finishes first: B still syncs
  main.run_all();
  EXPECT_EQ(icon.shown, std::vector<bool>{true});
  EXPECT_TRUE(tray->syncing());

  tray->set_syncing(false);  // B finishes
  main.run_all();
  EXPECT_EQ(icon.shown, (std::vector<bool>{true, false}));
  EXPECT_FALSE(tray->syncing());

  tray->set_syncing(false);  // an extra finish never goes below zero
  main.run_all();
  tray->set_syncing(true);
  main.run_all();
  EXPECT_EQ(icon.shown, (std::vector<bool>{true, false, true}));
}

// Changes that race ahead of the main thread settle on the state at the time
// the update runs, not on the order the posts were made.
TEST(TrayState, PostedUpdateReadsTheStateWhenItRuns) {
  FakeMain main;
  Icon icon;
  auto tray = TrayState::create(main.poster(), icon.setter());
  tray->set_syncing(true);
  tray->set_syncing(false);
  main.run_all();
  EXPECT_TRUE(icon.shown.empty());  // started and finished before the icon could show it

  tray->set_syncing(true);
  tray->set_syncing(false);
  tray->set_syncing(true);
  EXPECT_EQ(main.jobs.size(), 1u);  // one pending update is enough
  main.run_all();
  EXPECT_EQ(icon.shown, std::vector<bool>{true});
}

TEST(TrayState, MissingTrayIsRetriedOnTheNextChange) {
  FakeMain main;
  Icon icon;
  icon.tray_present = false;
  auto tray = TrayState::create(main.poster(), icon.setter());
  tray->set_syncing(true);
  main.run_all();
  EXPECT_TRUE(icon.shown.empty());
  icon.tray_present = true;
  tray->set_syncing(true);
  main.run_all();
  EXPECT_EQ(icon.shown, std::vector<bool>{true});
}

TEST(TrayState, UpdateAfterTheStateIsGoneDoesNothing) {
  FakeMain main;
  Icon icon;
  auto tray = TrayState::create(main.poster(), icon.setter());
  tray->set_syncing(true);
  tray.reset();
  main.run_all();
  EXPECT_TRUE(icon.shown.empty());
}

}  // namespace
}  // namespace quorvane::app
