// The preference commands over a real store: what each write changes in the
// running process and in which order, the reset that changes nothing but the
// table, and the bandwidth limit reaching a real rclone worker.

#include "commands/settings.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "app/autostart.h"
#include "app/tray.h"
#include "commands/prefs_test_support.h"
#include "sidecar/rc_client.h"
#include "support/rclone_fixture.h"

namespace quorvane::commands {
namespace {

using testing::Emission;
using testing::LogCapture;
using testing::RecordingApp;

// The commands run over a real store in a temporary folder, while their side effects go to
// recorders or to services confined to that folder. A write passes through settings_update, which
// stores the row, applies the effect chosen by the key, emits settings:changed and then logs
// success; the tests look at each stage from inside the emit hook or afterwards. Bandwidth work is
// queued in ManualSpawn so that a test decides when it runs, except in BandwidthTest, where a real
// worker answers, and in the tests that drive the applier directly. The logger, the debug-log flag
// and the default main context are shared by the process, so they have to be restored after each
// test.
constexpr auto kWait = std::chrono::seconds(30);

// Runs background jobs only when the test says so.
struct ManualSpawn {
  // Held by shared pointer so that the closure from spawn() and this object see the same queue,
  // however long the applier keeps the closure.
  std::shared_ptr<std::vector<std::function<void()>>> jobs =
      std::make_shared<std::vector<std::function<void()>>>();
  BandwidthLimitApplier::Spawn spawn() {
    return [jobs = jobs](std::function<void()> job) { jobs->push_back(std::move(job)); };
  }
  // The queue is moved out before any job runs. A job that queues another therefore adds to the
  // emptied vector, not to the one being looped over, and the new job waits for the next call.
  void run_all() {
    auto pending = std::move(*jobs);
    jobs->clear();
    for (auto& job : pending) job();
  }
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_store(dir_.path() / "data");
    ASSERT_NE(db_, nullptr);
    // Owning the default main context makes the tray item's setter run inline.
    g_main_context_acquire(g_main_context_default());
    // The configuration folder lies inside the temporary directory, so registering the application
    // leaves the real user's startup entries alone.
    launch_ = std::make_shared<app::Autostart>(dir_.path() / "config", "/usr/bin/quorvane");
    tray_ = std::make_shared<app::AutostartMenuItem>([this](const std::string& text) -> Status {
      // The text is recorded before the failure is returned, so tray_texts_ shows the attempts
      // that failed as well as those that worked.
      tray_texts_.push_back(text);
      if (tray_fails_) return err("menu item is gone");
      return ok();
    });
    // This callback merely counts runs, and its jobs go to the manual queue. Until run_all() is
    // called, a request shows as a queued job while applied_ stays the same.
    bandwidth_ = BandwidthLimitApplier::create([this] { ++applied_; }, spawner_.spawn());
  }
  // The release pairs with the acquire in SetUp. The debug-log flag belongs to the process, so it
  // is switched off here to keep one test from affecting the next.
  void TearDown() override {
    g_main_context_release(g_main_context_default());
    telemetry::set_debug_log_enabled(false);
  }

  // Every call hands out the same applier, launch service and tray item, so state builds up across
  // several updates in a test. A test that needs a different service replaces that one field in
  // the returned value.
  PreferenceEffects effects() {
    PreferenceEffects fx;
    fx.bandwidth = bandwidth_;
    fx.launch_at_login = launch_;
    fx.tray_item = tray_;
    fx.set_debug_log = [this](bool on) {
      debug_log_calls_.push_back(on);
      // The call is recorded and also passed on to the real switch, because some tests check the
      // process flag and the debug log file.
      telemetry::set_debug_log_enabled(on);
    };
    // Unlike the debug-log switch, this one just records the level, so the capture's filter stays
    // as the test set it.
    fx.set_log_level = [this](std::string_view level) { log_level_calls_.emplace_back(level); };
    return fx;
  }
  // A failed read and a missing row both come back as nothing. Tests that must tell them apart
  // call settings_get or the pool directly.
  std::optional<std::string> stored(std::string_view key) {
    auto v = db_->get_setting(key);
    return v ? v.value() : std::nullopt;
  }

