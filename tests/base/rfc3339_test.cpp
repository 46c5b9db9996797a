/*
 * Checks the text form of nanosecond timestamps in both directions, with cases before 1970 and on
 * leap days. The tables pair a text with its count of nanoseconds since the epoch, and the
 * formatting table is also parsed back, so `format` and `parse` must agree exactly.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace quorvane::rfc3339 {
namespace {

using std::chrono::nanoseconds;

SysTime at(int64_t ns) { return SysTime(nanoseconds(ns)); }

TEST(Rfc3339, FormatsTheFewestFractionDigitsThatHoldTheNanoseconds) {
  // Fractions have 0, 3, 6 or 9 digits: 120,000 ns gives .000120, not .00012. Times before the
  // epoch round down to the second, so -1 is 23:59:59 plus 999,999,999 ns.
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'500'000'000, "1970-01-01T00:00:01.500+00:00"},
      {1'000'120'000, "1970-01-01T00:00:01.000120+00:00"},
      {1'000'000'007, "1970-01-01T00:00:01.000000007+00:00"},
      {1'766'000'000'123'000'000, "2025-12-17T19:33:20.123+00:00"},
      {-1, "1969-12-31T23:59:59.999999999+00:00"},
      {-86'400'000'000'000, "1969-12-31T00:00:00+00:00"},
      {-2'208'988'800'000'000'000, "1900-01-01T00:00:00+00:00"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(at(c.ns)), c.text) << c.ns;
    auto back = parse(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->time_since_epoch().count(), c.ns) << c.text;
  }
}

TEST(Rfc3339, LogFormIsMillisecondsWithZ) {
  // Digits below the millisecond are cut, not rounded: 500,999,999 ns stays .500.
  EXPECT_EQ(format_millis_z(at(1'500'999'999)), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(format_millis_z(at(-1)), "1969-12-31T23:59:59.999Z");
}

TEST(Rfc3339, ParsesOffsetsAndFractionLengths) {
  // The offset is subtracted: 19:00 at -05:00 is midnight UTC of the next day. Fraction digits
  // after the ninth are dropped.
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T19:00:00-05:00", 0},
      {"1970-01-01t00:00:00.1z", 100'000'000},
      {"1970-01-01 00:00:00.123456789123Z", 123'456'789},
      {"1970-01-01T00:00:00.000001+00:00", 1'000},
  };
  for (const auto& c : cases) {
    auto t = parse(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->time_since_epoch().count(), c.ns) << c.text;
  }
}

TEST(Rfc3339, RejectsMalformedTexts) {
  // The offset is required and needs its colon. The year in "197O" ends in a letter O.
  for (const char* bad : {"", "1970-01-01", "1970-01-01T00:00:00", "1970-13-01T00:00:00Z",
                          "1970-02-30T00:00:00Z", "1970-01-01T24:00:00Z", "1970-01-01T00:00:00.Z",
                          "1970-01-01T00:00:00+0100", "1970-01-01T00:00:00Zjunk",
                          "197O-01-01T00:00:00Z", "2023-02-29T00:00:00Z"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

TEST(Rfc3339, NowRoundTrips) {
  const auto t = now();
  auto back = parse(format(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace quorvane::rfc3339
