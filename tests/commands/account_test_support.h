#pragma once
// Helpers of the account command tests: a real rclone worker whose
// configuration the command-line children share, an SFTP server made by
// `rclone serve sftp`, a small HTTP server for the OAuth and Graph stand-ins,
// a stub `xdg-open`, and a watcher of every process's command line.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "commands/prefs_test_support.h"
#include "sidecar/config_security.h"
#include "sidecar/rc_client.h"
#include "support/loopback.h"
#include "support/rclone_fixture.h"
#include "support/temp_dir.h"

namespace quorvane::commands::accounts_test {

using commands::testing::LogCapture;
using commands::testing::RecordingApp;
using commands::testing::ScopedEnv;

inline constexpr const char* kRclone = "/usr/bin/rclone";

// The configuration convention for command-line children, pointed at the
// worker's own file (the worker itself runs without a password, and rclone
// reads and writes an unencrypted file the same with or without one).
class ConfigConvention {
 public:
  explicit ConfigConvention(const std::filesystem::path& config_file) {
    sidecar::config_security::testing::reset();
    sidecar::config_security::testing::set("accounts-test-config-password", config_file);
  }
  ~ConfigConvention() { sidecar::config_security::testing::reset(); }
  ConfigConvention(const ConfigConvention&) = delete;
  ConfigConvention& operator=(const ConfigConvention&) = delete;
};

// Keeps rclone children away from the developer's own settings.
class QuietEnvironment {
 public:
  explicit QuietEnvironment(const std::filesystem::path& home)
      : home_("HOME", home.string()),
        config_("XDG_CONFIG_HOME", (home / ".config").string()),
        cache_("XDG_CACHE_HOME", (home / ".cache").string()),
        ca_bundle_("AWS_CA_BUNDLE", std::nullopt),
        rclone_path_("QUORVANE_RCLONE_PATH", std::string(kRclone)),
        config_pass_("RCLONE_CONFIG_PASS", std::nullopt),
        rclone_config_("RCLONE_CONFIG", std::nullopt) {
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(home / ".cache");
  }

