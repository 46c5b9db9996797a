/*
 * Runs one rclone daemon at a time for a test and talks to it over HTTP. Remotes declared
 * beforehand gather in sections_, which start() writes to the configuration file before it
 * launches the daemon on a picked port and probes it until it answers. While child_ is set,
 * remote() goes through the daemon instead of the file and a second start() is refused; stopping,
 * killing or a failed start clears it. The random credentials made at construction go with each
 * request and also reveal a foreign server on the same port.
 */
#include "support/rclone_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One readiness probe; the daemon answers rc/noop in microseconds once up.
constexpr std::chrono::milliseconds kProbeTimeout{2000};
// start() looks for this text in an error to decide on a retry. It can come from rclone's own log
// or from the message start_once() builds after a 401, so both must keep this wording.
constexpr std::string_view kPortTaken = "address already in use";

// Yields two lowercase hex digits per byte, high half first: byte 0xA7 becomes "a7", and 4 bytes
// give 8 characters. The loop carries on after a short read and retries when getrandom returns an
// error.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

RcloneFixture::RcloneFixture() : RcloneFixture(Options{}) {}

RcloneFixture::RcloneFixture(Options options)
    : options_(std::move(options)),
      dir_("quorvane-rclone"),
      user_("qv-test-" + random_hex(4)),
      pass_(random_hex(16)) {
  dir_.mkdir("home/.config");
  dir_.mkdir("home/.cache");
  dir_.mkdir("remotes");
}

RcloneFixture::~RcloneFixture() { stop(); }

fs::path RcloneFixture::config_path() const { return dir_.file("rclone.conf"); }

std::string RcloneFixture::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string RcloneFixture::log() const { return dir_.read("rclone.log"); }

// A daemon that died by itself still has its pid reported here until is_running() or stop()
// notices and clears child_.
std::optional<pid_t> RcloneFixture::pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

// The folder is made first because both ways of creating the alias need its path. A refusal by the
// running daemon marks the test as failed, yet the folder is still returned.
fs::path RcloneFixture::remote(const std::string& name) {
  fs::path folder = dir_.mkdir(fs::path("remotes") / name);
  if (child_) {
    nlohmann::json body = {
        {"name", name}, {"type", "alias"}, {"parameters", {{"remote", folder.string()}}}};
    auto created = call_json("config/create", body);
    if (!created) ADD_FAILURE() << "config/create " << name << ": " << created.error();
  } else {
    remote_section(name, {{"type", "alias"}, {"remote", folder.string()}});
  }
  return folder;
}

// A section added while the daemon runs stays in sections_ until the next start() writes it out.
void RcloneFixture::remote_section(const std::string& name,
                                   std::vector<std::pair<std::string, std::string>> options) {
  sections_.emplace_back(name, std::move(options));
}

// Rebuilds the whole file from sections_, so remotes created through a running daemon are not part
// of what a later start() writes.
Status RcloneFixture::write_config() const {
  std::string text;
  for (const auto& [name, options] : sections_) {
    text += "[" + name + "]\n";
    for (const auto& [key, value] : options) text += key + " = " + value + "\n";
    text += "\n";
  }
  dir_.write("rclone.conf", text);
  // Reading the file back turns an incomplete write into an error here, before rclone starts with
  // a partial configuration.
  if (dir_.read("rclone.conf") != text) return err("could not write " + config_path().string());
  return ok();
}

Status RcloneFixture::start() {
  if (child_) return err("the rclone fixture is already running");
  if (auto written = write_config(); !written) return written;
  // This text survives when port_attempts is zero or less and the loop never runs.
  std::string last_error = "no port attempts configured";
  for (int attempt = 0; attempt < options_.port_attempts; ++attempt) {
    auto started = start_once();
    if (started) return ok();
    last_error = std::move(started).error();
    // Only a port taken between picking and binding is worth another try.
    if (last_error.find(kPortTaken) == std::string::npos) break;
  }
  return err(last_error);
}

