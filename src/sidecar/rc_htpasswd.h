#pragma once
// The worker's remote-control login as an htpasswd file. rclone checks
// --rc-user/--rc-pass with MD5-crypt on every request, about a quarter of a
// millisecond of the worker's one core, more than most calls cost it; the
// SHA-1 line of an htpasswd file costs it a few microseconds. The password is
// random and never reused, so its unsalted digest gives nothing away.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "sidecar/worker_link.h"

namespace quorvane::sidecar::rc_htpasswd {

// Beside the rclone configuration, in the program's private folder; one per
// worker, named for its port, as the application's and the terminal client's
// workers can run at once and rclone reads the file again when it changes.
[[nodiscard]] std::filesystem::path path_beside(const std::filesystem::path& rclone_config,
                                                std::uint16_t port);

// "<user>:{SHA}<base64 of the password's SHA-1>\n"; a user the file cannot
// hold (none, or one with ':' or a line break) is refused.
[[nodiscard]] Result<std::string, std::string> line_for(const RcCredentials& credentials);

// Replaces `file` with the line for `credentials`, mode 0600, in one rename;
// a missing folder is made with mode 0700.
[[nodiscard]] Status write(const std::filesystem::path& file, const RcCredentials& credentials);

}  // namespace quorvane::sidecar::rc_htpasswd
