/*
 * Finds the paths a diff has to skip and records why. Single names are judged byte by byte, and a
 * relative path is judged by its components from the left. hold_back works on whole subtrees
 * instead: it drops remote entries under held paths, leaves the baseline untouched, and passes the
 * held paths it met to a SkipReport, which filters out repeats.
 */
#include "sync_engine/unsyncable_names.h"

#include <unordered_set>

namespace quorvane::sync_engine {
namespace {

constexpr std::string_view kSideLocal = "local";

// The path itself and each of its ancestors ("a/b/c", "a/b", "a").
template <class F>
bool any_prefix(std::string_view path, F&& is_held) {
  for (;;) {
    if (is_held(path)) return true;
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    path = path.substr(0, slash);
  }
}

}  // namespace

std::optional<std::string_view> unsyncable_name_reason(std::string_view name) {
  // This test must come first: in valid UTF-8 an E2 byte starts a three-byte character, so the
  // checks below can compare the next two bytes directly.
  if (!is_valid_utf8(name)) return "name is not valid UTF-8";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte == '\\') return "name contains a backslash";
    // The unsigned byte matters here: as a negative char, a byte above 0x7F would also compare
    // below 0x20.
    if (byte < 0x20 || byte == 0x7F) {
      return "name contains a line break, tab or other control character";
    }
    if (byte == 0xE2 && i + 2 < name.size()) {
      const auto second = static_cast<unsigned char>(name[i + 1]);
      const auto third = static_cast<unsigned char>(name[i + 2]);
      // U+2400..U+2421 are E2 90 80..E2 90 A1; U+201B is E2 80 9B.
      if ((second == 0x90 && third <= 0xA1) || (second == 0x80 && third == 0x9B)) {
        return "name contains a control-character symbol or \u201B, which the worker uses to "
               "stand for other characters";
      }
    }
  }
  return std::nullopt;
}

std::optional<UnsyncablePath> first_unsyncable_component(std::string_view relative_path) {
  std::size_t start = 0;
  for (;;) {
    const auto slash = relative_path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? relative_path.size() : slash;
    if (auto reason = unsyncable_name_reason(relative_path.substr(start, end - start))) {
      // The path is cut at the end of the bad component: for "a/b\c/d" the result is "a/b\c", so
      // one entry stands for all that lies below it.
      return UnsyncablePath{std::string(relative_path.substr(0, end)), *reason};
    }
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

SkipReport::SkipReport(std::vector<SkippedPath>& out) : out_(out) {
  // Entries already in the list count as seen, so a second report over the same list does not
  // repeat them.
  for (const auto& s : out_) seen_.emplace(s.side, s.path);
}

void SkipReport::add(std::string_view side, std::string_view raw_path, std::string_view reason) {
  std::string printable = printable_path(raw_path);
  // Repeats are judged by the printable form, so raw paths that print alike give one entry, with
  // the first reason.
  if (!seen_.emplace(std::string(side), printable).second) return;
  out_.push_back(SkippedPath{std::string(side), std::move(printable), std::string(reason)});
}

void hold_back(const std::vector<HeldPath>& held,
               const std::map<std::string, db::FileMetadata>& baseline,
               std::map<std::string, sidecar::ListItem>& remote, SkipReport& report) {
  if (held.empty()) return;
  std::unordered_set<std::string_view> held_paths;
  for (const auto& h : held) held_paths.insert(h.relative_path);
  const auto is_held = [&](std::string_view p) { return held_paths.count(p) != 0; };

  std::unordered_set<std::string_view> met;
  const auto note = [&](std::string_view p) {
    any_prefix(p, [&](std::string_view prefix) {
      if (!is_held(prefix)) return false;
      met.insert(*held_paths.find(prefix));  // a view into `held`, which outlives `met`
      return true;
    });
  };
  for (const auto& [rel, row] : baseline) note(rel);
  for (auto it = remote.begin(); it != remote.end();) {
    // Matching goes by whole components: a held "docs" removes "docs" and "docs/a.txt" but keeps
    // "docs2/a.txt".
    if (any_prefix(it->first, is_held)) {
      // Must run before the erase, which destroys the key being read; for the same reason met
      // stores the view from held_paths and not the prefix of this key.
      note(it->first);
      it = remote.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& h : held) {
    if (met.count(h.relative_path) != 0) report.add(kSideLocal, h.relative_path, h.reason);
  }
}

}  // namespace quorvane::sync_engine
