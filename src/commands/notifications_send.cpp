/*
 * Sends one desktop notification by running notify-send as a child process and waiting for it
 * without holding a runtime worker. The options name the program, the deadline and the folders
 * searched for an icon; they come from the application's state or are derived from the
 * executable's location. send builds the arguments, spawns the child and lets collect gather its
 * output and exit status under the deadline. Failures of the child, from spawn to exit code, pass
 * through one helper that logs the text and returns it as the error.
 */
#include "commands/notifications_send.h"

#include <unistd.h>

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <system_error>

#include "app/app_handle.h"
#include "base/process.h"
#include "runtime/runtime.h"
#include "safety/path_text.h"
#include "telemetry/log.h"

namespace quorvane::commands {
namespace notifications {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorvane_lib::commands::notifications";

// Set to a non-empty text that is valid UTF-8.
bool env_is_set(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return false;
  const std::string_view text(value);
  // The lossy conversion replaces invalid sequences, so the text comes back unchanged only if it
  // was valid UTF-8.
  return safety::lossy_utf8(text) == text;
}

// Decodes first, then cuts whitespace at both ends: "  no bus\n" has its first kept character at 2
// and its last at 7, so six characters, "no bus", remain. Text of whitespace alone gives an empty
// string, which failure_text relies on.
std::string trimmed_text(std::string_view bytes) {
  const std::string text = safety::lossy_utf8(bytes);
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

struct ChildOutcome {
  process::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Appends to `out` until the writing end is closed. Both references must stay valid while the
// coroutine is suspended.
runtime::Task<void> read_to_end(asio::posix::stream_descriptor& pipe, std::string& out) {
  std::array<char, 4096> buffer{};
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await pipe.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    } catch (const std::system_error& e) {
      // Asio reports the end of the pipe as an error, so here it is the normal way out. Anything
      // else, including a cancelled read, goes on to the caller.
      if (e.code() == asio::error::eof) co_return;
      throw;
    }
    out.append(buffer.data(), n);
  }
}

// Drains both pipes and waits for the exit through the child's pidfd, all
// on the runtime; a deadline cancels any of these waits.
runtime::Task<ChildOutcome> collect(process::Child& child) {
  auto executor = co_await asio::this_coro::executor;
  // release gives the descriptor up to the stream, which closes it from then on.
  asio::posix::stream_descriptor out_pipe(executor, child.take_stdout().release());
  asio::posix::stream_descriptor err_pipe(executor, child.take_stderr().release());
  ChildOutcome outcome;
  using asio::experimental::awaitable_operators::operator&&;
  // Both pipes are read at the same time. Reading one to its end first could hang: a child that
  // fills the other pipe blocks on its write and never exits.
  co_await (read_to_end(out_pipe, outcome.stdout_bytes) &&
            read_to_end(err_pipe, outcome.stderr_bytes));

  // The descriptor is duplicated because the stream closes what it holds.
  const int pidfd = child.pidfd() >= 0 ? ::dup(child.pidfd()) : -1;
  if (pidfd >= 0) {
    asio::posix::stream_descriptor exited(executor, pidfd);
    // A pidfd becomes readable when its process exits, so this waits without blocking a thread.
    co_await exited.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }
  // Reaps the child: at once after the pidfd fired; without a pidfd the wait
  // runs on the blocking pool so no runtime worker is held.
  auto status =
      pidfd >= 0 ? child.wait() : co_await runtime::run_blocking([&child] { return child.wait(); });
  // Covers a wait that failed and one that gave no exit status. Both leave as exceptions, which
  // send turns into its "failed to wait" error.
  if (!status || !status.value()) {
    throw std::runtime_error(status ? std::string("no exit status")
                                    : std::move(status).error().message);
  }
  outcome.status = **status;
  co_return outcome;
}

// Prefers stderr and falls back to stdout when stderr is blank. Code 1 with "no bus\n" on stderr
// gives "notify-send exited with code 1: no bus"; a child that ended without an exit code shows
// "signal" in place of the number.
std::string failure_text(const ChildOutcome& outcome) {
  const std::string code =
      outcome.status.code ? std::to_string(*outcome.status.code) : std::string("signal");
  std::string output = trimmed_text(outcome.stderr_bytes);
  if (output.empty()) output = trimmed_text(outcome.stdout_bytes);
  if (output.empty()) return fmt::format("notify-send exited with code {} without output", code);
  return fmt::format("notify-send exited with code {}: {}", code, output);
}

Result<bool, std::string> fail(std::string message) {
  QV_WARN(kTarget, "{}", message);
  return err(std::move(message));
}

}  // namespace

// A path relative to the executable's folder, fixed at build time by a macro.
std::string_view resource_from_executable() { return QUORVANE_RESOURCE_FROM_BIN; }

NotifySendOptions NotifySendOptions::for_executable(const fs::path& exe) {
  NotifySendOptions options;
  const fs::path folder = exe.parent_path();
  std::error_code ec;
  // Folds any ".." by text alone, without following symlinks: "../share/x" seen from /usr/bin
  // would become /usr/share/x.
  const fs::path installed = (folder / resource_from_executable()).lexically_normal();
  // Set only when the folder exists; otherwise it is left as it was, while the development folder
  // is set regardless.
  if (fs::is_directory(installed, ec)) options.resource_dir = installed;
  options.development_dir = folder;
  return options;
}

NotifySendOptions NotifySendOptions::defaults() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without the executable's path no folder can be derived, so the options stay at their initial
  // values.
  if (ec) return NotifySendOptions{};
  return for_executable(exe);
}

