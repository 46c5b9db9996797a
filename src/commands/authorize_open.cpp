// Opening the sign-in page in the user's browser.

#include "base/process.h"
#include "commands/authorize.h"
#include "telemetry/log.h"

namespace quorvane::commands::accounts {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::auth_session";
}  // namespace

Status open_auth_session_url(const std::string& url) {
  QV_INFO(kTarget, "open_auth_session_url: url={}", url);
  process::Command cmd("xdg-open");
  cmd.arg(url);
  cmd.set_stdin(process::Stdio::inherit())
      .set_stdout(process::Stdio::inherit())
      .set_stderr(process::Stdio::inherit())
      // The browser it starts is the user's; it outlives this call.
      .kill_on_drop(false);
  auto child = process::Child::spawn(cmd);
  if (!child) return err(child.error().message);
  return ok();
}

}  // namespace quorvane::commands::accounts
