#pragma once

#include <string>
#include <string_view>

namespace quorvane::uuid {

// A random version-4 UUID in lower-case hyphenated form, from getrandom(2).
[[nodiscard]] std::string new_v4();
// A version-7 UUID: the Unix time in milliseconds, then a counter that
// starts at a random value each millisecond, then random bits. Each call in
// this process compares greater (as text too) than the one before, so rows
// keyed by these ids land at the end of their index instead of all over it.
[[nodiscard]] std::string new_v7();
// 8-4-4-4-12 hex digits, any case, any version.
[[nodiscard]] bool has_uuid_shape(std::string_view text);

}  // namespace quorvane::uuid
