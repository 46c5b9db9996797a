// Save-dialog grants: a path is writable for the page once, only as the
// dialog answered it, and only for a short while.

#include "app/save_grants.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::app {
namespace {

using namespace std::chrono_literals;

// Time moves only when a test changes now. The function reads it through this on each call, so
// grants already given age too, and the clock must outlive the SaveGrants using it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  SaveGrants::Clock fn() {
    return [this] { return now; };
  }
};

TEST(SaveGrantsTest, APathIsTakenOnceExactlyAsGrantedWithinItsLifetime) {
  FakeClock clock;
  SaveGrants grants(120s, clock.fn());
  EXPECT_FALSE(grants.take("/home/u/a.txt"));

  grants.grant("/home/u/a.txt");
  // Another spelling of the same file is not the path the user picked.
  for (const std::string other : {"/home/u/./a.txt", "/home/u//a.txt", "/home/u/A.txt",
                                  "/home/u/a.txt ", "/home/u/.bashrc", ""}) {
    // These failed attempts must not use up the grant, since the exact path is still taken
    // afterwards.
    EXPECT_FALSE(grants.take(other)) << other;
  }
  // Exactly 120 seconds is still within the lifetime; the second grant, at 121, is past it.
  clock.now += 120s;
  EXPECT_TRUE(grants.take("/home/u/a.txt"));
  EXPECT_FALSE(grants.take("/home/u/a.txt")) << "a grant is used once";

  grants.grant("/home/u/b.json");
  clock.now += 121s;
  EXPECT_FALSE(grants.take("/home/u/b.json")) << "the grant lapsed";
}

TEST(SaveGrantsTest, TwoPicksOfOnePathAllowTwoWritesAndOldGrantsMakeRoom) {
  FakeClock clock;
  SaveGrants grants(120s, clock.fn());
  grants.grant("/tmp/x");
  // The same path is stored twice, not merged, so two takes succeed and the third fails.
  grants.grant("/tmp/x");
  EXPECT_TRUE(grants.take("/tmp/x"));
  EXPECT_TRUE(grants.take("/tmp/x"));
  EXPECT_FALSE(grants.take("/tmp/x"));

  // The loop runs one time more than the limit because of <=, so just f0 is pushed out and f1
  // becomes the oldest. Both /tmp/x grants are used up by now and take no room.
  for (std::size_t i = 0; i <= kMaxSaveGrants; ++i) grants.grant("/tmp/f" + std::to_string(i));
  EXPECT_FALSE(grants.take("/tmp/f0")) << "the oldest grant made room";
  EXPECT_TRUE(grants.take("/tmp/f1"));
  EXPECT_TRUE(grants.take("/tmp/f" + std::to_string(kMaxSaveGrants)));
}

TEST(SaveGrantsTest, GrantsFromTheDialogThreadAreTakenOnAnother) {
  SaveGrants grants;
  std::thread dialog([&] {
    for (int i = 0; i < 8; ++i) grants.grant("/tmp/t" + std::to_string(i));
  });
  // Joining first means all eight grants exist before any taker starts, so a missing one is a real
  // loss and not a matter of timing.
  dialog.join();
  std::vector<std::thread> takers;
  std::atomic<int> taken{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    takers.emplace_back([&, i] {
      if (grants.take("/tmp/t" + std::to_string(i))) ++taken;
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_EQ(taken.load(), 8);
}

}  // namespace
}  // namespace quorvane::app
