#pragma once
// What the start-up learnt when rclone's configuration file could not be
// made ready (garbage in it, cut short, a password that does not open it,
// no password at all). The program goes on without it; the page's accounts
// list says why, and adding an account is refused with the reason instead of
// failing on a worker that cannot use the file. The file itself is left as
// it is: it may be the user's only copy of their accounts.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::app {
class AppHandle;
}

namespace quorvane::shell {

struct RcloneConfigProblem {
  std::filesystem::path path;
  // config_security::initialize's error, as it was.
  std::string detail;
  // rclone itself cannot load the file.
  bool unreadable = false;
};

// The problem behind a failed config_security::initialize for the file of
// the data folder `data_dir`.
[[nodiscard]] RcloneConfigProblem rclone_config_problem(const std::filesystem::path& data_dir,
                                                        std::string error);

// account_config_problem's reply: {"path", "unreadable", "detail"}, or null
// when the start-up found none.
[[nodiscard]] nlohmann::ordered_json rclone_config_problem_json(
    const std::optional<RcloneConfigProblem>& problem);

// The reason an account cannot be added now: rclone cannot read its file,
// or has no password for it. Nothing when the start-up found no problem, or
// one that leaves rclone able to work (an unencrypted but readable file).
[[nodiscard]] std::optional<std::string> rclone_config_refusal(app::AppHandle& app);

}  // namespace quorvane::shell
