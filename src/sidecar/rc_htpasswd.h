#pragma once
// The worker's remote-control login as an htpasswd file. rclone checks
// --rc-user/--rc-pass with MD5-crypt on every request, about a quarter of a
// millisecond of the worker's one core, more than most calls cost it; the
// SHA-1 line of an htpasswd file costs it a few microseconds. The password is
// random and never reused, so its unsalted digest gives nothing away.

#include <filesystem>
#include <string>

#include "base/result.h"
#include "sidecar/worker_link.h"

namespace quorvane::sidecar::rc_htpasswd {

// Beside the rclone configuration, in the program's private folder.
[[nodiscard]] std::filesystem::path path_beside(const std::filesystem::path& rclone_config);

// "<user>:{SHA}<base64 of the password's SHA-1>\n"; a user the file cannot
// hold (none, or one with ':' or a line break) is refused.
[[nodiscard]] Result<std::string, std::string> line_for(const RcCredentials& credentials);

// Replaces `file` with the line for `credentials`, mode 0600, in one rename.
[[nodiscard]] Status write(const std::filesystem::path& file, const RcCredentials& credentials);

}  // namespace quorvane::sidecar::rc_htpasswd
