/*
 * Exercises how an emitted event reaches native listeners and the page, and how the state registry
 * keeps one object per type. Listeners receive the JSON value itself, while the page sink receives
 * the event name and the payload as text, so the tests record both and compare. The threading test
 * uses two promises to hold a handler in mid-run while another thread removes it. The registry
 * tests need no bus and work on a registry of their own.
 */
#include "app/event_bus.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "app/app_handle.h"

namespace quorvane::app {
namespace {

using nlohmann::json;

TEST(EventBus, DeliversToListenersOfTheNameInOrderAndToThePage) {
  EventBus bus;
  std::vector<std::string> seen;
  bus.listen("settings:changed", [&](const json& p) { seen.push_back("a:" + p.dump()); });
  bus.listen("activity:changed", [&](const json& p) { seen.push_back("other:" + p.dump()); });
  bus.listen("settings:changed", [&](const json& p) { seen.push_back("b:" + p.dump()); });
  std::vector<std::pair<std::string, std::string>> page;
  bus.set_page_sink([&](const std::string& e, const std::string& p) { page.emplace_back(e, p); });

  // The default json object keeps its keys sorted, so the dumped text reads key before value
  // whatever order the braces use.
  ASSERT_TRUE(bus.emit("settings:changed", json{{"key", "k"}, {"value", "v"}}));
  EXPECT_EQ(seen, (std::vector<std::string>{R"(a:{"key":"k","value":"v"})",
                                            R"(b:{"key":"k","value":"v"})"}));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].first, "settings:changed");
  EXPECT_EQ(page[0].second, R"({"key":"k","value":"v"})");
}

TEST(EventBus, UnwritablePayloadReachesNobodyAndReportsTheError) {
  EventBus bus;
  int calls = 0;
  bus.listen("e", [&](const json&) { ++calls; });
  int page_calls = 0;
  bus.set_page_sink([&](const std::string&, const std::string&) { ++page_calls; });
  // A lone 0xFF byte is not valid UTF-8. json stores it without complaint, but dump() in its
  // default strict mode throws on it. Both counters staying at 0 shows that the failure is found
  // before anything is delivered.
  auto st = bus.emit("e", json("\xff"));
  EXPECT_FALSE(st);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(page_calls, 0);
}

TEST(EventBus, UnlistenEndsDeliveryIncludingFromInsideTheHandler) {
  EventBus bus;
  int once = 0;
  // Declared before listen() because the handler captures it by reference and reads it only when
  // it runs, by which time the returned id has been assigned.
  ListenerId self = 0;
  self = bus.listen("e", [&](const json&) {
    ++once;
    // The handler is still running here, so unlisten() on the emitting thread must not wait for it
    // to end, or it would wait for itself.
    bus.unlisten(self);
  });
  int stays = 0;
  const ListenerId other = bus.listen("e", [&](const json&) { ++stays; });
  // The first emit reaches both handlers, the second only the one that stays, and the third
  // neither, which gives 1 and 2 below.
  ASSERT_TRUE(bus.emit("e", nullptr));
  ASSERT_TRUE(bus.emit("e", nullptr));
  bus.unlisten(other);
  bus.unlisten(other);  // twice is harmless
  ASSERT_TRUE(bus.emit("e", nullptr));
  EXPECT_EQ(once, 1);
  EXPECT_EQ(stays, 2);
}

// unlisten() from another thread waits for a handler that is running, so the
// caller may free what the handler uses as soon as unlisten returns.
TEST(EventBus, UnlistenWaitsForARunningHandler) {
  EventBus bus;
  std::promise<void> entered;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  std::atomic<bool> finished{false};
  const auto id = bus.listen("e", [&](const json&) {
    // A promise can be set only once, so this handler must run for a single emit.
    entered.set_value();
    release_future.wait();
    finished = true;
  });
  std::thread emitter([&] { (void)bus.emit("e", nullptr); });
  // Without this wait unlisten() could remove the handler before it ever started, and finished
  // would still be false.
  entered.get_future().wait();
  std::thread unlistener([&] {
    bus.unlisten(id);
    EXPECT_TRUE(finished.load());
  });
  // The release may come before or after unlisten() starts to wait; finished has to be true in
  // both cases.
  release.set_value();
  unlistener.join();
  emitter.join();
}

TEST(HeadlessApp, EmitsToNativeListenersAndHoldsState) {
  auto app = make_headless_app();
  EXPECT_EQ(app->package_info().identifier, "com.quorvane.client");
  EXPECT_EQ(app->package_info().name, "Quorvane");
  json got;
  app->listen("activity:changed", [&](const json& p) { got = p; });
  ASSERT_TRUE(app->emit("activity:changed", json{{"source", "x"}}));
  // The handler has run by the time emit() returns, so got is read without turning any loop.
  EXPECT_EQ(got, json({{"source", "x"}}));
}

// The death test below matches this type's full name, anonymous namespace included, so moving or
// renaming it changes the expected message.
struct Service {
  int value = 0;
};

TEST(StateRegistry, FirstRegistrationWinsAndLookupIsByType) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_get<Service>(), nullptr);
  auto first = std::make_shared<Service>(Service{1});
  EXPECT_TRUE(registry.manage(first));
  EXPECT_FALSE(registry.manage(std::make_shared<Service>(Service{2})));
  // manage() and emplace() share the one slot for a type, so the objects with 2 and 3 are both
  // turned away and 1 stays.
  EXPECT_FALSE(registry.emplace<Service>(Service{3}));
  EXPECT_EQ(registry.get<Service>(), first);
  EXPECT_EQ(registry.try_get<Service>()->value, 1);
  EXPECT_TRUE(registry.emplace<int>(7));
  EXPECT_EQ(*registry.get<int>(), 7);
}

TEST(StateRegistryDeathTest, LookupOfAnUnregisteredTypeEndsTheProcess) {
  StateRegistry registry;
  // The pattern is a regular expression, hence the escaped parentheses. The lookup runs in a child
  // process, so only the child ends.
  EXPECT_DEATH((void)registry.get<Service>(),
               "state\\(\\) called before manage\\(\\) for quorvane::app::\\(anonymous "
               "namespace\\)::Service");
}

}  // namespace
}  // namespace quorvane::app