// Makes one attempt on one port. Each failure after the spawn clears child_ before returning, so
// start() can call this again.
Status RcloneFixture::start_once() {
  auto port = options_.pick_port();
  if (!port) return err("no free loopback port");
  port_ = *port;

  const fs::path log_path = dir_.file("rclone.log");
  process::OwnedFd log_fd(open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log_fd) return err("cannot open " + log_path.string());
  // Attempts append to the same log. Remembering its end keeps an earlier attempt's "address
  // already in use" out of this attempt's error, where it would cause a pointless retry. With 300
  // bytes already logged, the error text starts at offset 300.
  const auto log_start = static_cast<std::size_t>(lseek(log_fd.get(), 0, SEEK_END));

  process::Command cmd(options_.rclone.string());
  cmd.args({"rcd", "--config", config_path().string(), "--rc-addr",
            "127.0.0.1:" + std::to_string(port_)});
  cmd.args(options_.extra_args);
  // Whatever RCLONE_* the developer's shell carries must not reach the daemon.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Entries look like NAME=value, so RCLONE_VERBOSE=1 is cut at the equals sign to remove
    // RCLONE_VERBOSE.
    if (entry.starts_with("RCLONE_")) cmd.env_remove(std::string(entry.substr(0, entry.find('='))));
  }
  // Credentials travel in the environment, never on the command line.
  cmd.env("RCLONE_RC_USER", user_).env("RCLONE_RC_PASS", pass_);
  cmd.env("HOME", dir_.file("home").string())
      .env("XDG_CONFIG_HOME", dir_.file("home/.config").string())
      .env("XDG_CACHE_HOME", dir_.file("home/.cache").string());
  for (const auto& [key, value] : options_.extra_env) cmd.env(key, value);
  cmd.set_stdout(process::Stdio::null())
      .set_stderr(process::Stdio::from_fd(log_fd.get()))
      .kill_on_parent_death();

  auto spawned = process::Child::spawn(cmd);
  if (!spawned)
    return err("cannot start " + options_.rclone.string() + ": " + spawned.error().message);
  // Stored before the first probe because kill_hard() and try_wait() below work through child_.
  child_.emplace(std::move(spawned).value());

  auto log_since_start = [&] { return log().substr(std::min(log_start, log().size())); };
  const auto deadline = Clock::now() + options_.ready_timeout;
  for (;;) {
    auto probe = http_post(base_url() + "rc/noop", "{}", user_, pass_, kProbeTimeout);
    if (probe && probe->http_status == 200) return ok();
    if (probe && probe->http_status == 401) {
      // Our credentials are new: whoever refuses them is another worker that
      // took the port after it was picked, and ours will fail to bind.
      kill_hard();
      return err("another server answers on port " + std::to_string(port_) + ": " +
                 std::string(kPortTaken));
    }
    // Any other status means something answered but not as a ready daemon would, so waiting longer
    // is given up.
    if (probe) {
      kill_hard();
      return err("rc/noop answered HTTP " + std::to_string(probe->http_status) + ": " +
                 probe->body);
    }
    // A failed probe can mean the daemon is still starting or already gone, and this tells them
    // apart. After a failed bind, the log text in the error is what lets start() try another port.
    auto polled = child_->try_wait();
    if (polled && polled->has_value()) {
      std::string status = (*polled)->to_string();
      child_.reset();
      return err("rclone exited during start-up (" + status + "): " + log_since_start());
    }
    // Checked after the probe, so even a zero ready_timeout gets one try. A probe begun just
    // before the deadline can overrun it by up to kProbeTimeout.
    if (Clock::now() >= deadline) {
      kill_hard();
      return err("rclone did not answer rc/noop in time: " + log_since_start());
    }
    std::this_thread::sleep_for(options_.ready_poll);
  }
}

void RcloneFixture::stop() {
  if (!child_) return;
  (void)child_->kill(SIGTERM);
  auto waited = child_->wait(options_.stop_grace);
  // An empty value means the grace period ran out with the process still alive.
  if (!waited || !waited->has_value()) kill_hard();
  child_.reset();
}

// Waiting after SIGKILL reaps the process, so no zombie remains. Without a child this does
// nothing, so repeated calls are harmless.
void RcloneFixture::kill_hard() {
  if (!child_) return;
  (void)child_->kill(SIGKILL);
  (void)child_->wait();
  child_.reset();
}

// Not const, because finding the daemon gone, or failing to poll it, clears child_. After that
// pid() is empty and start() is accepted again.
bool RcloneFixture::is_running() {
  if (!child_) return false;
  auto polled = child_->try_wait();
  if (polled && !polled->has_value()) return true;
  child_.reset();
  return false;
}

Result<RcReply> RcloneFixture::call(std::string_view method, std::string_view json_body) const {
  return http_post(base_url() + std::string(method), json_body, user_, pass_,
                   options_.call_timeout);
}

Result<nlohmann::json> RcloneFixture::call_json(std::string_view method,
                                                const nlohmann::json& body) const {
  auto reply = call(method, body.dump());
  if (!reply) return err(std::move(reply).error());
  if (reply->http_status != 200) {
    return err(std::string(method) + " answered HTTP " + std::to_string(reply->http_status) + ": " +
               reply->body);
  }
  // The false turns off exceptions, so malformed JSON comes back as a discarded value and becomes
  // an ordinary error.
  auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
  if (parsed.is_discarded()) return err(std::string(method) + " answered no JSON: " + reply->body);
  return parsed;
}

}  // namespace quorvane::test
