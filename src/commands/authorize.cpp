/*
 * Obtains an OAuth token by running `rclone authorize`, then writes the remote that carries it.
 * The calling thread reads the child's stdout for the token line while a second thread reads
 * stderr; both feed one shared SignInSession, which has the announced page opened and remembers
 * causes of failure seen on stderr. The child is ended before the result is chosen.
 * create_oauth_remote then adds the token, and for OneDrive the drive, to the parameters and
 * creates the remote on the running worker or on one started for the purpose.
 */
#include "commands/authorize.h"

#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "commands/account_activity.h"
#include "commands/account_lines.h"
#include "sidecar/rc_client.h"
#include "telemetry/log.h"

namespace quorvane::commands::accounts {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAuthorizationUrlPrefixes[] = {
    "http://127.0.0.1:53682/auth?",
    "http://localhost:53682/auth?",
};
constexpr std::string_view kPortInUse = "address already in use";
// The start of kNoToken, for the texts that can name the cause.
constexpr std::string_view kNoTokenCause = "Could not extract token from OAuth response";
// Where an announced address ends: white space, or a character no URL holds.
constexpr std::string_view kUrlEnd = " \t\r\n\f\v\"'<>";

// What the two readers of one `rclone authorize` share.
struct SignInSession {
  explicit SignInSession(UrlOpener open) : opener(std::move(open)) {}

  // Opens the sign-in page the first time it is announced, on either pipe.
  void offer(std::string_view line) {
    auto url = find_authorization_url(line);
    if (!url) return;
    {
      // Both readers can see the same address; inserting it under the lock lets just the first one
      // through. The opener runs after the lock is released, so a slow desktop call does not hold
      // up the other reader.
      std::lock_guard lock(mutex);
      if (!opened.insert(*url).second) return;
    }
    (void)opener(*url);
  }

  // The flags only go from false to true, so one matching line anywhere in the output is enough.
  // They are read once the child has ended, to choose the error text.
  void note_stderr(std::string_view line) {
    std::lock_guard lock(mutex);
    if (is_missing_backend_error(line)) missing_backend = true;
    if (line.find(kPortInUse) != std::string_view::npos) port_in_use = true;
  }

  void finish_stderr() {
    {
      // Set under the lock, so that a waiter cannot miss the change between its test and its
      // sleep.
      std::lock_guard lock(mutex);
      stderr_done = true;
    }
    done_cv.notify_all();
  }

  bool wait_stderr(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // Returns at once if the reader is already done, and false when the limit passes first.
    return done_cv.wait_for(lock, limit, [this] { return stderr_done; });
  }

  const UrlOpener opener;
  // Guards the members below. The opener is const and is called without it.
  std::mutex mutex;
  std::condition_variable done_cv;
  // Compared as whole texts: the same page with a different query counts as new and is opened too.
  std::set<std::string> opened;
  bool missing_backend = false;
  bool port_in_use = false;
  bool stderr_done = false;
};

// Shares ownership of the session because this thread may be detached and outlive
// run_rclone_authorize. Each way out of the loop must reach finish_stderr, or the caller waits the
// full drain time.
void watch_authorize_stderr(const std::shared_ptr<SignInSession>& session, PipeLineReader reader) {
  std::string line, error;
  while (reader.next(line, error) == PipeLineReader::Outcome::Line) {
    // Ends the watching without reporting an error, just as the end or a failure of the pipe does.
    if (!is_valid_utf8(line)) break;
    const std::string_view trimmed = trim_blank(line);
    QV_INFO(kLogTarget, "rclone authorize stderr: {}", trimmed);
    session->note_stderr(trimmed);
    session->offer(trimmed);
  }
  session->finish_stderr();
}

}  // namespace

