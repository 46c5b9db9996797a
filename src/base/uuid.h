#pragma once

#include <string>
#include <string_view>

namespace quorvane::uuid {

// A random version-4 UUID in lower-case hyphenated form, from getrandom(2).
[[nodiscard]] std::string new_v4();
// 8-4-4-4-12 hex digits, any case, any version.
[[nodiscard]] bool has_uuid_shape(std::string_view text);

}  // namespace quorvane::uuid
