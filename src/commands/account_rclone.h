#pragma once
// What the account commands ask of rclone itself: the remote names it knows
// and the creation of a remote.
//
// Secrets (provider passwords, keys, OAuth tokens) never go on a command
// line, where every local user can read them in /proc. A remote is created
// through the remote-control call config/create, whose body the client keeps
// out of the logs: on the running worker, or, when that cannot be reached,
// on a short-lived `rclone rcd` of this call's own whose credentials travel
// in its environment.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "commands/providers.h"
#include "sidecar/rc_error.h"

namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::commands::accounts {

// A hung `rclone listremotes` must not hold the command for ever.
inline constexpr std::chrono::milliseconds kListRemotesTimeout{60'000};
// The whole creation on a worker of its own: start, readiness, the call, stop.
inline constexpr std::chrono::milliseconds kCreateRemoteTimeout{90'000};
// How long that worker gets to end after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kOwnWorkerStopWait{5'000};

inline constexpr std::string_view kCreateTimedOut =
    "Timed out creating remote. rclone likely waited for an interactive prompt. Please try again.";

// An rclone command line with the program's configuration convention applied
// (program, "--ask-password=false", "--config" and the file, the password in
// the environment), ready for a subcommand; or "rclone security is not
// initialized". Tests substitute their own.
using RcloneCommandFactory = std::function<Result<process::Command, std::string>()>;
[[nodiscard]] RcloneCommandFactory default_rclone_command();

// The remote names rclone knows, bare ("name", not "name:"): from the worker,
// or from `rclone listremotes` when the worker does not answer.
[[nodiscard]] Result<std::vector<std::string>, std::string> list_rclone_remotes(
    const sidecar::RcClient& rc, const RcloneCommandFactory& rclone,
    std::chrono::milliseconds cli_timeout = kListRemotesTimeout);

// config/create on a remote-control server with opt {obscure: true,
// nonInteractive: true}: values are the plain texts the page collected, and
// the backend's follow-up questions are not asked (a worker has nobody to
// ask; for OAuth backends the question would start a second sign-in). The
// error text has every parameter value of four or more characters replaced.
[[nodiscard]] Result<void, sidecar::RcError> create_remote_on_worker(const sidecar::RcClient& rc,
                                                                     const std::string& name,
                                                                     const std::string& rclone_type,
                                                                     const ProviderParams& params);

struct OwnWorkerOptions {
  std::chrono::milliseconds timeout = kCreateRemoteTimeout;
  std::chrono::milliseconds stop_wait = kOwnWorkerStopWait;
};

// The same call on an `rclone rcd` started for it on 127.0.0.1 (port chosen
// by the system, credentials random and in the environment) and stopped
// afterwards.
[[nodiscard]] Status create_remote_with_own_worker(const std::string& name,
                                                   const std::string& rclone_type,
                                                   const ProviderParams& params,
                                                   const RcloneCommandFactory& rclone,
                                                   const OwnWorkerOptions& options = {});

// "{prefix}: {error}", or for an rclone without the backend "{prefix}: "
// and the plain statement of what is missing.
[[nodiscard]] std::string creation_failure_text(std::string_view prefix,
                                                std::string_view rclone_type,
                                                const sidecar::RcError& error);

// Replaces every parameter value of four or more characters in `text`.
[[nodiscard]] std::string scrub_values(std::string text, const ProviderParams& params);

}  // namespace quorvane::commands::accounts
