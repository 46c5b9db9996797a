#pragma once
// What the benchmarks share: a free loopback port, an `rclone rcd` worker on
// it over a given configuration, and the store under the bench's root.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/process.h"
#include "db/db_pool.h"
#include "sidecar/rc_client.h"

namespace quorvane::bench {

inline constexpr auto kReadyTimeout = std::chrono::seconds(30);
inline constexpr auto kReadyPoll = std::chrono::milliseconds(50);

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A fresh folder "<prefix>-XXXXXX" under $TMPDIR (else /tmp); prints why and
// gives nothing when it cannot be made.
inline std::optional<std::filesystem::path> make_temp_root(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      (std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / (std::string(prefix) + "-XXXXXX"))
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return std::nullopt;
  }
  return std::filesystem::path(pattern);
}

struct RcloneWorker {
  process::Child child;
  std::shared_ptr<sidecar::RcClient> rc;
};

// Starts `rclone rcd` with its home and caches under `root` and waits until it
// answers. Prints why and gives nothing when it does not start or answer.
inline std::optional<RcloneWorker> start_rclone(const std::filesystem::path& root,
                                                const std::filesystem::path& config) {
  const std::uint16_t port = free_port();
  process::Command rcd("/usr/bin/rclone");
  rcd.args({"rcd", "--rc-addr", fmt::format("127.0.0.1:{}", port), "--rc-user", "bench",
            "--rc-pass", "bench-pass", "--config", config.string()})
      .env("HOME", root.string())
      .env("XDG_CONFIG_HOME", (root / "xdg").string())
      .env("XDG_CACHE_HOME", (root / "cache").string())
      .kill_on_parent_death();
  auto child = process::Child::spawn(rcd);
  if (!child) {
    std::fprintf(stderr, "cannot start rclone: %s\n", child.error().message.c_str());
    return std::nullopt;
  }
  auto rc = std::make_shared<sidecar::RcClient>(port, "bench", "bench-pass");
  const auto ready_by = std::chrono::steady_clock::now() + kReadyTimeout;
  while (!rc->noop()) {
    if (std::chrono::steady_clock::now() > ready_by) {
      std::fprintf(stderr, "rclone did not answer\n");
      return std::nullopt;
    }
    std::this_thread::sleep_for(kReadyPoll);
  }
  return RcloneWorker{std::move(*child), std::move(rc)};
}

// The store under root/data; prints why and gives nothing when it cannot open.
inline std::shared_ptr<db::DbPool> open_store(const std::filesystem::path& root) {
  auto created = db::DbPool::create(root / "data");
  if (!created) {
    std::fprintf(stderr, "store: %s\n", created.error().to_string().c_str());
    return nullptr;
  }
  return std::move(*created);
}

}  // namespace quorvane::bench
