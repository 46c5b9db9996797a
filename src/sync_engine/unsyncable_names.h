#pragma once
// Paths a diff must leave alone on both sides, and how it reports them.
//
// Names one side cannot hold: a backslash is a folder separator to some
// clouds and to the ignore rules; the worker lists a line break, a tab or
// another control character as its look-alike symbol (U+240A, U+2409, ...),
// and a name that holds such a symbol, or U+201B, with a U+201B in front.
// Such a file would come back under another name (or path), and the
// original would then read as deleted, or be copied again at every sync.
// These names are never synced, renamed or deleted, on either side.
//
// Held paths: synced paths that the local scan now leaves out because they
// became a symbolic link (a folder moved to another disk), a special file or
// a folder that cannot be read. What the baseline says of them stays, and
// nothing is planned at or below them: their files were not deleted.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/records.h"
#include "sidecar/rc_records.h"
#include "sync_engine/diff_records.h"

namespace quorvane::sync_engine {

// Why one path component cannot be synced, or nothing when it can.
[[nodiscard]] std::optional<std::string_view> unsyncable_name_reason(std::string_view name);

struct UnsyncablePath {
  // The path up to and including the first component that cannot be synced.
  std::string path;
  std::string_view reason;
};

// The first component of a relative path ("/" separators) that cannot be
// synced, or nothing.
[[nodiscard]] std::optional<UnsyncablePath> first_unsyncable_component(
    std::string_view relative_path);

// Something the local scan found but does not list.
struct HeldPath {
  std::string relative_path;  // raw bytes
  std::string reason;

  bool operator==(const HeldPath&) const = default;
};

// Collects the skipped paths of one diff, each side and path once.
class SkipReport {
 public:
  explicit SkipReport(std::vector<SkippedPath>& out);
  void add(std::string_view side, std::string_view raw_path, std::string_view reason);

 private:
  std::vector<SkippedPath>& out_;
  std::set<std::pair<std::string, std::string>> seen_;
};

// Takes out of `remote` every entry at or below a held path, and reports
// each held path that the baseline or the cloud has something at or below
// (a link that was never synced and meets nothing in the cloud stays silent).
void hold_back(const std::vector<HeldPath>& held,
               const std::map<std::string, db::FileMetadata>& baseline,
               std::map<std::string, sidecar::ListItem>& remote, SkipReport& report);

}  // namespace quorvane::sync_engine
