#pragma once
// The texts of the watcher's activity entries: "Local {noun} {verb}" for one
// changed path, and the classification of a rename by where its two ends lie.

#include <optional>
#include <string>
#include <string_view>

#include "watcher/change_event.h"

namespace quorvane::watcher {

struct NounVerb {
  std::string_view noun;
  std::string_view verb;
  bool operator==(const NounVerb&) const = default;
};

// The noun and verb of a single-path change.
[[nodiscard]] NounVerb single_path_words(EventKind kind, EventDetail detail);

// "Local {} {}".
[[nodiscard]] std::string local_title(NounVerb words);

// A name has an extension when it holds a "." after its first character.
[[nodiscard]] bool has_extension(std::string_view name);

// "file" when the new name, else the old name, has an extension; otherwise
// "item" (a rename is never reported as a folder).
[[nodiscard]] std::string_view rename_noun(std::string_view old_name, std::string_view new_name);

// What one pair makes of a rename, given which ends lie in it.
struct RenameReport {
  std::string_view verb;                    // "deleted", "created", "renamed" or "moved"
  std::string detail;                       // the activity entry's detail
  std::optional<std::string> changed_path;  // handed to the debounce
  bool dropped = false;                     // every end that lies in the pair is ignored
};

// `old_rel`/`new_rel`: the ends relative to the pair (for an end outside the
// pair, its text without leading separators). `*_ignored`: the ignore rules'
// verdict on each end (an empty relative path counts as not ignored).
// `same_parent`: whether both ends are in one folder.
[[nodiscard]] RenameReport classify_rename(bool old_in_pair, bool new_in_pair,
                                           const std::string& old_rel, const std::string& new_rel,
                                           bool old_ignored, bool new_ignored, bool same_parent);

}  // namespace quorvane::watcher
