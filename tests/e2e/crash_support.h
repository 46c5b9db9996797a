#pragma once
// Kill tests: a sync of the built program started in the background so the
// test can kill it (or the rclone worker under it) part-way through, files
// whose content states its own length so a truncated one is seen under any
// name, and the seeded choice of kill points.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "e2e_support.h"

namespace quorvane::e2e {

// "<len>|" then len bytes: any prefix of such a file fails `is_whole`.
inline std::string self_sized(const std::string& tag, std::size_t payload, std::mt19937& gen) {
  std::string body(payload, '\0');
  std::uniform_int_distribution<int> byte('a', 'z');
  for (auto& c : body) c = static_cast<char>(byte(gen));
  body.replace(0, std::min(tag.size(), body.size()), tag.substr(0, body.size()));
  return std::to_string(body.size()) + "|" + body;
}

inline bool is_whole(const std::string& content) {
  const auto bar = content.find('|');
  if (bar == std::string::npos || bar == 0 || bar > 12) return false;
  const auto declared = std::strtoull(content.substr(0, bar).c_str(), nullptr, 10);
  return content.size() - bar - 1 == declared;
}

// How many kill points a run takes, and its seed: QUORVANE_CRASH_POINTS and
// QUORVANE_CRASH_SEED override; QUORVANE_E2E_LONG=1 takes many more points.
inline int crash_points(int quick) {
  if (const char* n = std::getenv("QUORVANE_CRASH_POINTS")) return std::max(1, std::atoi(n));
  if (const char* l = std::getenv("QUORVANE_E2E_LONG"); l && std::string(l) == "1")
    return quick * 5;
  return quick;
}

inline std::uint32_t crash_seed(std::uint32_t fallback) {
  if (const char* s = std::getenv("QUORVANE_CRASH_SEED")) {
    return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
  }
  return fallback;
}

class CrashSync : public TwoWaySync {
 protected:
  // Slow enough that a multi-MB file takes part of a second, so kill points
  // land inside transfers as well as between them.
  static constexpr const char* kBwLimit = "2M";

  void SetUp() override {
    TwoWaySync::SetUp();
    if (HasFatalFailure()) return;
    limit_bandwidth();
  }

  void limit_bandwidth() {
    auto limited = rclone_.call_json("core/bwlimit", nlohmann::json{{"rate", kBwLimit}});
    ASSERT_TRUE(limited) << limited.error();
  }

  // The worker again after a kill, on a new port the connection file names.
  void restart_worker() {
    auto started = rclone_.start();
    ASSERT_TRUE(started) << started.error();
    auto connection = test::write_connection_file(home_, rclone_);
    ASSERT_TRUE(connection) << connection.error();
    limit_bandwidth();
  }

  // `sync PAIR --auto-confirm` left running.
  std::optional<process::Child> spawn_sync() {
    process::Command cmd(QUORVANE_EXE);
    cmd.args({"sync", pair_id_, "--auto-confirm"});
    cmd.env("HOME", home_.path().string());
    cmd.env_remove("XDG_DATA_HOME");
    cmd.env_remove("XDG_CONFIG_HOME");
    cmd.env_remove("DISPLAY");
    cmd.env_remove("WAYLAND_DISPLAY");
    cmd.env_remove("DBUS_SESSION_BUS_ADDRESS");
    cmd.set_stdout(process::Stdio::null());
    cmd.set_stderr(process::Stdio::null());
    auto child = process::Child::spawn(cmd);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return std::nullopt;
    return std::move(*child);
  }
};

}  // namespace quorvane::e2e
