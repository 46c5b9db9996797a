// Transfer tuning: profiles, custom values, the pair's override, the battery
// saver (with an injected battery probe) and the clamps applied before the
// values reach rclone.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "db/db_pool.h"
#include "support/temp_dir.h"
#include "sync_engine/tuning.h"

namespace quorvane::sync_engine {
namespace {

// Checks which tuning values win for a pair and that they come out clamped. Each table row gives
// global settings, the pair's own fields, the power state and the expected tuning. The table test
// writes the settings to a database, copies the pair fields into a db::SyncPair, where an unset
// field means the pair has no value of its own, and compares the whole result. Two smaller tests
// pin the configuration object and the accepted buffer sizes.
struct Pair {
  std::optional<std::string> profile;
  std::optional<std::int64_t> transfers, checkers, tps;
  std::optional<std::string> buffer;
};

// Rows fill this by position, so the field order must stay: swapping two of the counts would still
// compile.
struct Expected {
  std::int64_t transfers, checkers, tps;
  const char* buffer;
  std::int64_t poll_ms;
};

struct Case {
  const char* name;
  std::map<std::string, std::string> settings;
  Pair pair;
  bool on_battery;
  Expected expected;
};

TransferTuning expected_tuning(const Expected& e) {
  TransferTuning t;
  t.config_transfers = e.transfers;
  t.config_checkers = e.checkers;
  t.config_tps_limit = e.tps;
  t.config_buffer_size = e.buffer;
  // The transfer count sits in two fields of TransferTuning, and the comparison covers both, so
  // one number fills both.
  t.transfers = e.transfers;
  t.job_poll_interval_ms = e.poll_ms;
  return t;
}

// With a custom profile a value comes from the pair, then the global setting, then the defaults 4,
// 8, 10, 16M, 8000. In "pair custom", transfers 3 beats the global 6, checkers 9 and poll interval
// 500 are global, and the rest are defaults. Names such as "mine" or "balance" take the same path,
// while "global" leaves the pair's fields out.
const Case kCases[] = {
    {"defaults on mains", {}, {}, false, {2, 4, 10, "16M", 8000}},
    {"battery", {}, {}, true, {1, 2, 2, "8M", 15000}},
    {"battery, saver off", {{"batterySaverEnabled", "false"}}, {}, true, {2, 4, 10, "16M", 8000}},
    {"battery, saver ' True '",
     {{"batterySaverEnabled", " True "}},
     {},
     true,
     {1, 2, 2, "8M", 15000}},
    {"battery beats the pair", {}, {"Aggressive"}, true, {1, 2, 2, "8M", 15000}},
    {"global aggressive",
     {{"performanceProfile", "Aggressive"}},
     {},
     false,
     {4, 8, 20, "64M", 3000}},
    {"pair override wins",
     {{"performanceProfile", "Aggressive"}},
     {"Power Saving"},
     false,
     {1, 2, 2, "8M", 15000}},
    {"global custom ignores pair fields",
     {{"performanceProfile", "Custom"}, {"customTransfers", "6"}},
     {std::nullopt, 3},
     false,
     {6, 8, 10, "16M", 8000}},
    {"explicit global override",
     {{"performanceProfile", "Custom"}, {"customTransfers", "6"}},
     {"global", 3},
     false,
     {6, 8, 10, "16M", 8000}},
    {"pair custom",
     {{"customTransfers", "6"}, {"customCheckers", "9"}, {"jobPollIntervalMs", "500"}},
     {"Custom", 3},
     false,
     {3, 9, 10, "16M", 500}},
    {"pair custom all fields", {}, {"mine", 5, 6, 7, "32M"}, false, {5, 6, 7, "32M", 8000}},
    {"case differs: custom path",
     {{"customTransfers", "7"}},
     {"balance"},
     false,
     {7, 8, 10, "16M", 8000}},
    {"not a number",
     {{"performanceProfile", "Custom"}, {"customTransfers", "four"}},
     {},
     false,
     {4, 8, 10, "16M", 8000}},
    // Values rclone would refuse or misread are clamped.
    {"zero and negative clamped",
     {{"performanceProfile", "Custom"},
      {"customTransfers", "0"},
      {"customCheckers", "-3"},
      {"customTpsLimit", "-1"},
      {"jobPollIntervalMs", "-5"}},
     {},
     false,
     {1, 1, 0, "16M", kMinJobPollIntervalMs}},
    // A longer wait would come back after the worker has dropped the job.
    {"poll interval past the ceiling clamped",
     {{"performanceProfile", "Custom"}, {"jobPollIntervalMs", "600000"}},
     {},
     false,
     {4, 8, 10, "16M", kMaxJobPollIntervalMs}},
    {"bad buffer size",
     {{"performanceProfile", "Custom"}, {"customBufferSize", "lots"}},
     {},
     false,
     {4, 8, 10, "16M", 8000}},
    {"empty buffer size",
     {{"performanceProfile", "Custom"}, {"customBufferSize", ""}},
     {},
     false,
     {4, 8, 10, "16M", 8000}},
    {"pair buffer size kept",
     {},
     {"mine", std::nullopt, std::nullopt, std::nullopt, "1.5G"},
     false,
     {4, 8, 10, "1.5G", 8000}},
    {"pair buffer size refused",
     {},
     {"mine", std::nullopt, std::nullopt, std::nullopt, "-8M"},
     false,
     {4, 8, 10, "16M", 8000}},
};

TEST(TransferTuning, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new database for each row keeps the settings of one case out of the next.
    test::TempDir dir("qv-tuning");
    auto db = db::DbPool::create(dir.path());
    ASSERT_TRUE(db) << db.error().to_string();
    for (const auto& [k, v] : c.settings) ASSERT_TRUE((*db)->set_setting(k, v));
    db::SyncPair pair;
    pair.performance_profile = c.pair.profile;
    pair.custom_transfers = c.pair.transfers;
    pair.custom_checkers = c.pair.checkers;
    pair.custom_tps_limit = c.pair.tps;
    pair.custom_buffer_size = c.pair.buffer;
    int probes = 0;
    const auto tuning = orchestrator::resolve_transfer_tuning(**db, pair, [&] {
      ++probes;
      return c.on_battery;
    });
    EXPECT_EQ(tuning, expected_tuning(c.expected));
    // The power state may be asked for once at most, since a second answer could differ from the
    // first within one result.
    EXPECT_LE(probes, 1);
  }
}

TEST(TransferTuning, ConfigObject) {
  const auto config = aggressive_tuning().config();
  // The whole object is compared, so an extra key fails too; the poll interval is not part of it.
  EXPECT_EQ(
      config,
      nlohmann::json({{"Transfers", 4}, {"Checkers", 8}, {"TPSLimit", 20}, {"BufferSize", "64M"}}));
}

TEST(TransferTuning, RcloneSizes) {
  // Digits with at most one decimal point, then an optional unit letter in either case, which i or
  // iB may follow.
  for (const char* ok : {"16M", "0", "4096", "512k", "1.5G", "64MiB", "64Mi", "10b", "2T", "1P"}) {
    EXPECT_TRUE(is_rclone_size(ok)) << ok;
  }
  // A sign, a space, a second point, an exponent or a unit without a number is enough to refuse
  // the text.
  for (const char* bad : {"", "M", "-8M", "16 M", "1.2.3M", "16X", "off", "MiB", "1e3"}) {
    EXPECT_FALSE(is_rclone_size(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvane::sync_engine
