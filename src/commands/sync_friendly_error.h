#pragma once
// The short user messages the scan commands show for engine errors that come
// from the cloud side (authentication, quota, missing paths, network, time-outs,
// rate limits).

#include <string>
#include <string_view>

namespace quorvane::commands::sync {

// The message of the first matching group, tried on the text lower-cased
// with the full Unicode mapping; the text itself, unchanged, when none
// matches. Invalid UTF-8 is matched as if replaced by U+FFFD.
[[nodiscard]] std::string friendly_cloud_error(std::string_view error_text);

}  // namespace quorvane::commands::sync
