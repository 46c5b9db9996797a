/*
 * Tests a newly configured remote by asking rclone to list its root, and turns a failure into a
 * sentence for the user. The default check passes its arguments on to the listing function, which
 * sends one request through the remote-control client. On failure the raw error goes to the log,
 * while the caller gets the text found in an ordered table of phrases. No state is kept between
 * calls.
 */
#include "commands/account_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "sidecar/rc_client.h"
#include "telemetry/log.h"

namespace quorvane::commands::accounts {
namespace {

constexpr std::string_view kLogTarget = "quorvane_lib::commands::accounts";

// Needles must be written in lower case, because they are searched for in a lowered copy of the
// error.
struct Group {
  std::initializer_list<std::string_view> needles;
  std::string_view text;
};

// Tried in this order: a refused sign-in often also says "permission".
const Group kGroups[] = {
    {{"unable to authenticate", "authentication failed", "auth fail", "401", "403", "unauthorized",
      "forbidden", "invalid_grant", "access denied", "permission denied", "invalidaccesskeyid",
      "signaturedoesnotmatch", "login failed", "incorrect password"},
     kCheckAuthentication},
    {{"connection refused", "no route to host", "network is unreachable", "host is down",
      "connection reset"},
     kCheckUnreachable},
    {{"no such host", "name or service not known", "server misbehaving"}, kCheckUnknownHost},
    {{"timeout", "timed out", "deadline exceeded"}, kCheckTimedOut},
    {{"directory not found", "not found", "no such file"}, kCheckNoFolder},
};

// std::tolower is undefined for negative values other than EOF, so each byte passes through
// unsigned char first.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// The first group with a hit decides: "dial tcp: lookup nas: no such host" matches nothing in the
// first two groups and gives kCheckUnknownHost. Without a hit the error is quoted with its
// original capitals.
std::string check_failure_text(std::string_view rclone_error) {
  const std::string text = lower(rclone_error);
  for (const auto& group : kGroups) {
    for (auto needle : group.needles) {
      if (text.find(needle) != std::string::npos) return std::string(group.text);
    }
  }
  return fmt::format("The account could not be opened: {}", rclone_error);
}

Status list_remote_root(const sidecar::RcClient& rc, const std::string& remote,
                        std::chrono::milliseconds timeout) {
  // rclone reads its durations from _config as nanoseconds. One low-level
  // try: a refused password is not worth asking again while the user waits.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  // The colon turns the bare name into an rclone path, "nas" becoming "nas:", and the empty
  // "remote" means its root.
  const nlohmann::json params = {
      {"fs", remote + ":"},
      {"remote", ""},
      {"_config", {{"ConnectTimeout", nanos}, {"Timeout", nanos}, {"LowLevelRetries", 1}}},
  };
  auto listed = rc.call("operations/list", params);
  if (listed) return ok();
  const std::string raw = listed.error().to_string();
  QV_WARN(kLogTarget, "Could not open the new remote '{}': {}", remote, raw);
  return err(check_failure_text(raw));
}

AccountCheck default_account_check() {
  return [](const sidecar::RcClient& rc, const std::string& remote) {
    return list_remote_root(rc, remote);
  };
}

}  // namespace quorvane::commands::accounts