  test::TempDir dir_{"qv-settings"};
  std::shared_ptr<db::DbPool> db_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<app::Autostart> launch_;
  std::shared_ptr<app::AutostartMenuItem> tray_;
  std::vector<std::string> tray_texts_;
  bool tray_fails_ = false;
  ManualSpawn spawner_;
  int applied_ = 0;
  std::shared_ptr<BandwidthLimitApplier> bandwidth_;
  std::vector<bool> debug_log_calls_;
  std::vector<std::string> log_level_calls_;
};

// ---- reading ----------------------------------------------------------------------

TEST_F(SettingsTest, GetAnswersTheTextOrNothingAndLogsOnlyWhetherThereWasOne) {
  LogCapture log;
  auto missing = settings_get(*db_, "notifyOnConflict");
  ASSERT_TRUE(missing);
  // Two layers are checked: the outer result says the read worked, and the inner optional is empty
  // because there is no row. A missing key is not an error.
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(db_->set_setting("notifyOnConflict", "secret-channel-value"));
  auto found = settings_get(*db_, "notifyOnConflict");
  ASSERT_TRUE(found);
  EXPECT_EQ(**found, "secret-channel-value");

  const std::string text = log.text();
  EXPECT_NE(text.find(R"(start action=settings_get context={"key":"notifyOnConflict"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"(success action=settings_get context={"hasValue":false})"),
            std::string::npos);
  EXPECT_NE(text.find(R"(success action=settings_get context={"hasValue":true})"),
            std::string::npos);
  // The log may say which key was asked for and whether it had a value, but never the value
  // itself.
  EXPECT_EQ(text.find("secret-channel-value"), std::string::npos);
}

TEST_F(SettingsTest, GetAllAnswersEveryRowAsAnObject) {
  LogCapture log;
  auto empty = settings_get_all(*db_);
  ASSERT_TRUE(empty);
  // An empty table must serialize as an empty object, not as null.
  EXPECT_EQ(to_json(*empty).dump(), "{}");

  ASSERT_TRUE(db_->set_setting("language", "en"));
  ASSERT_TRUE(db_->set_setting("uploadLimitKBps", "750"));
  auto all = settings_get_all(*db_);
  ASSERT_TRUE(all);
  // The members' order is free; compare as an unordered object.
  EXPECT_EQ(nlohmann::json::parse(to_json(*all).dump()),
            (nlohmann::json{{"language", "en"}, {"uploadLimitKBps", "750"}}));
  EXPECT_TRUE(log.contains(R"(success action=settings_get_all context={"count":2})"));
  // The count is logged in place of the contents, so the stored limit must not appear.
  EXPECT_FALSE(log.contains("750"));
}

TEST_F(SettingsTest, ReadsFailWithTheStoreTextWhenNoConnectionIsFree) {
  auto a = db_->checkout_sync_state();
  auto b = db_->checkout_sync_state();
  // Both connections are held to the end of the test, so each command below waits out the short
  // pool timeout and then returns the store's error text.
  ASSERT_TRUE(a && b);
  auto got = settings_get(*db_, "language");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Pool error: timed out waiting for connection");
  auto all = settings_get_all(*db_);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "Pool error: timed out waiting for connection");
}

// ---- writing ----------------------------------------------------------------------

TEST_F(SettingsTest, UpdateStoresThenAppliesThenAnnouncesThenRecordsSuccess) {
  LogCapture log;
  // A snapshot of the process at the moment of one emission. Comparing it with the state after the
  // command shows what came before the event and what came after.
  struct Seen {
    std::optional<std::string> row;
    bool entry_registered = false;
    std::vector<std::string> tray_texts;
    bool debug_log_on = false;
    std::size_t bandwidth_jobs = 0;
    bool started_logged = false;
    bool success_logged = false;
  };
  std::vector<Seen> seen;
  // The hook runs inside emit on the calling thread, while settings_update is still in progress.
  // It reads the store itself, so it needs a free connection at that moment.
  app_->on_emit = [&](std::string_view, const nlohmann::json& payload) {
    Seen s;
    s.row = stored(payload.at("key").get<std::string>());
    s.entry_registered = launch_->is_enabled().value_or(false);
    s.tray_texts = tray_texts_;
    s.debug_log_on = telemetry::is_debug_log_enabled();
    s.bandwidth_jobs = spawner_.jobs->size();
    s.started_logged = log.contains("start action=settings_update");
    s.success_logged = log.contains("success action=settings_update");
    seen.push_back(std::move(s));
  };

  ASSERT_TRUE(settings_update(*app_, *db_, effects(), "launchAtStartup", "TRUE"));
  ASSERT_TRUE(settings_update(*app_, *db_, effects(), "debugLogEnabled", "True"));
  ASSERT_TRUE(settings_update(*app_, *db_, effects(), "uploadLimitKBps", "300"));

  ASSERT_EQ(seen.size(), 3u);
  // launchAtStartup: row, entry and tray text are all in place when listeners hear of it.
  EXPECT_EQ(seen[0].row, "TRUE");
  EXPECT_TRUE(seen[0].entry_registered);
  EXPECT_EQ(seen[0].tray_texts, (std::vector<std::string>{"Run at Startup: On"}));
  EXPECT_TRUE(seen[0].started_logged);
  // The success record is written after the event, so it cannot be in the log yet when listeners
  // are called. This holds for the first update alone, as the later ones find its record there.
  EXPECT_FALSE(seen[0].success_logged);
  // debugLogEnabled: the flag is already on.
  EXPECT_EQ(seen[1].row, "True");
  EXPECT_TRUE(seen[1].debug_log_on);
  // uploadLimitKBps: the application has been started, not awaited.
  EXPECT_EQ(seen[2].row, "300");
  EXPECT_EQ(seen[2].bandwidth_jobs, 1u);
  // One job is waiting but none has run: the command returned without waiting for the limit to be
  // applied.
  EXPECT_EQ(applied_, 0);
  spawner_.run_all();
  EXPECT_EQ(applied_, 1);

  const auto emitted = app_->emissions();
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[0].event, "settings:changed");
  EXPECT_EQ(emitted[0].payload, (nlohmann::json{{"key", "launchAtStartup"}, {"value", "TRUE"}}));
  EXPECT_EQ(emitted[2].payload, (nlohmann::json{{"key", "uploadLimitKBps"}, {"value", "300"}}));

