#pragma once
// Opening a newly configured remote for real: rclone accepts a remote's
// settings without contacting the server, so a wrong password or host would
// otherwise only show at the first sync. The check lists the remote's root
// under short network time-outs and words a failure for the user.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::commands::accounts {

// How long rclone may take to connect to the server, and to wait for data,
// while the add-account dialog waits on the answer.
inline constexpr std::chrono::milliseconds kAccountCheckTimeout{15'000};

inline constexpr std::string_view kCheckAuthentication =
    "The server refused the sign-in. Check the user name and password.";
inline constexpr std::string_view kCheckUnreachable =
    "Nothing answered at that host and port. Check the address and that the server is running.";
inline constexpr std::string_view kCheckUnknownHost =
    "The host name could not be found. Check the address.";
inline constexpr std::string_view kCheckTimedOut =
    "The server did not answer in time. Check the address and your network.";
inline constexpr std::string_view kCheckNoFolder =
    "The folder was not found on the server. Check the path.";

// Whether the account can be opened; the error is the user's text.
using AccountCheck = std::function<Status(const sidecar::RcClient& rc, const std::string& remote)>;

// Lists the root of `remote` ("name", no colon) with the given time-out.
[[nodiscard]] Status list_remote_root(const sidecar::RcClient& rc, const std::string& remote,
                                      std::chrono::milliseconds timeout = kAccountCheckTimeout);

// The production check: list_remote_root with kAccountCheckTimeout.
[[nodiscard]] AccountCheck default_account_check();

// rclone's error text in plain words; an unknown one is passed on after
// "The account could not be opened: ".
[[nodiscard]] std::string check_failure_text(std::string_view rclone_error);

}  // namespace quorvane::commands::accounts
