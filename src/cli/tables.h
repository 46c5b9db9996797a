#pragma once
// The account and pair listings of the terminal client.

#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"

namespace quorvane::cli {

inline constexpr std::size_t kShortPathMaxBytes = 30;
inline constexpr std::size_t kShortPathTailBytes = 27;

// Paths up to 30 bytes whole; longer ones as "..." and at most their last 27
// bytes, starting at a character boundary.
[[nodiscard]] std::string shorten_local_path(std::string_view path);

// The value padded with spaces to `width` characters (UTF-8 code points);
// longer values are left whole.
[[nodiscard]] std::string pad_to_width(std::string_view value, std::size_t width);

// Header, hyphen line and one line per record, each ending with a line feed.
[[nodiscard]] std::string account_table(const std::vector<db::Account>& accounts);
[[nodiscard]] std::string pair_table(const std::vector<db::SyncPair>& pairs);

}  // namespace quorvane::cli
