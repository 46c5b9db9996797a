/*
 * Lists and creates rclone remotes, through a running remote-control worker or through an rclone
 * process started for the purpose. Listing asks the worker first and falls back to the command
 * line. Creation is one request shared by both routes; the second route starts a private worker,
 * reads its port from the log, sends the request and stops it again. One deadline spans that start
 * and the request. Provider values are scrubbed from the error at the shared request, so both
 * routes return text that has passed through the same replacement.
 */
#include "commands/account_rclone.h"

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/uuid.h"
#include "commands/account_activity.h"
#include "commands/account_lines.h"
#include "sidecar/config_security.h"
#include "sidecar/rc_client.h"
#include "sidecar/rclone_binary.h"
#include "telemetry/log.h"

namespace quorvane::commands::accounts {
namespace {

using Clock = std::chrono::steady_clock;

// Shorter values ("true", "22") are not secrets, and replacing them would
// garble the message.
constexpr std::size_t kMinScrubbedLength = 4;

// What `rclone rcd` logs once its remote control listens.
constexpr std::string_view kServingMarker = "Serving remote control on http://127.0.0.1:";

// Remote-control settings an inherited environment could slip into the
// worker of its own (no authentication, a file server, the web GUI).
constexpr std::string_view kInheritedRcVariables[] = {
    "RCLONE_RC_ADDR",     "RCLONE_RC_NO_AUTH", "RCLONE_RC_SERVE",
    "RCLONE_RC_WEB_GUI",  "RCLONE_RC_USER",    "RCLONE_RC_PASS",
    "RCLONE_RC_HTPASSWD", "RCLONE_RC_FILES",   "RCLONE_RC_USER_FROM_HEADER",
};

// Empty lines in the middle are kept, but a final line break adds no empty entry: "a:\nb:\n" gives
// "a:" and "b:", since the search then starts at 6, the length of the text.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Parsing stops at the first character that is not a digit, so "...127.0.0.1:41873/" gives 41873.
// Port 0, values above 65535 and numbers too large for unsigned give nothing, and the caller goes
// on to the next line.
std::optional<std::uint16_t> serving_port(std::string_view line) {
  const auto at = line.find(kServingMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kServingMarker.size());
  unsigned value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end == rest.data() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// SIGTERM gives rclone the grace period to end by itself. If it is still running, or waiting
// failed, SIGKILL follows, and the last wait collects the exit status so that no zombie remains.
void stop_child(process::Child& child, std::chrono::milliseconds grace) {
  (void)child.kill(SIGTERM);
  auto waited = child.wait(grace);
  if (!waited || !waited->has_value()) {
    (void)child.kill(SIGKILL);
    (void)child.wait();
  }
}

}  // namespace

// Each call builds a fresh command with the configuration security applied, so callers can add
// their own arguments and environment without affecting one another.
RcloneCommandFactory default_rclone_command() {
  return []() -> Result<process::Command, std::string> {
    process::Command cmd(sidecar::rclone_binary::rclone_program());
    if (auto applied = sidecar::config_security::apply_to_command(cmd); !applied) {
      return err(std::move(applied).error());
    }
    return cmd;
  };
}

// An error from the worker is only logged; the caller sees an error only if the command line fails
// too. Both routes strip the remote suffix, so the names compare equal whichever one answered.
Result<std::vector<std::string>, std::string> list_rclone_remotes(
    const sidecar::RcClient& rc, const RcloneCommandFactory& rclone,
    std::chrono::milliseconds cli_timeout) {
  auto listed = rc.list_remotes();
  if (listed) return strip_remote_suffix(*listed);
  QV_WARN(kLogTarget, "RC listremotes failed ({}), falling back to rclone CLI",
          listed.error().to_string());

  auto cmd = rclone();
  if (!cmd) return err(std::move(cmd).error());
  cmd->arg("listremotes");
  // With no input to read, rclone cannot sit waiting for an answer typed at a terminal.
  cmd->set_stdin(process::Stdio::null());
  process::RunOptions run;
  run.timeout = cli_timeout;
  auto out = process::run(*cmd, run);
  if (!out) return err(fmt::format("Failed to run rclone listremotes: {}", out.error().message));
  // Checked before the exit status, so that running out of time gets its own message. The limit is
  // cut to whole seconds there: 1500 ms reads as "1 s".
  if (out->timed_out) {
    return err(fmt::format("rclone listremotes failed: no answer within {} s",
                           std::chrono::duration_cast<std::chrono::seconds>(cli_timeout).count()));
  }
  if (!out->status.success()) {
    const std::string text(trim_blank(utf8_lossy(out->stderr_text)));
    if (text.empty()) return err("rclone listremotes failed with unknown error");
    return err(fmt::format("rclone listremotes failed: {}", text));
  }
  return strip_remote_suffix(split_lines(utf8_lossy(out->stdout_text)));
}

std::string scrub_values(std::string text, const ProviderParams& params) {
  // Longest first, so a value that contains another is replaced whole.
  std::vector<std::string_view> secrets;
  for (const auto& [key, value] : params) {
    if (value.size() >= kMinScrubbedLength) secrets.push_back(value);
  }
  // With the values "pass" and "password1", replacing the shorter one first would leave "word1"
  // readable in the message.
  std::sort(secrets.begin(), secrets.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  constexpr std::string_view kMark = "<redacted>";
  for (std::string_view secret : secrets) {
    // The search resumes behind the inserted mark. Otherwise a value such as "redacted" would be
    // found inside the mark again and the loop would not end.
    for (auto pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + kMark.size())) {
      text.replace(pos, secret.size(), kMark);
    }
  }
  return text;
}

// "obscure" has rclone store password values in its obscured form, and "nonInteractive" keeps it
// from asking questions nobody could answer. The error keeps its kind and only its text is
// scrubbed, because callers still choose by kind.
Result<void, sidecar::RcError> create_remote_on_worker(const sidecar::RcClient& rc,
                                                       const std::string& name,
                                                       const std::string& rclone_type,
                                                       const ProviderParams& params) {
  nlohmann::json parameters = nlohmann::json::object();
  for (const auto& [key, value] : params) parameters[key] = value;
  const nlohmann::json body = {{"name", name},
                               {"type", rclone_type},
                               {"parameters", std::move(parameters)},
                               {"opt", {{"obscure", true}, {"nonInteractive", true}}}};
  auto created = rc.call("config/create", body);
  if (created) return ok();
  const sidecar::RcError& e = created.error();
  return err(sidecar::RcError(e.kind(), scrub_values(e.text(), params)));
}

Status create_remote_with_own_worker(const std::string& name, const std::string& rclone_type,
                                     const ProviderParams& params,
                                     const RcloneCommandFactory& rclone,
                                     const OwnWorkerOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  auto cmd = rclone();
  if (!cmd) return err(std::move(cmd).error());
  // The credentials are new for each run, and they go through the environment because a command
  // line can be seen in the process list.
  const std::string user = uuid::new_v4();
  const std::string pass = uuid::new_v4();
  cmd->args({"rcd", "--rc-addr=127.0.0.1:0"});
  // The removal must come before the two settings below: RCLONE_RC_USER and RCLONE_RC_PASS are in
  // the list too and would otherwise be wiped.
  for (std::string_view var : kInheritedRcVariables) cmd->env_remove(std::string(var));
  cmd->env("RCLONE_RC_USER", user).env("RCLONE_RC_PASS", pass);
  cmd->set_stdin(process::Stdio::null())
      .set_stdout(process::Stdio::null())
      .set_stderr(process::Stdio::piped());

  auto spawned = process::Child::spawn(*cmd);
  if (!spawned) return err(fmt::format("Failed to run rclone rcd: {}", spawned.error().message));
  process::Child child = std::move(spawned).value();
  process::OwnedFd stderr_fd = child.take_stderr();
  if (!stderr_fd) return err("Failed to capture rclone rcd stderr");

  PipeLineReader reader(std::move(stderr_fd));
  std::optional<std::uint16_t> port;
  // Holds the last line that was not blank, which usually says why rclone gave up and is quoted if
  // it ends before serving.
  std::string last_line;
  while (!port) {
    std::string line, error;
    switch (reader.next(line, error, deadline)) {
      case PipeLineReader::Outcome::Line:
        // Port 0 in the address lets the system choose a free port, so this log line is where the
        // real number is learned. Lines without the marker leave the port empty and the loop
        // continues.
        port = serving_port(line);
        if (!trim_blank(line).empty()) last_line = std::string(trim_blank(utf8_lossy(line)));
        break;
      case PipeLineReader::Outcome::TimedOut:
        stop_child(child, options.stop_wait);
        return err(std::string(kCreateTimedOut));
      case PipeLineReader::Outcome::End:
      case PipeLineReader::Outcome::Failed:
        stop_child(child, options.stop_wait);
        return err(fmt::format("rclone rcd ended before it was ready: {}",
                               last_line.empty() ? error : last_line));
    }
  }
  // Its log is not needed but must keep flowing, or rclone blocks on a full pipe.
  std::thread drain([r = std::move(reader)]() mutable {
    std::string line, error;
    while (r.next(line, error) == PipeLineReader::Outcome::Line) {
    }
  });

  sidecar::RcClientOptions rc_options;
  // The request gets what the start left over: 30 s in total with 2 s used leaves 28 s. The lower
  // bound of 1 ms keeps the value positive when the deadline has just passed.
  rc_options.request_timeout =
      std::max(std::chrono::milliseconds(1),
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  Result<void, sidecar::RcError> created = ok();
  {
    sidecar::RcClient client(port.value(), user, pass, rc_options);
    created = create_remote_on_worker(client, name, rclone_type, params);
  }
  // The worker has to stop before the join. The drain thread reads without a deadline and ends
  // when the pipe closes, so joining first would wait on a worker that is still serving.
  stop_child(child, options.stop_wait);
  drain.join();

  if (created) return ok();
  // A connection error after the deadline is the request's own time-out showing, so it is reported
  // as such; an earlier one keeps its text.
  if (created.error().kind() == sidecar::RcError::Kind::Connection && Clock::now() >= deadline) {
    return err(std::string(kCreateTimedOut));
  }
  return err(creation_failure_text("Failed to create remote", rclone_type, created.error()));
}

// An rclone build that lacks the backend gets its own explanation naming the type; other errors
// are passed on after the prefix.
std::string creation_failure_text(std::string_view prefix, std::string_view rclone_type,
                                  const sidecar::RcError& error) {
  const std::string text = error.to_string();
  if (is_missing_backend_error(text)) {
    return fmt::format("{}: {}", prefix, missing_backend_text(rclone_type));
  }
  return fmt::format("{}: {}", prefix, text);
}

}  // namespace quorvane::commands::accounts