  const std::string text = log.text();
  const auto start = text.find(R"(start action=settings_update context={"key":"launchAtStartup"})");
  const auto success =
      text.find(R"(success action=settings_update context={"key":"launchAtStartup"})");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(success, std::string::npos);
  // Positions in the captured text give the order of the two records. Both searches are checked
  // first, because a failed find returns the largest position and would make this comparison
  // meaningless.
  EXPECT_LT(start, success);
  EXPECT_NE(text.find("debug log generator enabled"), std::string::npos);
}

TEST_F(SettingsTest, EachKeyChoosesItsSideEffectByExactName) {
  struct Case {
    std::string key;
    std::string value;
    std::vector<bool> debug_log;  // calls of the debug-log switch
    std::size_t bandwidth_jobs;
    std::vector<std::string> tray;
    // The empty default lets the rows that expect no log-level call leave this column out.
    std::vector<std::string> log_level = {};  // calls of the log-level switch
  };
  // Key names match with exact case, so "LogLevel" and "uploadlimitkbps" are stored and announced
  // but trigger nothing. Values are judged afterwards: "TRUE" switches on, while " true", "on" and
  // "1" still call the switch, with false. A limit of "-1" still requests a run, since the write
  // does not judge the number.
  const std::vector<Case> cases = {
      {"logLevel", "debug", {}, 0, {}, {"debug"}},
      {"logLevel", "error", {}, 0, {}, {"error"}},
      {"LogLevel", "debug", {}, 0, {}, {}},
      {"debugLogEnabled", "TRUE", {true}, 0, {}},
      {"debugLogEnabled", "on", {false}, 0, {}},
      {"debugLogEnabled", "1", {false}, 0, {}},
      {"debugLogEnabled", " true", {false}, 0, {}},
      {"DebugLogEnabled", "true", {}, 0, {}},
      {"uploadLimitKBps", "100", {}, 1, {}},
      {"downloadLimitKBps", "-1", {}, 1, {}},
      {"uploadlimitkbps", "100", {}, 0, {}},
      {"launchAtStartup", "false", {}, 0, {"Run at Startup: Off"}},
      {"launchAtStartup", "yes", {}, 0, {"Run at Startup: Off"}},
      {"launchAtStartup", "tRuE", {}, 0, {"Run at Startup: On"}},
      {"someFutureKey", "anything", {}, 0, {}},
  };
  for (const auto& c : cases) {
    debug_log_calls_.clear();
    log_level_calls_.clear();
    tray_texts_.clear();
    spawner_.run_all();  // leaves the applier idle, so a request shows as a new job
    const auto before = app_->emissions().size();
    ASSERT_TRUE(settings_update(*app_, *db_, effects(), c.key, c.value)) << c.key;
    EXPECT_EQ(stored(c.key), c.value) << c.key;
    EXPECT_EQ(debug_log_calls_, c.debug_log) << c.key << "=" << c.value;
    EXPECT_EQ(log_level_calls_, c.log_level) << c.key << "=" << c.value;
    EXPECT_EQ(spawner_.jobs->size(), c.bandwidth_jobs) << c.key;
    EXPECT_EQ(tray_texts_, c.tray) << c.key << "=" << c.value;
    // One event per write, for unknown keys as well, so listeners also hear of settings that have
    // no side effect.
    ASSERT_EQ(app_->emissions().size(), before + 1) << c.key;
    EXPECT_EQ(app_->emissions().back().payload,
              (nlohmann::json{{"key", c.key}, {"value", c.value}}));
  }
}