 private:
  ScopedEnv home_, config_, cache_, ca_bundle_, rclone_path_, config_pass_, rclone_config_;
};

// A client for a port where nothing listens: the worker is down.
inline std::unique_ptr<sidecar::RcClient> unreachable_client() {
  const auto port = test::pick_free_port();
  sidecar::RcClientOptions o;
  o.request_timeout = std::chrono::milliseconds(2000);
  return std::make_unique<sidecar::RcClient>(port.value_or(1), "nobody", "nothing", o);
}

inline std::unique_ptr<sidecar::RcClient> client_for(const test::RcloneFixture& rc) {
  return std::make_unique<sidecar::RcClient>(rc.port(), rc.user(), rc.pass());
}

// `rclone config dump` of a configuration file: remote -> its parameters.
inline nlohmann::json config_dump(const std::filesystem::path& config_file) {
  process::Command cmd(kRclone);
  cmd.args({"--config", config_file.string(), "config", "dump"});
  process::RunOptions o;
  o.timeout = std::chrono::seconds(30);
  auto out = process::run(cmd, o);
  if (!out || !out->status.success()) {
    ADD_FAILURE() << "rclone config dump failed: " << (out ? out->stderr_text : "");
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(out->stdout_text, nullptr, false);
}

// Waits until a TCP port on 127.0.0.1 accepts connections.
inline bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A real SFTP server over a local folder: `rclone serve sftp`, with the user
// and password in its environment.
class SftpServer {
 public:
  SftpServer(std::string user, std::string password) : dir_("qv-sftp") {
    dir_.mkdir("files");
    dir_.mkdir("home/.cache");
    dir_.write("empty.conf", "");
    for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
      port_ = test::pick_free_port().value_or(0);
      process::Command cmd(kRclone);
      cmd.args({"--config", dir_.file("empty.conf").string(), "serve", "sftp",
                dir_.file("files").string(), "--addr", "127.0.0.1:" + std::to_string(port_)});
      cmd.env("RCLONE_USER", user).env("RCLONE_PASS", password);
      cmd.env("HOME", dir_.file("home").string());
      cmd.env("XDG_CACHE_HOME", dir_.file("home/.cache").string());
      cmd.env_remove("AWS_CA_BUNDLE").env_remove("RCLONE_CONFIG_PASS");
      cmd.set_stdout(process::Stdio::null()).set_stderr(process::Stdio::null());
      auto spawned = process::Child::spawn(cmd);
      if (!spawned) continue;
      child_.emplace(std::move(spawned).value());
      if (!wait_for_port(port_, std::chrono::seconds(20))) child_.reset();
    }
  }
  ~SftpServer() {
    if (child_) {
      (void)child_->kill(SIGTERM);
      (void)child_->wait(std::chrono::milliseconds(5000));
    }
  }

  [[nodiscard]] bool running() const { return child_.has_value(); }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<process::Child> child_;
};

// A one-request-per-connection HTTP server on 127.0.0.1 with any status,
// headers and body, for the OAuth endpoints and Microsoft Graph.
class HttpStub {
 public:
  struct Request {
    std::string method;
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit HttpStub(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~HttpStub() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  static bool read_more(int fd, std::string& buf) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char tmp[4096];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd) {
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(fd, buf)) return;
    }
    Request req;
    const std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    const auto first_end = head.find("\r\n");
    const std::string first = head.substr(0, first_end);
    req.method = first.substr(0, first.find(' '));
    const auto t0 = first.find(' ') + 1;
    req.target = first.substr(t0, first.find(' ', t0) - t0);
    for (std::size_t pos = first_end == std::string::npos ? head.size() : first_end + 2;
         pos < head.size();) {
      auto e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      const std::string h = head.substr(pos, e - pos);
      if (auto colon = h.find(':'); colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = h.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers[name] = value;
      }
      pos = e + 2;
    }
    std::size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      length = std::stoul(it->second);
    }
    while (buf.size() < length) {
      if (!read_more(fd, buf)) return;
    }
    req.body = buf.substr(0, length);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    const Reply reply = handler_(req);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n" + reply.body;
    std::size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

inline std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// One query parameter of a request target, decoded.
inline std::string query_param(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

// An OAuth provider stand-in: /auth sends the browser straight back to
// rclone's redirect address with a code, /token trades it for a token whose
// access token is `access_token`.
inline HttpStub::Handler oauth_provider(std::string access_token) {
  return [access_token](const HttpStub::Request& req) {
    HttpStub::Reply reply;
    if (req.method == "GET" && req.target.starts_with("/auth")) {
      reply.status = 302;
      reply.headers.emplace_back("Location",
                                 query_param(req.target, "redirect_uri") +
                                     "?code=stub-code&state=" + query_param(req.target, "state"));
      return reply;
    }
    if (req.method == "POST" && req.target.starts_with("/token")) {
      reply.headers.emplace_back("Content-Type", "application/json");
      reply.body = nlohmann::json{
          {"access_token", access_token},
          {"token_type", "Bearer"},
          {"refresh_token", "stub-refresh-token"},
          {"expires_in",
           3600}}.dump();
      return reply;
    }
    reply.status = 404;
    return reply;
  };
}

// A folder holding an executable `xdg-open` that records each call's
// arguments in calls.txt and fetches the URL it is given, as a browser whose
// user signs in at once would.
class StubBrowser {
 public:
  StubBrowser() : dir_("qv-xdg-open") {
    const auto script =
        dir_.write("bin/xdg-open",
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$*\" >> '" +
                       dir_.file("calls.txt").string() +
                       "'\n"
                       "exec curl -s -L --noproxy '*' --max-time 60 -o /dev/null \"$1\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", dir_.file("bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  [[nodiscard]] std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.file("calls.txt"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  test::TempDir dir_;
  std::optional<ScopedEnv> path_;
};

// Reads every process's command line over and over while it lives and keeps
// those that contain one of the needles.
class CmdlineWatch {
 public:
  explicit CmdlineWatch(std::vector<std::string> needles) : needles_(std::move(needles)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        scan();
        ++rounds_;
      }
    });
  }
  ~CmdlineWatch() { finish(); }

  // Stops watching; gives the command lines that held a needle.
  std::vector<std::string> finish() {
    if (!stop_.exchange(true)) thread_.join();
    std::lock_guard lock(mutex_);
    return hits_;
  }
  // How many commands lines were read in all, so a test can tell the watch ran.
  [[nodiscard]] long lines_read() const { return lines_.load(); }
  [[nodiscard]] long rounds() const { return rounds_.load(); }

 private:
  static std::string read_cmdline(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(fd);
    return text;
  }

  void scan() {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      // Plain reads: a process may end between open and read, and the
      // stream library turns that read error into an exception.
      const std::string text = read_cmdline(std::string("/proc/") + e->d_name + "/cmdline");
      if (text.empty()) continue;
      ++lines_;
      for (const auto& needle : needles_) {
        if (text.find(needle) != std::string::npos) {
          std::string shown = text;
          for (auto& ch : shown) ch = ch == '\0' ? ' ' : ch;
          std::lock_guard lock(mutex_);
          hits_.push_back(shown);
        }
      }
    }
    ::closedir(proc);
  }

  std::vector<std::string> needles_;
  std::atomic<bool> stop_{false};
  std::atomic<long> lines_{0};
  std::atomic<long> rounds_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> hits_;
};

}  // namespace quorvane::commands::accounts_test
