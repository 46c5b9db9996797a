/*
 * Turns an event's kind and detail, or the position of a rename's two ends, into the words of an
 * activity entry. The functions keep no state, and the nouns and verbs they return are views of
 * string literals, so they stay valid after the call.
 */
#include "watcher/titles.h"

#include <fmt/format.h>

namespace quorvane::watcher {

NounVerb single_path_words(EventKind kind, EventDetail detail) {
  switch (kind) {
    case EventKind::kCreate:
      if (detail == EventDetail::kFile) return {"file", "created"};
      if (detail == EventDetail::kFolder) return {"folder", "created"};
      return {"item", "created"};
    case EventKind::kModify:
      // Only files hold data, so this detail proves a file; metadata belongs to folders too and
      // gets the neutral noun.
      if (detail == EventDetail::kData) return {"file", "updated"};
      if (detail == EventDetail::kMetadata) return {"item", "updated"};
      return {"item", "changed"};
    case EventKind::kRemove:
      if (detail == EventDetail::kFile) return {"file", "deleted"};
      if (detail == EventDetail::kFolder) return {"folder", "deleted"};
      return {"item", "deleted"};
    case EventKind::kAny:
    case EventKind::kAccess:
    case EventKind::kOther:
      break;
  }
  return {"item", "changed"};
}

std::string local_title(NounVerb words) {
  return fmt::format("Local {} {}", words.noun, words.verb);
}

bool has_extension(std::string_view name) {
  // The search starts at index 1, so ".profile" has no extension while "a.txt" and "a." do.
  return name.size() > 1 && name.find('.', 1) != std::string_view::npos;
}

std::string_view rename_noun(std::string_view old_name, std::string_view new_name) {
  return has_extension(new_name) || has_extension(old_name) ? "file" : "item";
}

RenameReport classify_rename(bool old_in_pair, bool new_in_pair, const std::string& old_rel,
                             const std::string& new_rel, bool old_ignored, bool new_ignored,
                             bool same_parent) {
  RenameReport r;
  if (old_in_pair && !new_in_pair) {
    r.verb = "deleted";
    r.detail = old_rel;
    r.changed_path = old_rel;
    r.dropped = old_ignored;
  } else if (!old_in_pair && new_in_pair) {
    r.verb = "created";
    r.detail = new_rel;
    r.changed_path = new_rel;
    r.dropped = new_ignored;
  } else {
    r.verb = same_parent ? "renamed" : "moved";
    r.detail = fmt::format("from: {}\nto: {}", old_rel, new_rel);
    // One ignored end is not enough here: "a.tmp" renamed to "a.txt" is still reported if only the
    // first is ignored.
    r.dropped = old_ignored && new_ignored;
  }
  return r;
}

}  // namespace quorvane::watcher
