/*
 * Checks how the type and online files of a power supply folder decide whether the machine runs on
 * battery, and how long PowerProbe reuses such a reading. The first tests call read_on_battery
 * directly on stored fixtures and on trees built in a temporary folder. The last one drives the
 * probe with a clock moved by hand.
 */
#include "platform/power.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace quorvane::platform::power {
namespace {

namespace fs = std::filesystem;

fs::path fixture(std::string_view name) {
  return fs::path(QUORVANE_SOURCE_DIR) / "tests/fixtures/power_supply" / name;
}

// The answer is true only when there is a mains supply and none of them is online. Without any
// mains supply it is false, even if a battery is present.
TEST(ReadOnBattery, FixtureMachines) {
  struct Case {
    const char* fixture;
    bool on_battery;
  } cases[] = {
      {"laptop_on_ac", false},
      {"laptop_on_battery", true},
      {"battery_only", false},             // no mains supply at all
      {"usb_c_and_battery", false},        // a USB supply is not mains
      {"two_adapters_one_online", false},  // one online adapter is enough
      {"padded_values", false},            // values are trimmed
      {"lowercase_type", false},           // only "Mains" exactly counts
      {"online_unreadable", true},         // an unreadable "online" is not "1"
      {"type_unreadable", false},          // an unreadable "type" is not "Mains"
  };
  for (const auto& c : cases) {
    // A missing folder also reads as not on battery, so without this check a misspelt fixture name
    // would pass in the cases that expect false.
    ASSERT_TRUE(fs::is_directory(fixture(c.fixture))) << c.fixture;
    EXPECT_EQ(read_on_battery(fixture(c.fixture)), c.on_battery) << c.fixture;
  }
}

TEST(ReadOnBattery, MissingOrEmptyOrUnlistableRootIsNotOnBattery) {
  test::TempDir dir("qv-power");
  dir.mkdir("empty");
  // The content would name a mains supply, but a plain file cannot be listed as a root.
  dir.write("a-file", "Mains\n");
  EXPECT_FALSE(read_on_battery(dir.file("missing")));
  EXPECT_FALSE(read_on_battery(dir.file("empty")));
  EXPECT_FALSE(read_on_battery(dir.file("a-file")));
}

TEST(ReadOnBattery, FollowsSymlinkedEntriesLikeSysfs) {
  // /sys/class/power_supply holds links into the device tree.
  test::TempDir dir("qv-power");
  dir.write("devices/ACPI0003:00/power_supply/AC/type", "Mains\n");
  dir.write("devices/ACPI0003:00/power_supply/AC/online", "0\n");
  dir.write("devices/PNP0C0A:00/power_supply/BAT0/type", "Battery\n");
  dir.mkdir("class/power_supply");
  fs::create_directory_symlink("../../devices/ACPI0003:00/power_supply/AC",
                               dir.file("class/power_supply/AC"));
  fs::create_directory_symlink("../../devices/PNP0C0A:00/power_supply/BAT0",
                               dir.file("class/power_supply/BAT0"));
  // A link that leads nowhere must be passed over without changing the answer from the other
  // entries.
  fs::create_directory_symlink("../../nowhere", dir.file("class/power_supply/dangling"));
  EXPECT_TRUE(read_on_battery(dir.file("class/power_supply")));

  dir.write("devices/ACPI0003:00/power_supply/AC/online", "1\n");
  EXPECT_FALSE(read_on_battery(dir.file("class/power_supply")));
}

TEST(PowerProbe, ReusesAReadingForThirtyWholeSeconds) {
  test::TempDir dir("qv-power");
  dir.write("AC/type", "Mains\n");
  dir.write("AC/online", "0\n");
  auto now = SteadyClock::time_point{} + std::chrono::hours(1);
  // The clock captures now by reference, so the steps below reach the probe.
  PowerProbe probe({dir.path(), kPowerCacheTtl, [&] { return now; }});

  EXPECT_TRUE(probe.is_on_battery());
  dir.write("AC/online", "1\n");  // plugged in: not seen until the reading expires

  now += std::chrono::seconds(10);
  EXPECT_TRUE(probe.is_on_battery());
  // 10,000 ms and 19,999 ms add up to 29,999 ms since the first reading. The question at 10
  // seconds did not restart the period, or the reading would still be reused at 30.
  now += std::chrono::milliseconds(19'999);  // 29.999 s after the reading
  EXPECT_TRUE(probe.is_on_battery());
  now += std::chrono::milliseconds(1);  // 30 s
  EXPECT_FALSE(probe.is_on_battery());

  dir.write("AC/online", "0\n");
  // The period now counts from the second reading, taken at 30 seconds, so the new value shows up
  // at 60.
  now += std::chrono::seconds(29);
  EXPECT_FALSE(probe.is_on_battery());
  now += std::chrono::seconds(1);
  EXPECT_TRUE(probe.is_on_battery());
}

}  // namespace
}  // namespace quorvane::platform::power
