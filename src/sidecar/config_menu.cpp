/*
 * Drives rclone's interactive config menu as a child process, giving a fixed list of answers as
 * the prompts appear. run reads both output streams, recognises a prompt by how the output ends,
 * checks that it is of the kind the next answer is meant for, and only then writes that answer.
 * One deadline covers the whole exchange, including the wait for the exit. Success needs every
 * answer used and a successful exit status.
 */
#include "sidecar/config_menu.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include "sidecar/http_text.h"

namespace quorvane::sidecar::config_menu {
namespace {

using Clock = std::chrono::steady_clock;

// Nothing of a transcript beyond this reaches an error text.
constexpr std::size_t kTranscriptTail = 600;

// A prompt leaves the cursor on its line, so only the end of the text counts. "password:" must
// begin a line: "Enter password:" does not match. A prompt split over two reads matches once its
// last byte has arrived.
std::optional<Prompt> prompt_at_end(std::string_view out) {
  if (out.ends_with("> ")) return Prompt::Menu;
  if (out == "password:" || out.ends_with("\npassword:")) return Prompt::Password;
  return std::nullopt;
}

std::string tail(const std::string& text) {
  const std::string clean = http_text::utf8_lossy(text);
  if (clean.size() <= kTranscriptTail) return clean;
  std::string_view v(clean);
  // The cut can fall inside a UTF-8 character, so continuation bytes left at the front are dropped
  // as well and the tail starts with a whole character.
  v.remove_prefix(clean.size() - kTranscriptTail);
  while (!v.empty() && (static_cast<unsigned char>(v.front()) & 0xC0) == 0x80) v.remove_prefix(1);
  return fmt::format("...{}", v);
}

// Writes to rclone's stdin. rclone may have exited already: the write then
// fails with EPIPE instead of the signal ending this whole process.
Status write_all(int fd, std::string_view data) {
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  Status result = ok();
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = err(process::os_error_text(errno));
      if (errno == EPIPE) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_only, nullptr, &zero);  // drop the pending SIGPIPE
      }
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // The mask is restored only after a pending SIGPIPE was taken; otherwise the signal would be
  // delivered here.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

}  // namespace

// The path through rclone's menu for a config that has no password yet: set a password, add it,
// enter it and confirm it, return to the main menu, quit. The order and the kinds both matter,
// because run compares each prompt with its entry.
std::vector<Answer> add_password_answers(const std::string& password) {
  return {{Prompt::Menu, "s"},          {Prompt::Menu, "a"}, {Prompt::Password, password},
          {Prompt::Password, password}, {Prompt::Menu, "q"}, {Prompt::Menu, "q"}};
}

Status run(const process::Command& command, const std::vector<Answer>& answers,
           std::chrono::milliseconds timeout) {
  // A newline ends an answer, so one inside the text would be read as two answers and shift all
  // that follow. This is checked before the child starts.
  for (const auto& a : answers) {
    if (a.text.find('\n') != std::string::npos || a.text.find('\r') != std::string::npos) {
      return err(std::string("an answer for rclone's config menu holds a line break"));
    }
  }
  process::Command cmd = command;
  cmd.set_stdin(process::Stdio::piped())
      .set_stdout(process::Stdio::piped())
      .set_stderr(process::Stdio::piped());
  auto spawned = process::Child::spawn(cmd);
  if (!spawned) return err(spawned.error().message);
  process::Child child = std::move(spawned).value();
  process::OwnedFd in = child.take_stdin();
  process::OwnedFd out = child.take_stdout();
  process::OwnedFd errs = child.take_stderr();

  const auto deadline = Clock::now() + timeout;
  std::string transcript;    // everything rclone printed, for error texts
  std::string since_answer;  // both streams since the last answer, for prompt matching
  std::string stderr_text;
  std::size_t next = 0;

  // Kills the child and gives it up to 2 seconds to be reaped before the error is built. The
  // standard error part is added only when there was any.
  auto fail = [&](std::string what) -> Status {
    (void)child.kill(SIGKILL);
    (void)child.wait(std::chrono::milliseconds(2000));
    std::string detail = tail(transcript);
    if (!stderr_text.empty()) detail += fmt::format(" stderr: {}", tail(stderr_text));
    return err(fmt::format("{}; rclone said: {}", what, detail));
  };

  while (out.valid() || errs.valid()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // poll would wait without end on a negative timeout, so this check comes first. Fractions are
    // cut off: 0.4 ms left counts as 0 and fails.
    if (left.count() <= 0) {
      return fail(fmt::format("rclone's config menu did not finish within {}ms", timeout.count()));
    }
    // poll skips entries with a negative descriptor, which is how a closed stream drops out while
    // the other is still read.
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {errs.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(process::os_error_text(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both just close this stream; whether the run succeeded is
      // decided after the loop.
      if (n <= 0) {
        (i == 0 ? out : errs).reset();
        continue;
      }
      // rclone prints its menus on stdout but its password prompts on stderr.
      (i == 0 ? transcript : stderr_text).append(buf, static_cast<std::size_t>(n));
      since_answer.append(buf, static_cast<std::size_t>(n));
      const auto prompt = prompt_at_end(since_answer);
      if (!prompt) continue;
      // This also keeps the index below within the list.
      if (next >= answers.size()) return fail("rclone's config menu asked for more than expected");
      if (*prompt != answers[next].prompt) {
        return fail(
            fmt::format("rclone's config menu asked for {} where {} was expected",
                        *prompt == Prompt::Menu ? "a menu choice" : "a password",
                        answers[next].prompt == Prompt::Menu ? "a menu choice" : "a password"));
      }
      if (auto w = write_all(in.get(), answers[next].text + "\n"); !w) {
        return fail(fmt::format("could not answer rclone's config menu: {}", w.error()));
      }
      ++next;
      // Starting afresh lets a second "password:" match even without a newline before it, since it
      // is then the whole text.
      since_answer.clear();
      if (next == answers.size()) in.reset();  // nothing more to say: EOF
    }
  }

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The streams may close right at the deadline; the wait still gets at least 1 ms to collect the
  // exit status.
  auto status = child.wait(std::max(left, std::chrono::milliseconds(1)));
  if (!status) return fail(status.error().message);
  if (!status->has_value()) {
    return fail(fmt::format("rclone's config menu did not finish within {}ms", timeout.count()));
  }
  // Checked before the exit status, because a child that ends early can still report success with
  // answers left unused.
  if (next < answers.size()) {
    return fail(fmt::format("rclone's config menu ended after {} of {} answers ({})", next,
                            answers.size(), (*status)->to_string()));
  }
  if (!(*status)->success()) {
    return fail(fmt::format("rclone's config menu failed ({})", (*status)->to_string()));
  }
  return ok();
}

}  // namespace quorvane::sidecar::config_menu
