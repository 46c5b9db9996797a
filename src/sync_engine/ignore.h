#pragma once
// Which local paths of a sync pair take no part in syncing.
//
// The rules are glob patterns kept in one preference text (the built-in list
// when it is blank). A pattern text compiles into one IgnoreMatcher; compiled
// rule sets are shared process-wide by their normalised content, so the
// scan, the diff and the watcher never compile the same rules twice.
//
// Whatever the user's rules say (even with the rules switched off), the
// program's own archive and version-history folders and its download temp
// files are always ignored: a pair rooted at the home folder would otherwise
// upload the archive of deleted files, or pick up half-written downloads.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::db {
class DbPool;
}

namespace quorvane::sync_engine {

class GlobSet;

// Preference keys.
inline constexpr std::string_view kIgnoreEnabledKey = "syncIgnoreEnabled";
inline constexpr std::string_view kIgnorePatternsKey = "syncIgnorePatterns";

// Names that no rule can bring back into a sync.
inline constexpr std::string_view kTrashFolderName = ".quorvane-trash";
inline constexpr std::string_view kVersionsFolderName = ".quorvane-versions";
// Downloads are written under a name with this prefix and renamed into place
// when complete.
inline constexpr std::string_view kDownloadTempPrefix = ".quorvane-part-";

// Trims white space (Unicode, not only ASCII), turns every "\" into "/" and
// strips all leading and trailing "/". Inner white space stays, and white
// space uncovered by stripping slashes is not trimmed again.
[[nodiscard]] std::string normalize_pattern(std::string_view text);

// The normalised patterns of a pattern text, in text order. The text is cut
// at line breaks and again at every ","; each piece is trimmed; empty pieces
// and pieces starting with "#" are dropped, as are pieces that normalise to
// nothing.
[[nodiscard]] std::vector<std::string> pattern_lines(std::string_view text);

// The built-in list, one pattern a line (no line break after the last).
[[nodiscard]] std::string default_ignore_patterns();

// The glob texts one normalised pattern stands for: itself, the same name
// anywhere below ("**/" + it), and everything inside such a folder
// (it + "/**", "**/" + it + "/**"); sorted by bytes, without duplicates.
[[nodiscard]] std::vector<std::string> glob_texts_for_pattern(std::string_view pattern);

// Whether a relative path names, or lies inside, one of the always-ignored
// folders, or is a download temp file (any "/"-separated component counts).
[[nodiscard]] bool is_always_ignored(std::string_view relative_path);

// The compiled ignore rules: a small value, cheap to copy, never changed
// after it is built, and safe to use from several threads at once.
class IgnoreMatcher {
 public:
  // Ignores nothing but the always-ignored names.
  IgnoreMatcher() = default;

  // Never fails: patterns that do not compile are skipped silently; with
  // `enabled` false, or no pattern left, only the always-ignored names count.
  // A text made only of comments ignores nothing (no fallback to the
  // built-in list: that is the caller's decision for blank texts).
  [[nodiscard]] static IgnoreMatcher build(bool enabled, std::string_view pattern_text);

  // `relative_path` is relative to the pair's local root, with "/" (or "\")
  // separators. The root itself ("" or "/") is never ignored.
  [[nodiscard]] bool is_ignored(std::string_view relative_path) const;

  [[nodiscard]] bool enabled() const { return enabled_; }
  // The shared compiled set, or null when there are no rules.
  [[nodiscard]] const std::shared_ptr<const GlobSet>& glob_set() const { return glob_set_; }

 private:
  std::shared_ptr<const GlobSet> glob_set_;
  bool enabled_ = false;
};

// Reads one preference; nothing when the key is missing or cannot be read.
using SettingReader = std::function<std::optional<std::string>(std::string_view key)>;

// The user's ignore rules: `syncIgnoreEnabled` (on when missing, otherwise on
// exactly when it is "true" in any letter case once trimmed) and
// `syncIgnorePatterns` (the built-in list when missing or blank).
[[nodiscard]] IgnoreMatcher load_ignore_settings(const SettingReader& read_setting);
// The same from the state store; a failed read counts as a missing key.
[[nodiscard]] IgnoreMatcher load_ignore_settings(const db::DbPool& db);

}  // namespace quorvane::sync_engine