std::optional<std::string> find_authorization_url(std::string_view line) {
  // npos is the largest size_t, so std::min keeps the earliest match and the value stays npos when
  // neither prefix occurs.
  std::size_t best = std::string_view::npos;
  for (std::string_view prefix : kAuthorizationUrlPrefixes) {
    best = std::min(best, line.find(prefix));
  }
  if (best == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(best);
  // A line ending in `auth?state=ab" now` is cut at the quote, leaving `auth?state=ab`. Without an
  // end character find_first_of gives npos and substr takes the whole rest.
  return std::string(rest.substr(0, rest.find_first_of(kUrlEnd)));
}

// A test of shape, not a parse: a line that passes may still be malformed JSON. A leading blank
// would hide the brace, hence the trimmed input.
bool is_token_line(std::string_view trimmed_line) {
  return !trimmed_line.empty() && trimmed_line.front() == '{' &&
         trimmed_line.find("access_token") != std::string_view::npos;
}

std::vector<std::string> authorize_arguments(std::string_view rclone_type,
                                             const ProviderParams& params) {
  // rclone is told not to open a browser because SignInSession::offer does it; otherwise the page
  // could open twice.
  std::vector<std::string> args = {"authorize", "--auth-no-open-browser"};
  if (rclone_type == "drive") {
    // One argument, so a value starting with '-' stays a value.
    if (auto it = params.find("scope"); it != params.end()) {
      args.push_back("--drive-scope=" + it->second);
    }
  }
  // Ends the options, so the type is read as a positional argument whatever it begins with.
  args.emplace_back("--");
  args.emplace_back(rclone_type);
  return args;
}

Result<std::string, std::string> run_rclone_authorize(const RcloneCommandFactory& rclone,
                                                      const std::string& rclone_type,
                                                      const ProviderParams& params,
                                                      const AuthorizeOptions& options) {
  auto cmd = rclone();
  if (!cmd) return err(std::move(cmd).error());
  cmd->args(authorize_arguments(rclone_type, params));
  // With no input, a prompt from rclone meets end of file instead of waiting for an answer. Both
  // outputs are piped because the page may be announced on either.
  cmd->set_stdin(process::Stdio::null())
      .set_stdout(process::Stdio::piped())
      .set_stderr(process::Stdio::piped());
  auto spawned = process::Child::spawn(*cmd);
  if (!spawned) {
    return err(fmt::format("Failed to run rclone authorize: {}", spawned.error().message));
  }
  process::Child child = std::move(spawned).value();
  process::OwnedFd out_fd = child.take_stdout();
  if (!out_fd) return err(std::string("Failed to capture rclone authorize stdout"));
  process::OwnedFd err_fd = child.take_stderr();
  if (!err_fd) return err(std::string("Failed to capture rclone authorize stderr"));

  auto session = std::make_shared<SignInSession>(
      options.open_url ? options.open_url : UrlOpener(open_auth_session_url));
  // Started before stdout is read, so that a child filling the stderr pipe cannot stall while this
  // thread waits for the token. From here to the join or detach there must be no early return:
  // destroying a joinable std::thread terminates the program.
  std::thread stderr_task(watch_authorize_stderr, session, PipeLineReader(std::move(err_fd)));

  enum class Ending { Token, ReadFailed, EndOfOutput, TimedOut };
  Ending ending = Ending::EndOfOutput;
  std::string token;
  std::string read_error;
  PipeLineReader reader(std::move(out_fd));
  // One fixed deadline for the whole sign-in, so further output lines do not extend the wait.
  const auto deadline = Clock::now() + options.token_timeout;
  // The flag ends the loop because a `break` inside the switch leaves only the switch.
  for (bool reading = true; reading;) {
    std::string line;
    switch (reader.next(line, read_error, deadline)) {
      case PipeLineReader::Outcome::TimedOut:
        ending = Ending::TimedOut;
        reading = false;
        break;
      case PipeLineReader::Outcome::Failed:
        ending = Ending::ReadFailed;
        reading = false;
        break;
      case PipeLineReader::Outcome::End:
        ending = Ending::EndOfOutput;
        reading = false;
        break;
      case PipeLineReader::Outcome::Line: {
        // Unlike on stderr, invalid UTF-8 here fails the sign-in, since the token is expected on
        // this pipe.
        if (!is_valid_utf8(line)) {
          read_error = std::string(kInvalidUtf8);
          ending = Ending::ReadFailed;
          reading = false;
          break;
        }
        const std::string_view trimmed = trim_blank(line);
        session->offer(trimmed);
        if (is_token_line(trimmed)) {
          token = std::string(trimmed);
          ending = Ending::Token;
          reading = false;
        }
        break;
      }
    }
  }

  switch (ending) {
    case Ending::Token:
      QV_INFO(kLogTarget, "Token captured, terminating rclone authorize process");
      break;
    case Ending::TimedOut:
      QV_WARN(kLogTarget, "OAuth timed out; terminating rclone authorize process");
      break;
    default:
      QV_WARN(kLogTarget, "OAuth token extraction failed; terminating rclone authorize process");
      break;
  }
  // rclone keeps its sign-in server on port 53682 until it ends.
  if (child.kill(SIGKILL)) (void)child.wait();
  (void)child.wait();
  // join() has no time limit, so the flag is waited for first; once it is set the thread has
  // nothing left to do but return.
  if (session->wait_stderr(options.stderr_drain)) {
    stderr_task.join();
  } else {
    // Something else holds the pipe open; the reader ends when it closes.
    stderr_task.detach();
  }

  switch (ending) {
    case Ending::Token:
      return token;
    case Ending::TimedOut:
      return err(std::string(kOAuthTimedOut));
    case Ending::ReadFailed:
      return err(std::move(read_error));
    case Ending::EndOfOutput:
      break;
  }
  // The lock is still needed, as a detached reader may be setting the flags now. If both were
  // seen, the missing backend is the cause that is told.
  std::lock_guard lock(session->mutex);
  if (session->missing_backend) {
    return err(fmt::format("{}: {}", kNoTokenCause, missing_backend_text(rclone_type)));
  }
  if (session->port_in_use) {
    return err(fmt::format(
        "{}: another sign-in is still waiting on 127.0.0.1:53682; finish or close it first.",
        kNoTokenCause));
  }
  return err(std::string(kNoToken));
}

Status create_oauth_remote(const sidecar::RcClient& rc, const RcloneCommandFactory& rclone,
                           const std::string& remote_name, const std::string& rclone_type,
                           const ProviderParams& params, const AuthorizeOptions& options) {
  QV_INFO(kLogTarget, "Running rclone authorize {}", rclone_type);
  auto token = run_rclone_authorize(rclone, rclone_type, params, options);
  if (!token) return err(std::move(token).error());

  ProviderParams remote_params = params;
  if (rclone_type == "onedrive") {
    QV_INFO(kLogTarget, "Discovering OneDrive drive via Graph API");
    // A failed lookup does not end the sign-in: the remote is then written with the type
    // "personal" and with no drive_id beyond one the caller's parameters may hold.
    auto drive = discover_onedrive_drive(*token, options.graph);
    if (drive) {
      QV_INFO(kLogTarget, "OneDrive drive discovered: id={}, type={}", drive->id, drive->type);
      remote_params["drive_id"] = drive->id;
      remote_params["drive_type"] = drive->type;
    } else {
      QV_WARN(kLogTarget,
              "Failed to discover OneDrive drive: {}. Will write config without drive_id.",
              drive.error());
      remote_params["drive_type"] = "personal";
    }
  }
  // Set last, so the fresh token replaces any the parameters already carried.
  remote_params["token"] = *token;

  // The choice is made once: a creation that fails on the running worker is returned as an error
  // and not tried again on a separate one.
  if (rc.noop()) {
    QV_INFO(kLogTarget, "Creating remote '{}' via rclone remote control", remote_name);
    auto created = create_remote_on_worker(rc, remote_name, rclone_type, remote_params);
    if (!created) {
      return err(creation_failure_text("Failed to create remote", rclone_type, created.error()));
    }
    QV_INFO(kLogTarget, "Remote '{}' created successfully via remote control", remote_name);
    return ok();
  }
  QV_INFO(kLogTarget, "Creating remote '{}' via rclone CLI", remote_name);
  if (auto created = create_remote_with_own_worker(remote_name, rclone_type, remote_params, rclone,
                                                   options.own_worker);
      !created) {
    return created;
  }
  QV_INFO(kLogTarget, "Remote '{}' created successfully via CLI", remote_name);
  return ok();
}

}  // namespace quorvane::commands::accounts
