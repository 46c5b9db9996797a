/*
 * Turns event kinds and details into fixed lower-case words; the views refer to string literals,
 * so they stay valid for the whole run.
 */
#include "watcher/change_event.h"

namespace quorvane::watcher {

std::string_view to_string(EventKind kind) {
  switch (kind) {
    case EventKind::kAny:
      return "any";
    case EventKind::kAccess:
      return "access";
    case EventKind::kCreate:
      return "create";
    case EventKind::kModify:
      return "modify";
    case EventKind::kRemove:
      return "remove";
    case EventKind::kOther:
      return "other";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new enumerator is not handled.
  return "other";
}

std::string_view to_string(EventDetail detail) {
  switch (detail) {
    case EventDetail::kAny:
      return "any";
    case EventDetail::kFile:
      return "file";
    case EventDetail::kFolder:
      return "folder";
    case EventDetail::kData:
      return "data";
    case EventDetail::kMetadata:
      return "metadata";
    case EventDetail::kName:
      return "name";
    case EventDetail::kOther:
      return "other";
  }
  return "other";
}

}  // namespace quorvane::watcher
