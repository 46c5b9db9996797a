#include "app/tray_state.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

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

// The tray's presentation: the texts it was given, and whether each one
// showed the syncing status.
struct Icon {
  std::vector<bool> shown;
  std::vector<std::string> texts;
  bool tray_present = true;
  TrayState::Presenter setter() {
    return [this](const OverallStatus& status) -> Result<bool> {
      if (!tray_present) return false;
      shown.push_back(status.kind == StatusKind::Syncing);
      texts.push_back(status.text);
      return true;
    };
  }
};

StatusFacts synced_before() {
  StatusFacts facts;
  facts.ever_synced = true;
  return facts;
}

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
  // Started and finished before the icon could show it: only the state after.
  EXPECT_EQ(icon.texts, std::vector<std::string>{"Not synced yet"});

  tray->set_syncing(true);
  tray->set_facts(synced_before());
  tray->set_syncing(false);
  tray->set_syncing(true);
  EXPECT_EQ(main.jobs.size(), 1u);  // one pending update is enough
  main.run_all();
  EXPECT_EQ(icon.texts, (std::vector<std::string>{"Not synced yet", "Syncing"}));
}

// The status follows each fact as it changes, by the page's rule, and the
// tray is only touched when what it shows changes.
TEST(TrayState, StatusFollowsFactsPauseAndSyncs) {
  FakeMain main;
  Icon icon;
  auto tray = TrayState::create(main.poster(), icon.setter());
  auto step = [&](auto change) {
    change();
    main.run_all();
    return icon.texts.empty() ? std::string() : icon.texts.back();
  };
  StatusFacts facts = synced_before();
  EXPECT_EQ(step([&] { tray->set_facts(facts); }), "All synced");
  facts.conflicts = 2;
  EXPECT_EQ(step([&] { tray->set_facts(facts); }), "2 conflicts to review");
  EXPECT_EQ(step([&] { tray->set_syncing(true); }), "Syncing");
  EXPECT_EQ(step([&] { tray->set_paused(true); }), "2 conflicts to review");
  EXPECT_EQ(step([&] { tray->set_syncing(false); }), "2 conflicts to review");
  facts.conflicts = 0;
  facts.errors = 1;
  EXPECT_EQ(step([&] { tray->set_facts(facts); }), "1 error");
  facts.errors = 0;
  EXPECT_EQ(step([&] { tray->set_facts(facts); }), "Paused");
  EXPECT_EQ(step([&] { tray->set_paused(false); }), "All synced");
  EXPECT_EQ(icon.texts,
            (std::vector<std::string>{"All synced", "2 conflicts to review", "Syncing",
                                      "2 conflicts to review", "1 error", "Paused", "All synced"}));
  EXPECT_EQ(tray->status().kind, StatusKind::Synced);
}

// A tray icon built after the state shows the status at once, although the
// status itself did not change.
TEST(TrayState, RepublishShowsTheUnchangedStatusAgain) {
  FakeMain main;
  Icon icon;
  icon.tray_present = false;
  auto tray = TrayState::create(main.poster(), icon.setter());
  StatusFacts facts = synced_before();
  facts.conflicts = 1;
  tray->set_facts(facts);
  main.run_all();
  EXPECT_TRUE(icon.texts.empty());
  icon.tray_present = true;
  tray->republish();
  main.run_all();
  EXPECT_EQ(icon.texts, std::vector<std::string>{"1 conflict to review"});
  tray->republish();
  main.run_all();
  EXPECT_EQ(icon.texts.size(), 2u);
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
