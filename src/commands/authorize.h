#pragma once
// The browser sign-in of the OAuth providers (Google Drive, OneDrive,
// Dropbox, Box, Yandex Disk, pCloud). `rclone authorize` runs as a child and
// announces a page on 127.0.0.1:53682; the desktop opens it; once the user
// has signed in, rclone prints the token as one JSON line. For OneDrive the
// drive is then looked up with Microsoft Graph. The remote is written with
// config/create (see account_rclone.h): the token never goes on a command
// line.
//
// rclone listens on the fixed port 53682 for the sign-in, so only one
// authorization can wait at a time on this machine.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/account_rclone.h"
#include "commands/authorize_onedrive.h"
#include "commands/providers.h"

namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::commands::accounts {

// How long the user has to sign in.
inline constexpr std::chrono::milliseconds kOAuthTimeout{300'000};
// How long the stderr reader gets to finish once the child is gone.
inline constexpr std::chrono::milliseconds kStderrDrainWait{2'000};

inline constexpr std::string_view kOAuthTimedOut =
    "OAuth timed out after 5 minutes. Please try again.";
inline constexpr std::string_view kNoToken =
    "Could not extract token from OAuth response. Please try again.";

// Opens a URL with the desktop. Failures are reported but ignored by callers.
using UrlOpener = std::function<Status(const std::string& url)>;

// `xdg-open <url>`, not waited for.
Status open_auth_session_url(const std::string& url);

struct AuthorizeOptions {
  std::chrono::milliseconds token_timeout = kOAuthTimeout;
  std::chrono::milliseconds stderr_drain = kStderrDrainWait;
  // Empty: open_auth_session_url.
  UrlOpener open_url;
  GraphOptions graph;
  // For the remote's creation when the worker does not answer.
  OwnWorkerOptions own_worker;
};

// Signs in, then creates the remote `remote_name` of `rclone_type` with the
// parameters, the token and (OneDrive) the drive. Error texts go to the user
// unchanged.
Status create_oauth_remote(const sidecar::RcClient& rc, const RcloneCommandFactory& rclone,
                           const std::string& remote_name, const std::string& rclone_type,
                           const ProviderParams& params, const AuthorizeOptions& options = {});

// The sign-in alone: the token line, trimmed.
[[nodiscard]] Result<std::string, std::string> run_rclone_authorize(
    const RcloneCommandFactory& rclone, const std::string& rclone_type,
    const ProviderParams& params, const AuthorizeOptions& options = {});

// What follows the configuration convention on the authorize command line:
// "authorize", "--auth-no-open-browser", for drive with a scope
// "--drive-scope=<scope>", then "--" and the type.
[[nodiscard]] std::vector<std::string> authorize_arguments(std::string_view rclone_type,
                                                           const ProviderParams& params);

// The sign-in page rclone announces in a line: a URL starting with
// "http://127.0.0.1:53682/auth?" (or the same on localhost), up to the next
// white space or quote. Any other address in rclone's output is not opened.
[[nodiscard]] std::optional<std::string> find_authorization_url(std::string_view line);

// A trimmed line that begins with '{' and contains "access_token".
[[nodiscard]] bool is_token_line(std::string_view trimmed_line);

}  // namespace quorvane::commands::accounts
