#pragma once
// RFC 3339 time texts. The store writes UTC with "+00:00" and the fewest of
// 0, 3, 6 or 9 fraction digits that hold the nanoseconds exactly; the logger
// writes milliseconds and "Z".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::rfc3339 {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

[[nodiscard]] SysTime now();
// "2026-12-17T02:18:40.123+00:00"
[[nodiscard]] std::string format(SysTime t);
// The store's timestamp of the current time.
[[nodiscard]] std::string now_text();
// "2026-12-17T02:18:40.123Z"
[[nodiscard]] std::string format_millis_z(SysTime t);
// Accepts "Z"/"z" or "+HH:MM"/"-HH:MM", "T"/"t"/" " as separator, any number
// of fraction digits (beyond 9 truncated). Nothing on malformed input.
[[nodiscard]] std::optional<SysTime> parse(std::string_view text);

}  // namespace quorvane::rfc3339