TEST_F(SettingsTest, AFailedWriteRunsNoSideEffectAndSendsNoEvent) {
  LogCapture log;
  auto a = db_->checkout_sync_state();
  auto b = db_->checkout_sync_state();
  ASSERT_TRUE(a && b);
  // One key for each kind of side effect: startup entry with tray text, debug-log switch, and
  // bandwidth job. All three must stay untouched when the row cannot be written.
  for (const std::string key : {"launchAtStartup", "debugLogEnabled", "uploadLimitKBps"}) {
    auto st = settings_update(*app_, *db_, effects(), key, "true");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Pool error: timed out waiting for connection");
  }
  EXPECT_TRUE(app_->emissions().empty());
  EXPECT_TRUE(tray_texts_.empty());
  EXPECT_TRUE(debug_log_calls_.empty());
  EXPECT_TRUE(spawner_.jobs->empty());
  // The fallback is true so that a query which fails also fails this check and is not mistaken for
  // "not registered".
  EXPECT_FALSE(launch_->is_enabled().value_or(true));
  EXPECT_TRUE(log.contains(
      R"(error action=settings_update error=Pool error: timed out waiting for connection context={"key":"launchAtStartup"})"));
  EXPECT_FALSE(log.contains("success action=settings_update"));
}

TEST_F(SettingsTest, ALaunchAtLoginFailureOnlyWarnsAndTheTrayFollowsTheRequest) {
  LogCapture log;
  // The configuration folder lies below a regular file: every change fails.
  const auto blocker = dir_.write("not-a-folder", "x");
  auto broken = std::make_shared<app::Autostart>(blocker / "config", "/usr/bin/quorvane");
  auto fx = effects();
  fx.launch_at_login = broken;

  // The command reports success although the registration failed. The row is stored and the event
  // is sent; the failure shows up as a log line.
  ASSERT_TRUE(settings_update(*app_, *db_, fx, "launchAtStartup", "true"));
  ASSERT_TRUE(settings_update(*app_, *db_, fx, "launchAtStartup", "false"));
  // The tray shows what was asked for, not what the service achieved: "On" appears although no
  // entry could be written.
  EXPECT_EQ(tray_texts_, (std::vector<std::string>{"Run at Startup: On", "Run at Startup: Off"}));
  EXPECT_EQ(stored("launchAtStartup"), "false");
  EXPECT_EQ(app_->emissions().size(), 2u);
  EXPECT_TRUE(
      log.contains("Failed to update autostart registration: Not a directory (os error 20)"));
  EXPECT_FALSE(autostart_get_enabled(broken.get()));

  // Now the other half fails: the launch service works and the tray item does not. The entry must
  // still be registered, so one failure does not undo or block the other effect.
  tray_fails_ = true;
  ASSERT_TRUE(settings_update(*app_, *db_, effects(), "launchAtStartup", "true"));
  EXPECT_TRUE(log.contains("Failed to update autostart tray menu item: menu item is gone"));
  EXPECT_TRUE(autostart_get_enabled(launch_.get()));
}

