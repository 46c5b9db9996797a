/*
 * Turns a failed configuration set-up into a record, and that record into JSON or a refusal text.
 * The refusal looks the record up in the app's state, where start-up puts it only on failure.
 */
#include "shell/rclone_config_problem.h"

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "sidecar/config_security.h"

namespace quorvane::shell {

RcloneConfigProblem rclone_config_problem(const std::filesystem::path& data_dir,
                                          std::string error) {
  RcloneConfigProblem problem;
  problem.path = sidecar::config_security::config_file_in(data_dir);
  // Classify the error before the next line moves the string away.
  problem.unreadable = sidecar::config_security::is_unreadable_config_error(error);
  problem.detail = std::move(error);
  return problem;
}

nlohmann::ordered_json rclone_config_problem_json(
    const std::optional<RcloneConfigProblem>& problem) {
  if (!problem) return nullptr;
  nlohmann::ordered_json out;
  out["path"] = problem->path.string();
  out["unreadable"] = problem->unreadable;
  out["detail"] = problem->detail;
  return out;
}

std::optional<std::string> rclone_config_refusal(app::AppHandle& app) {
  auto problem = app.try_state<RcloneConfigProblem>();
  if (!problem) return std::nullopt;
  // The password is looked up on each call: a readable file with one gives nullopt, an unreadable
  // file refuses regardless.
  if (problem->unreadable || !sidecar::config_security::config_password()) return problem->detail;
  return std::nullopt;
}

}  // namespace quorvane::shell
