/*
 * Checks how JSON payloads become SyncPair and SyncPairUpdate records, in both the object form and
 * the positional array form. Small helpers derive each bad payload from one complete valid pair,
 * so a case normally differs from it only in the point under test. Refusals are compared as whole
 * strings, which also fixes which problem is reported when a payload has several.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/records.h"

namespace quorvane::db {
namespace {

using json = nlohmann::json;

// A complete pair payload as the front end sends it.
json full_pair() {
  // Fields with a default get a different value here, such as "manual" instead of "newest" and 9
  // versions instead of 5, so a decoder that ignored the key would be noticed.
  return json::parse(R"({
    "id": "p1", "accountId": "a1", "localPath": "/home/u/Docs", "remotePath": "gd:/Docs",
    "syncMode": "bidirectional", "deletionPolicy": "archive", "changeDetection": "safe",
    "isActive": true, "maxDeletionGuard": 50, "conflictResolution": "manual",
    "syncIntervalSeconds": 300, "performanceProfile": "fast", "customTransfers": 4,
    "customCheckers": null, "customTpsLimit": 10, "customBwLimit": "5M",
    "customBufferSize": null, "versioningEnabled": true, "versioningMaxVersions": 9,
    "createdAt": "2026-01-01T00:00:00.000Z", "updatedAt": "2026-01-02T00:00:00.000Z"
  })");
}

// The same values in table order, as the array form.
json full_pair_array() {
  // Position alone identifies a value here. Counting from 0, isActive is 7, conflictResolution 9,
  // syncIntervalSeconds 10 and versioningEnabled 17; the array cases below depend on these places.
  return json::parse(R"(["p1", "a1", "/home/u/Docs", "gd:/Docs", "bidirectional", "archive",
    "safe", true, 50, "manual", 300, "fast", 4, null, 10, "5M", null, true, 9,
    "2026-01-01T00:00:00.000Z", "2026-01-02T00:00:00.000Z"])");
}

// Works on its own copy, so the caller's payload stays intact. Erasing a key that is not there
// does nothing.
json without(json j, std::initializer_list<const char*> keys) {
  for (const char* k : keys) j.erase(k);
  return j;
}

// Replaces the key's value, or adds the key if it is missing. Calls can be nested to spoil several
// fields.
json with(json j, const char* key, json value) {
  j[key] = std::move(value);
  return j;
}

// n must not exceed the array's size, because reading a const JSON array past its end is
// undefined.
json first_n(const json& arr, std::size_t n) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(arr[i]);
  return out;
}

TEST(SyncPairFromJson, DecodesEveryField) {
  auto r = SyncPair::from_json(full_pair());
  ASSERT_TRUE(r) << r.error();
  const SyncPair& p = *r;
  EXPECT_EQ(p.id, "p1");
  EXPECT_EQ(p.remote_path, "gd:/Docs");
  EXPECT_TRUE(p.is_active);
  EXPECT_EQ(p.max_deletion_guard, 50);
  EXPECT_EQ(p.conflict_resolution, "manual");
  EXPECT_EQ(p.sync_interval_seconds, 300);
  EXPECT_EQ(p.performance_profile, "fast");
  EXPECT_EQ(p.custom_transfers, 4);
  EXPECT_EQ(p.custom_checkers, std::nullopt);
  EXPECT_EQ(p.custom_bw_limit, "5M");
  EXPECT_TRUE(p.versioning_enabled);
  EXPECT_EQ(p.versioning_max_versions, 9);
  EXPECT_EQ(p.updated_at, "2026-01-02T00:00:00.000Z");

  auto from_array = SyncPair::from_json(full_pair_array());
  ASSERT_TRUE(from_array) << from_array.error();
  // Compares whole records, so the array form is also held to the fields not checked one by one
  // above.
  EXPECT_EQ(*from_array, p);
}

TEST(SyncPairFromJson, MissingKeysTakeTheirDefaultsAndExtraKeysAreDropped) {
  auto j = without(full_pair(),
                   {"conflictResolution", "syncIntervalSeconds", "versioningEnabled",
                    "versioningMaxVersions", "performanceProfile", "customTransfers",
                    "customCheckers", "customTpsLimit", "customBwLimit", "customBufferSize"});
  // A key that the record does not know, with a value of an unusual type, must not make decoding
  // fail.
  j["uiOnlyFlag"] = json::array({1, 2});
  auto r = SyncPair::from_json(j);
  ASSERT_TRUE(r) << r.error();
  // The literal pins the default itself; the next line ties the static function to the same value.
  EXPECT_EQ(r->conflict_resolution, "newest");
  EXPECT_EQ(r->conflict_resolution, SyncPair::default_conflict_resolution());
  EXPECT_EQ(r->sync_interval_seconds, 0);
  EXPECT_FALSE(r->versioning_enabled);
  EXPECT_EQ(r->versioning_max_versions, 5);
  EXPECT_EQ(r->performance_profile, std::nullopt);
  EXPECT_EQ(r->custom_transfers, std::nullopt);
  EXPECT_EQ(r->custom_buffer_size, std::nullopt);
}

TEST(SyncPairFromJson, RefusalTexts) {
  // This is 2^63, one more than an i64 holds but within u64. The parser keeps it as an integer, so
  // the refusal is "invalid value". From 2^64 on the parser falls back to a double, and the
  // refusal becomes "invalid type" with a floating point text.
  const json max_plus_one = json::parse("9223372036854775808");
  struct Case {
    const char* name;
    json payload;
    const char* reason;
  };
  // In an object, a wrong type is reported before a missing key. Among wrong types the
  // alphabetically first key wins, so isActive comes before syncMode; among missing keys table
  // order decides. In a short array, the length reported is the index of the first absent position
  // that has no default. With 9 elements, positions 9 and 10 have defaults and 11 does not, giving
  // 11; with 17, positions 17 and 18 are skipped, giving 19. A float is refused for an integer
  // even when whole, like 50.0.
  const Case cases[] = {
      {"missing accountId", without(full_pair(), {"accountId"}), "missing field `accountId`"},
      {"first missing in table order", without(full_pair(), {"updatedAt", "accountId"}),
       "missing field `accountId`"},
      {"type error beats missing key", with(without(full_pair(), {"updatedAt"}), "syncMode", 3),
       "invalid type: integer `3`, expected a string"},
      {"smallest bad key first", with(with(full_pair(), "syncMode", 1), "isActive", "no"),
       "invalid type: string \"no\", expected a boolean"},
      {"null where a default exists", with(full_pair(), "conflictResolution", nullptr),
       "invalid type: null, expected a string"},
      {"number for a boolean", with(full_pair(), "isActive", 1),
       "invalid type: integer `1`, expected a boolean"},
      {"float for an integer", with(full_pair(), "maxDeletionGuard", 50.0),
       "invalid type: floating point `50.0`, expected i64"},
      {"exponent is a float", with(full_pair(), "maxDeletionGuard", json::parse("1e3")),
       "invalid type: floating point `1000.0`, expected i64"},
      {"fraction", with(full_pair(), "syncIntervalSeconds", 0.25),
       "invalid type: floating point `0.25`, expected i64"},
      {"small float", with(full_pair(), "syncIntervalSeconds", 1e-7),
       "invalid type: floating point `0.0000001`, expected i64"},
      {"beyond u64", with(full_pair(), "syncIntervalSeconds", json::parse("18446744073709551616")),
       "invalid type: floating point `18446744073709552000.0`, expected i64"},
      {"one past i64", with(full_pair(), "maxDeletionGuard", max_plus_one),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"string for an integer", with(full_pair(), "customTransfers", "4"),
       "invalid type: string \"4\", expected i64"},
      {"escapes in the string", with(full_pair(), "isActive", "a\"b\\c\n\t"),
       "invalid type: string \"a\\\"b\\\\c\\n\\t\", expected a boolean"},
      {"object for a text", with(full_pair(), "localPath", json::object()),
       "invalid type: map, expected a string"},
      {"array for a text", with(full_pair(), "id", json::array()),
       "invalid type: sequence, expected a string"},
      {"boolean for an optional integer", with(full_pair(), "customTpsLimit", false),
       "invalid type: boolean `false`, expected i64"},
      {"null payload", json(nullptr), "invalid type: null, expected struct SyncPair"},
      {"string payload", json("pair"), "invalid type: string \"pair\", expected struct SyncPair"},
      {"number payload", json(-2), "invalid type: integer `-2`, expected struct SyncPair"},
      {"array of 9", first_n(full_pair_array(), 9),
       "invalid length 11, expected struct SyncPair with 21 elements"},
      {"array of 10", first_n(full_pair_array(), 10),
       "invalid length 11, expected struct SyncPair with 21 elements"},
      {"array of 5", first_n(full_pair_array(), 5),
       "invalid length 5, expected struct SyncPair with 21 elements"},
      {"array of 17", first_n(full_pair_array(), 17),
       "invalid length 19, expected struct SyncPair with 21 elements"},
      {"array of 18", first_n(full_pair_array(), 18),
       "invalid length 19, expected struct SyncPair with 21 elements"},
      {"array of 20", first_n(full_pair_array(), 20),
       "invalid length 20, expected struct SyncPair with 21 elements"},
      {"array of 22",
       [] {
         // All 21 positions are valid, so only the surplus element can cause the refusal.
         auto a = full_pair_array();
         a.push_back(1);
         return a;
       }(),
       "invalid length 22, expected fewer elements in array"},
      {"null in a required position",
       [] {
         auto a = full_pair_array();
         // Position 7 is isActive, which has no default and does not accept null.
         a[7] = nullptr;
         return a;
       }(),
       "invalid type: null, expected a boolean"},
  };
  // The case name is printed on failure, since many payloads differ in a single field.
  for (const auto& c : cases) {
    auto r = SyncPair::from_json(c.payload);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.reason) << c.name;
  }
}

TEST(SyncPairFromJson, BoundaryIntegersAreAccepted) {
  // Both ends of the i64 range are included. The numbers are parsed from text because C++ has no
  // single literal for the lowest value.
  auto r = SyncPair::from_json(
      with(with(full_pair(), "maxDeletionGuard", json::parse("9223372036854775807")),
           "syncIntervalSeconds", json::parse("-9223372036854775808")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->max_deletion_guard, INT64_MAX);
  EXPECT_EQ(r->sync_interval_seconds, INT64_MIN);
}

TEST(SyncPairUpdateFromJson, ThreeStatesOfTheClearableFields) {
  // No keys means no changes, so the result equals a default-constructed update.
  auto empty = SyncPairUpdate::from_json(json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SyncPairUpdate{});

  // Clearable fields are an optional inside an optional: the outer one tells whether the key was
  // present, the inner one holds the value or null. The id and accountId keys are accepted but
  // dropped, as an update has no place for them.
  auto r = SyncPairUpdate::from_json(json::parse(R"({
    "performanceProfile": null, "customTransfers": 6, "syncMode": null,
    "isActive": false, "id": "ignored", "accountId": "ignored"})"));
  ASSERT_TRUE(r) << r.error();
  // null clears a clearable field ...
  ASSERT_TRUE(r->performance_profile.has_value());
  EXPECT_FALSE(r->performance_profile->has_value());
  // ... sets a value ...
  EXPECT_EQ(r->custom_transfers, std::optional<std::int64_t>(6));
  // ... and a missing key leaves it unchanged.
  EXPECT_FALSE(r->custom_checkers.has_value());
  // On a plain field null leaves it unchanged.
  EXPECT_FALSE(r->sync_mode.has_value());
  // False is a real value here and must not be confused with a missing key.
  EXPECT_EQ(r->is_active, std::optional<bool>(false));
}

TEST(SyncPairUpdateFromJson, ArrayFormAndRefusals) {
  json arr = json::array();
  // The update has 17 positions, the pair's 21 without id, accountId, createdAt and updatedAt.
  // Dropping the two leading ids moves customTransfers from position 12 to 10, the place set
  // below.
  for (int i = 0; i < 17; ++i) arr.push_back(nullptr);
  arr[0] = "/new";
  arr[10] = 3;
  auto r = SyncPairUpdate::from_json(arr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->local_path, "/new");
  EXPECT_EQ(r->custom_transfers, std::optional<std::int64_t>(3));
  ASSERT_TRUE(r->performance_profile.has_value());  // null in the array clears too
  // The null at position 1 belongs to a plain field, so it means unchanged, unlike the clearable
  // field above.
  EXPECT_FALSE(r->remote_path.has_value());

  struct Case {
    const char* name;
    json payload;
    const char* reason;
  };
  json short_arr = arr;
  // Removes the last element, leaving 16, one short of the full form.
  short_arr.erase(16);
  json long_arr = arr;
  long_arr.push_back(nullptr);
  // No position of an update array may be left out, although null is accepted in them: 16 elements
  // are refused with length 16 and an empty array with length 0. The large integer is 2^64 - 1,
  // which still fits u64 and so is an invalid value, not an invalid type.
  const Case cases[] = {
      {"string for a boolean", json::parse(R"({"isActive": "yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {"float for an integer", json::parse(R"({"customTransfers": 2.5})"),
       "invalid type: floating point `2.5`, expected i64"},
      {"too large", json::parse(R"({"versioningMaxVersions": 18446744073709551615})"),
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"null payload", json(nullptr), "invalid type: null, expected struct SyncPairUpdate"},
      {"boolean payload", json(true),
       "invalid type: boolean `true`, expected struct SyncPairUpdate"},
      {"array of 16", short_arr,
       "invalid length 16, expected struct SyncPairUpdate with 17 elements"},
      {"empty array", json::array(),
       "invalid length 0, expected struct SyncPairUpdate with 17 elements"},
      {"array of 18", long_arr, "invalid length 18, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto e = SyncPairUpdate::from_json(c.payload);
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error(), c.reason) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::db