TEST_F(SettingsTest, NoPreferenceValueReachesTheLog) {
  // The lowest filter level lets through the most detailed records, where a leaked value would be
  // most likely to show.
  LogCapture log("trace");
  const std::string secret = "Zq7-distinctive-value";
  for (const std::string key : {"launchAtStartup", "debugLogEnabled", "uploadLimitKBps",
                                "notifyOnSyncError", "someFutureKey"}) {
    ASSERT_TRUE(settings_update(*app_, *db_, effects(), key, secret));
    ASSERT_TRUE(settings_get(*db_, key));
  }
  ASSERT_TRUE(settings_get_all(*db_));
  ASSERT_TRUE(settings_reset_all(*app_, *db_));
  spawner_.run_all();
  // Storing the secret under debugLogEnabled switched the debug log off, because the text is not
  // "true". It is switched on again so that the next update writes to debug.log.
  telemetry::set_debug_log_enabled(true);
  ASSERT_TRUE(settings_update(*app_, *db_, effects(), "someFutureKey", secret));
  const std::string text = log.text();
  EXPECT_NE(text.find("success action=settings_update"), std::string::npos);
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  std::string debug_log;
  {
    std::ifstream in(log.debug_log());
    debug_log.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Finding the command's name proves the file was written and read. Without it, the check for the
  // secret would also pass on an empty file.
  EXPECT_NE(debug_log.find("settings_update"), std::string::npos);
  EXPECT_EQ(debug_log.find(secret), std::string::npos);
}

// ---- reset ------------------------------------------------------------------------

TEST_F(SettingsTest, ResetEmptiesTheTableAnnouncesAnEmptyObjectAndChangesNothingElse) {
  LogCapture log;
  ASSERT_TRUE(settings_update(*app_, *db_, effects(), "launchAtStartup", "true"));
  ASSERT_TRUE(settings_update(*app_, *db_, effects(), "debugLogEnabled", "true"));
  ASSERT_TRUE(settings_update(*app_, *db_, effects(), "uploadLimitKBps", "64"));
  // Running the queued job leaves the queue empty and the applier idle, so any request made by the
  // reset would show as a new job below.
  spawner_.run_all();
  tray_texts_.clear();
  debug_log_calls_.clear();
  const int applied_before = applied_;

  // The reset receives the application and the store but no effects, so it has no handle on the
  // tray item or the applier used by the updates above.
  ASSERT_TRUE(settings_reset_all(*app_, *db_));

  auto all = settings_get_all(*db_);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  const auto emitted = app_->emissions();
  // Three updates and one reset make four events. The reset sends a single event however many rows
  // it removed.
  ASSERT_EQ(emitted.size(), 4u);
  EXPECT_EQ(emitted.back().event, "settings:changed");
  // The payload has neither "key" nor "value", so a listener must accept an event without them and
  // treat it as a change of the whole table.
  EXPECT_EQ(emitted.back().payload.dump(), "{}");
  // The entry, the flag, the tray and the worker's limit keep their state.
  EXPECT_TRUE(autostart_get_enabled(launch_.get()));
  EXPECT_TRUE(telemetry::is_debug_log_enabled());
  EXPECT_TRUE(tray_texts_.empty());
  EXPECT_TRUE(debug_log_calls_.empty());
  EXPECT_TRUE(spawner_.jobs->empty());
  EXPECT_EQ(applied_, applied_before);
  EXPECT_TRUE(log.contains("start action=settings_reset_all context={}"));
  EXPECT_TRUE(log.contains("success action=settings_reset_all context={}"));
}

TEST_F(SettingsTest, ResetFailureSendsNoEvent) {
  auto a = db_->checkout_sync_state();
  auto b = db_->checkout_sync_state();
  ASSERT_TRUE(a && b);
  auto st = settings_reset_all(*app_, *db_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Pool error: timed out waiting for connection");
  // Listeners must not be told of a reset that left the rows in place.
  EXPECT_TRUE(app_->emissions().empty());
}

// ---- launch at login query ----------------------------------------------------------

TEST_F(SettingsTest, AutostartQueryIsFalseWithoutServiceOrOnFailure) {
  // A null service is accepted and answers false, which covers an application that has no launch
  // service in its state.
  EXPECT_FALSE(autostart_get_enabled(nullptr));
  EXPECT_FALSE(autostart_get_enabled(launch_.get()));
  ASSERT_TRUE(launch_->enable());
  EXPECT_TRUE(autostart_get_enabled(launch_.get()));
  // A name too long to look up is a failure of the query, not a "no".
  app::Autostart unreadable(dir_.path() / std::string(300, 'x'), "/usr/bin/quorvane");
  // Confirms that the query really fails here. Otherwise the false below could come from an
  // ordinary missing entry and would not show how an error is turned into false.
  ASSERT_FALSE(unreadable.is_enabled());
  EXPECT_FALSE(autostart_get_enabled(&unreadable));
}

// ---- effects found in the application's state ----------------------------------------

TEST_F(SettingsTest, EffectsFromStateShareOneBandwidthApplier) {
  auto app = app::make_headless_app();
  auto fx = effects_from_state(*app);
  EXPECT_EQ(fx.bandwidth, nullptr);  // no worker client yet
  EXPECT_EQ(fx.launch_at_login, nullptr);
  EXPECT_EQ(fx.tray_item, nullptr);
  // The debug-log switch needs no managed service, so it is filled in even when the state is
  // empty.
  ASSERT_TRUE(fx.set_debug_log);

  app->manage(db_);
  // The client's address and login are placeholders: this test compares pointers and requests no
  // bandwidth run.
  app->manage(std::make_shared<sidecar::RcClient>(std::uint16_t{9}, "u", "p"));
  app->manage(launch_);
  app->manage(tray_);
  auto first = effects_from_state(*app);
  auto second = effects_from_state(*app);
  ASSERT_NE(first.bandwidth, nullptr);
  // Both calls must return the same applier. Requests fold together within one applier, so a new
  // one for each command would let runs overlap and an older limit could land last.
  EXPECT_EQ(first.bandwidth, second.bandwidth);
  EXPECT_EQ(first.launch_at_login, launch_);
  EXPECT_EQ(first.tray_item, tray_);
}

// ---- the bandwidth limit and the real worker -----------------------------------------

class BandwidthTest : public SettingsTest {
 protected:
  void SetUp() override {
    // The framework calls just the most derived SetUp, so the base one has to be called here to
    // create the store and the effects.
    SettingsTest::SetUp();
    auto started = rclone_.start();
    ASSERT_TRUE(started) << started.error();
    rc_ = std::make_shared<sidecar::RcClient>(rclone_.port(), rclone_.user(), rclone_.pass());
  }

  // Calling core/bwlimit without a rate asks for the current limit and changes nothing. An error
  // comes back in angle brackets, so it cannot equal a real rate and its text appears in the
  // failed comparison.
  std::string worker_rate() {
    auto answer = rclone_.call_json("core/bwlimit", nlohmann::json::object());
    if (!answer) return "<" + answer.error() + ">";
    return answer->value("rate", "<no rate>");
  }

  test::RcloneFixture rclone_;
  std::shared_ptr<sidecar::RcClient> rc_;
};

TEST_F(BandwidthTest, ALimitWriteReachesTheWorkerWithTheOtherDirectionsStoredLimit) {
  auto applier = BandwidthLimitApplier::for_worker(db_, rc_);
  auto fx = effects();
  // Replaces the counting applier from the fixture with one that reads the limits from the store
  // and sends them to the worker on its own, so the tests wait for it with wait_idle.
  fx.bandwidth = applier;
  EXPECT_EQ(worker_rate(), "off");

  ASSERT_TRUE(settings_update(*app_, *db_, fx, "downloadLimitKBps", "2048"));
  ASSERT_TRUE(applier->wait_idle(kWait));
  // The rate reads upload first, then download. 2048 KiB is 2Mi, and the missing upload row counts
  // as 0, which means no limit, hence "off:2Mi".
  EXPECT_EQ(worker_rate(), "off:2Mi");

  ASSERT_TRUE(settings_update(*app_, *db_, fx, "uploadLimitKBps", "500"));
  ASSERT_TRUE(applier->wait_idle(kWait));
  EXPECT_EQ(worker_rate(), "500Ki:2Mi");

  // The reset leaves the worker's limit alone; the next limit write brings
  // the defaults of the now missing rows.
  ASSERT_TRUE(settings_reset_all(*app_, *db_));
  // Waiting gives a run wrongly started by the reset time to finish, so the unchanged rate below
  // is not just read too early.
  ASSERT_TRUE(applier->wait_idle(kWait));
  EXPECT_EQ(worker_rate(), "500Ki:2Mi");
  ASSERT_TRUE(settings_update(*app_, *db_, fx, "uploadLimitKBps", "0"));
  ASSERT_TRUE(applier->wait_idle(kWait));
  // The download row went with the reset, so its default of 0 joins the written 0. The old 2Mi
  // limit disappears with this write, although the write named only the upload key.
  EXPECT_EQ(worker_rate(), "off");
}

TEST_F(BandwidthTest, ADraggedSliderEndsOnTheLastValue) {
  auto applier = BandwidthLimitApplier::for_worker(db_, rc_);
  auto fx = effects();
  fx.bandwidth = applier;
  // Forty writes, from 10 to 400 in steps of 10, follow each other without waiting. Runs may fold
  // together and skip values in between, but the last run must read 400.
  for (int kbps = 10; kbps <= 400; kbps += 10) {
    ASSERT_TRUE(settings_update(*app_, *db_, fx, "uploadLimitKBps", std::to_string(kbps)));
  }
  ASSERT_TRUE(applier->wait_idle(kWait));
  EXPECT_EQ(worker_rate(), "400Ki:off");
  EXPECT_EQ(stored("uploadLimitKBps"), "400");
  // Every write is announced with its own value, in order.
  const auto emitted = app_->emissions();
  ASSERT_EQ(emitted.size(), 40u);
  for (std::size_t i = 0; i < emitted.size(); ++i) {
    // Events are not folded as the runs are: index 0 carries "10" and index 39 carries "400".
    EXPECT_EQ(emitted[i].payload.at("value"), std::to_string(10 * (i + 1)));
  }
}

// ---- coalescing ----------------------------------------------------------------------

TEST(BandwidthLimitApplier, RequestsDuringARunFoldIntoOneMoreRun) {
  // Holds the first run open until the test releases it, so the requests in the loop below arrive
  // before that run has finished.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex m;
  std::vector<int> seen;
  int latest = 0;
  auto applier = BandwidthLimitApplier::create([&] {
    bool first = false;
    {
      std::lock_guard lock(m);
      seen.push_back(latest);
      first = seen.size() == 1;
    }
    // The wait happens outside the lock. Holding the mutex here would block the loop that sets
    // latest, so the release would never be reached.
    if (first) released.wait();
  });
  {
    std::lock_guard lock(m);
    latest = 1;
  }
  applier->request();
  for (int v = 2; v <= 100; ++v) {
    {
      std::lock_guard lock(m);
      latest = v;
    }
    applier->request();
  }
  release.set_value();
  ASSERT_TRUE(applier->wait_idle(kWait));
  // A hundred requests give two runs: the one held open and a single follow-up for the 99 that
  // came before it ended.
  EXPECT_EQ(applier->runs(), 2u);
  ASSERT_EQ(seen.size(), 2u);
  // The follow-up starts after the release, and so after the last assignment, and must see 100.
  // The first value is not checked, because that run may start at any point during the loop.
  EXPECT_EQ(seen.back(), 100);

  // Idle again: the next request starts a fresh run.
  applier->request();
  ASSERT_TRUE(applier->wait_idle(kWait));
  EXPECT_EQ(applier->runs(), 3u);
}

TEST(BandwidthLimitApplier, ARunThatThrowsDoesNotWedgeLaterRequests) {
  int calls = 0;
  auto applier = BandwidthLimitApplier::create(
      [&] {
        if (++calls == 1) throw std::runtime_error("boom");
      },
      [](std::function<void()> job) { job(); });
  applier->request();
  applier->request();
  // The exception of the first run stays inside the applier, and the second request still runs. If
  // the throw had left it marked as busy, calls would stop at 1.
  EXPECT_EQ(calls, 2);
  // A zero timeout leaves no time to become idle, so the applier must already be idle here.
  EXPECT_TRUE(applier->wait_idle(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace quorvane::commands
