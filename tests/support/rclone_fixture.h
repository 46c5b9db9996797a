#pragma once
// A real `rclone rcd` on 127.0.0.1 for tests, with its own configuration of
// local-folder remotes inside a temporary folder. rclone's HOME and XDG
// folders point into that folder, so the user's own rclone configuration is
// never read or written.
//
//   RcloneFixture rc;
//   auto a = rc.remote("a");           // alias remote "a:" -> local folder
//   ASSERT_TRUE(rc.start()) << ...;    // error text carries rclone's log
//   auto listed = rc.call_json("operations/list", {{"fs", "a:"}, {"remote", ""}});
//
// The daemon is tied to the thread that calls start() (it is killed when
// that thread ends) and stopped when the fixture goes away.

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "support/deadlines.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace quorvane::test {

class RcloneFixture {
 public:
  struct Options {
    std::filesystem::path rclone = "/usr/bin/rclone";
    // Appended after the fixture's own daemon arguments.
    std::vector<std::string> extra_args;
    // Extra environment for the daemon (the fixture already clears every
    // RCLONE_* variable inherited from the test's environment).
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::chrono::milliseconds ready_timeout = kStartDeadline;
    std::chrono::milliseconds ready_poll{50};
    std::chrono::milliseconds stop_grace{5000};
    std::chrono::milliseconds call_timeout{60000};
    // New ports to try when another process takes the chosen one first.
    int port_attempts = 5;
    // Where the ports come from; tests of the retry hand out a taken one.
    std::function<std::optional<std::uint16_t>()> pick_port = pick_free_port;
  };

  RcloneFixture();
  explicit RcloneFixture(Options options);
  RcloneFixture(const RcloneFixture&) = delete;
  RcloneFixture& operator=(const RcloneFixture&) = delete;
  ~RcloneFixture();

  // An `alias` remote `name` over a new local folder, which is returned.
  // Before start() it goes into the configuration file; afterwards it is
  // created through the running daemon (config/create).
  std::filesystem::path remote(const std::string& name);
  // Any other remote section, written into the configuration before start().
  void remote_section(const std::string& name,
                      std::vector<std::pair<std::string, std::string>> options);

  // Starts the daemon and waits until rc/noop answers.
  Status start();
  // SIGTERM, then SIGKILL after stop_grace; reaps the process.
  void stop();
  // SIGKILL without warning, for tests of a worker that dies.
  void kill_hard();
  [[nodiscard]] bool is_running();
  [[nodiscard]] std::optional<pid_t> pid() const;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& user() const { return user_; }
  [[nodiscard]] const std::string& pass() const { return pass_; }
  [[nodiscard]] std::filesystem::path config_path() const;
  // "http://127.0.0.1:PORT/"
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] const TempDir& dir() const { return dir_; }
  // What the daemon wrote to stderr so far.
  [[nodiscard]] std::string log() const;

  // POSTs json_body to base_url() + method with the fixture's credentials.
  // Any HTTP answer is a value; only transport failures are errors.
  [[nodiscard]] Result<RcReply> call(std::string_view method,
                                     std::string_view json_body = "{}") const;
  // call() for tests that want the parsed answer: an error unless HTTP 200.
  [[nodiscard]] Result<nlohmann::json> call_json(std::string_view method,
                                                 const nlohmann::json& body) const;

 private:
  Status write_config() const;
  Status start_once();

  Options options_;
  TempDir dir_;
  std::string user_;
  std::string pass_;
  std::uint16_t port_ = 0;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections_;
  std::optional<process::Child> child_;
};

}  // namespace quorvane::test
