#pragma once
// Running the built program as a terminal client inside a temporary home
// folder, so no test touches the real user's data, shell files or rclone.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "support/temp_dir.h"

namespace quorvane::cli::test {

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

class ProgramHome {
 public:
  ProgramHome() : home_("quorvane-cli-home") {}

  [[nodiscard]] const std::filesystem::path& home() const { return home_.path(); }
  [[nodiscard]] std::filesystem::path data_dir() const {
    return home() / ".local/share/com.quorvane.client";
  }
  [[nodiscard]] const quorvane::test::TempDir& dir() const { return home_; }

  // The program with these arguments; stdin gets `input` and is then closed
  // (no input: closed at once).
  [[nodiscard]] RunResult run(const std::vector<std::string>& args,
                              std::optional<std::string> input = std::nullopt,
                              std::vector<std::pair<std::string, std::string>> env = {}) const {
    process::Command cmd(QUORVANE_EXE);
    cmd.args(args);
    cmd.env("HOME", home().string());
    cmd.env_remove("XDG_DATA_HOME");
    cmd.env_remove("XDG_CONFIG_HOME");
    // Nothing may reach a real desktop session.
    cmd.env_remove("DISPLAY");
    cmd.env_remove("WAYLAND_DISPLAY");
    cmd.env_remove("DBUS_SESSION_BUS_ADDRESS");
    for (auto& [k, v] : env) cmd.env(k, v);
    process::RunOptions options;
    options.stdin_data = input ? std::move(input) : std::string();
    options.timeout = std::chrono::minutes(2);
    auto output = process::run(cmd, options);
    RunResult r;
    if (!output) {
      ADD_FAILURE() << "cannot run the program: " << output.error().message;
      return r;
    }
    EXPECT_FALSE(output->timed_out);
    r.code = output->status.code.value_or(-1);
    r.out = std::move(output->stdout_text);
    r.err = std::move(output->stderr_text);
    return r;
  }

 private:
  quorvane::test::TempDir home_;
};

}  // namespace quorvane::cli::test
