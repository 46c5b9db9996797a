#pragma once
// What a sync-pair update changed, as the user reads it in the activity log:
// one change line per option whose shown text differs, in a fixed order.

#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"

namespace quorvane::commands::sync {

// The arrow between the old and the new text of a change line (U+2192).
inline constexpr std::string_view kChangeArrow = "\u2192";

// The path inside the remote: the text behind the first ":", or the whole
// remote when it holds none.
[[nodiscard]] std::string remote_path_part(std::string_view remote);

// Appends "{label}: {old} → {new}" when the two texts differ byte for byte.
void option_change_line(std::vector<std::string>& lines, std::string_view label,
                        std::string old_text, std::string new_text);

// The change lines of `update` applied to `old`, one per present field whose
// shown text changes. Versioning settings are stored but never listed.
[[nodiscard]] std::vector<std::string> pair_change_lines(const db::SyncPair& old,
                                                         const db::SyncPairUpdate& update);

// "Path: {}\nChanged {} option(s)\n{line}\n{line}...", with the path part of the
// old remote location.
[[nodiscard]] std::string pair_update_detail(const db::SyncPair& old,
                                             const std::vector<std::string>& lines);

// "Cloud path: {}\nLocal path: {}", the detail of an added or removed pair.
[[nodiscard]] std::string pair_mapping_detail(const db::SyncPair& pair);

}  // namespace quorvane::commands::sync
