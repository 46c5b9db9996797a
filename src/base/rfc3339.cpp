/*
 * Converts between nanosecond system time and RFC 3339 text using integer arithmetic. For output,
 * a time is split into a calendar date, seconds of the day and a fraction, and both formatters
 * share that split and the text built from it. For input, parse checks the text from left to
 * right, turns the date into a day number, then removes the zone offset to reach UTC. The two
 * calendar helpers are inverses of each other, so a change to one needs the matching change in the
 * other.
 */
#include "base/rfc3339.h"

#include <fmt/core.h>

#include <cstdint>

namespace quorvane::rfc3339 {
namespace {

using namespace std::chrono;

// Days since 1970-01-01 for a proleptic Gregorian date (negative before 1970).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; this keeps
  // yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

constexpr Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. On the last day of an era, doe
  // 146096 becomes 146096 - 100 + 4 - 1 = 145999, which gives year 399 rather than 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

struct Split {
  Civil date;
  int64_t secs_of_day;
  int64_t nanos;
};

Split split(SysTime t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Before 1970 the remainder can be negative, so a unit is borrowed here and again for the day.
  // One nanosecond before the epoch becomes second -1 with fraction 999999999, then day -1 with
  // second 86399.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  return {civil_from_days(days), sod, frac};
}

std::string date_time(const Split& s) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", s.date.y, s.date.m, s.date.d,
                     s.secs_of_day / 3600, (s.secs_of_day / 60) % 60, s.secs_of_day % 60);
}

// Reads exactly n decimal digits, with no sign or space allowed; out is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

SysTime now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format(SysTime t) {
  const Split s = split(t);
  std::string out = date_time(s);
  if (s.nanos == 0) {
  } else if (s.nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", s.nanos / 1'000'000);
  } else if (s.nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", s.nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", s.nanos);
  }
  out += "+00:00";
  return out;
}

std::string now_text() { return format(now()); }

std::string format_millis_z(SysTime t) {
  const Split s = split(t);
  // The fraction is cut, not rounded: 1,999,999 ns prints as .001.
  return fmt::format("{}.{:03}Z", date_time(s), s.nanos / 1'000'000);
}

std::optional<SysTime> parse(std::string_view s) {
  int64_t y, mo, d, h, mi, se;
  // The order matters: the length test comes before the first direct index, and short-circuiting
  // keeps shorter texts from reaching it.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) ||
      s[7] != '-' || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const unsigned max_day = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d > max_day) return std::nullopt;
  if (se == 60) se = 59;  // leap second: clamp, as most parsers do

  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100,000,000 ns, so ".12" gives 120,000,000. After nine digits
      // scale is 0 and further digits are only skipped.
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A zone is required; text that ends after the seconds or fraction is refused.
  if (pos >= s.size()) return std::nullopt;
  int64_t offset_secs = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int64_t oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_secs = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is local time minus UTC, hence the subtraction: 12:00 at +02:00 is 10:00 UTC.
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset_secs;
  return SysTime(nanoseconds(secs * 1'000'000'000 + nanos));
}

}  // namespace quorvane::rfc3339
