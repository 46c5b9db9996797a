/*
 * Turns an engine error into a short message for the user by looking for known phrases. The text
 * is lower-cased once, then searched group by group, and the first phrase found decides.
 */
#include "commands/sync_friendly_error.h"

#include <glib.h>

#include <initializer_list>

namespace quorvane::commands::sync {
namespace {

// Needles must be written in lower case, because they are compared with lower-cased text.
struct Group {
  std::initializer_list<std::string_view> needles;
  std::string_view message;
};

// Tried in this order: an authentication failure that also mentions a quota
// is an authentication failure.
const Group kGroups[] = {
    {{"401", "unauthorized", "forbidden", "403", "invalid_grant", "token has been expired",
      "token expired"},
     "Cloud authentication failed. Please re-connect your account in Settings \u2192 Accounts."},
    {{"quota", "storage quota", "insufficient storage"},
     "Cloud storage is full. Free up space in your cloud account, then retry."},
    {{"no such file or directory", "object not found", "notfound", "404"},
     "The remote file or folder could not be found. It may have been moved or deleted."},
    {{"connection refused", "connection reset", "no route to host", "network is unreachable"},
     "Could not reach the cloud service. Check your internet connection and try again."},
    {{"timeout", "timed out"},
     "The request timed out. Check your internet connection and try again."},
    {{"rate limit", "too many requests", "429"},
     "Too many requests \u2014 the cloud service is rate-limiting your account. Wait a moment and "
     "retry."},
};

// The first call yields valid, null-terminated UTF-8, which g_utf8_strdown needs when given length
// -1. Both results are GLib allocations and are freed here after the copy.
std::string unicode_lower(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  std::string out(lower);
  g_free(lower);
  g_free(valid);
  return out;
}

}  // namespace

// "Request Timed Out" becomes "request timed out", matches nothing in the first four groups and
// gets the time-out message from the fifth.
std::string friendly_cloud_error(std::string_view error_text) {
  const std::string lower = unicode_lower(error_text);
  for (const auto& group : kGroups) {
    for (auto needle : group.needles) {
      if (lower.find(needle) != std::string::npos) return std::string(group.message);
    }
  }
  return std::string(error_text);
}

}  // namespace quorvane::commands::sync