NotifySendOptions options_from_state(app::AppHandle& app) {
  // Options registered in the application's state win over those derived from the executable.
  if (auto managed = app.try_state<NotifySendOptions>()) return *managed;
  return NotifySendOptions::defaults();
}

// The order is the preference, since first_existing_path takes the first hit: resource folder
// before development folder, and in each place 128x128.png before icon.png. With neither folder
// the list is empty.
std::vector<fs::path> icon_candidates(const std::optional<fs::path>& resource_dir,
                                      const std::optional<fs::path>& development_dir) {
  std::vector<fs::path> out;
  if (resource_dir) {
    out.push_back(*resource_dir / "icons" / "128x128.png");
    out.push_back(*resource_dir / "128x128.png");
    out.push_back(*resource_dir / "icons" / "icon.png");
    out.push_back(*resource_dir / "icon.png");
  }
  if (development_dir) {
    out.push_back(*development_dir / "icons" / "128x128.png");
    out.push_back(*development_dir / "icons" / "icon.png");
  }
  return out;
}

std::optional<fs::path> first_existing_path(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    // With an error code, a path that cannot be examined counts as missing instead of throwing.
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
  }
  return std::nullopt;
}

// With no icon, title "Hi" and body "-5 files", the result is "--", "Hi", "-5 files", and the body
// is not read as an option.
std::vector<std::string> notify_send_args(const std::optional<fs::path>& icon,
                                          const std::string& title, const std::string& body) {
  std::vector<std::string> args;
  if (icon) {
    args = {"--hint", "string:image-path:" + icon->string(), "--icon", "dialog-information"};
  }
  // Everything after "--" is text, whatever it starts with.
  args.insert(args.end(), {"--", title, body});
  return args;
}

runtime::Task<Result<bool, std::string>> send(NotifySendOptions options, std::string title,
                                              std::string body) {
  // Warns only if both variables are unusable, and the send goes on regardless.
  if (!env_is_set("DISPLAY") && !env_is_set("WAYLAND_DISPLAY")) {
    QV_WARN(kTarget,
            "notify_send_linux called without DISPLAY/WAYLAND_DISPLAY; desktop notifications may "
            "be unavailable");
  }
  if (!env_is_set("DBUS_SESSION_BUS_ADDRESS")) {
    QV_WARN(kTarget,
            "notify_send_linux called without DBUS_SESSION_BUS_ADDRESS; notification daemon may "
            "be unreachable");
  }

  const auto icon =
      first_existing_path(icon_candidates(options.resource_dir, options.development_dir));
  if (icon) {
    QV_DEBUG(kTarget, "notify-send using image-path hint icon: {}", safety::path_text(*icon));
  } else {
    QV_WARN(kTarget, "notify-send icon not found; sending without custom icon");
  }

  process::Command command(options.program);
  command.args(notify_send_args(icon, title, body))
      .set_stdout(process::Stdio::piped())
      .set_stderr(process::Stdio::piped());
  auto child = process::Child::spawn(command);
  if (!child)
    co_return fail(fmt::format("failed to execute notify-send: {}", child.error().message));

  std::optional<ChildOutcome> outcome;
  try {
    // collect works on a reference to the child, so `child` has to outlive this await. The
    // deadline spans reading the output as well as the exit, and an empty result means that it
    // passed.
    outcome = co_await runtime::with_timeout(collect(*child), options.timeout);
  } catch (const std::exception& e) {
    co_return fail(fmt::format("failed to wait for notify-send: {}", e.what()));
  }
  if (!outcome) {
    // Dropping the handle kills the child and reaps it.
    co_return fail(fmt::format("notify-send did not exit within {} ms", options.timeout.count()));
  }
  // Running to the end is not enough: a non-zero code or a signal is a failure too.
  if (!outcome->status.success()) co_return fail(failure_text(*outcome));
  QV_DEBUG(kTarget, "notify-send succeeded for title='{}'", title);
  co_return true;
}

}  // namespace notifications

runtime::Task<Result<bool, std::string>> notify_send_linux(std::shared_ptr<app::AppHandle> app,
                                                           std::string title, std::string body) {
  // A null handle is allowed and gives the options derived from the executable.
  auto options =
      app ? notifications::options_from_state(*app) : notifications::NotifySendOptions::defaults();
  co_return co_await notifications::send(std::move(options), std::move(title), std::move(body));
}

}  // namespace quorvane::commands
