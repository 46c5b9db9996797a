#pragma once
// Runs the built program as a user would, inside a temporary home: no XDG
// folders of the caller and nothing that could reach a real desktop session.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "support/deadlines.h"

namespace quorvane::test {

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

// stdin gets `input` and is then closed (no input: closed at once).
inline ProgramRun run_program(const std::filesystem::path& exe, const std::filesystem::path& home,
                              const std::vector<std::string>& args,
                              std::optional<std::string> input = std::nullopt,
                              const std::vector<std::pair<std::string, std::string>>& env = {}) {
  process::Command cmd(exe.string());
  cmd.args(args);
  cmd.env("HOME", home.string());
  cmd.env_remove("XDG_DATA_HOME");
  cmd.env_remove("XDG_CONFIG_HOME");
  cmd.env_remove("DISPLAY");
  cmd.env_remove("WAYLAND_DISPLAY");
  cmd.env_remove("DBUS_SESSION_BUS_ADDRESS");
  for (const auto& [k, v] : env) cmd.env(k, v);
  process::RunOptions options;
  options.stdin_data = input ? std::move(*input) : std::string();
  options.timeout = kProgramRunDeadline;
  auto output = process::run(cmd, options);
  ProgramRun r;
  if (!output) {
    ADD_FAILURE() << "cannot run the program: " << output.error().message;
    return r;
  }
  if (output->timed_out) {
    std::string line = exe.string();
    for (const auto& a : args) line += " " + a;
    ADD_FAILURE() << "the program did not exit within " << kProgramRunDeadline.count()
                  << " s: " << line;
  }
  r.code = output->status.code.value_or(-1);
  r.out = std::move(output->stdout_text);
  r.err = std::move(output->stderr_text);
  return r;
}

}  // namespace quorvane::test
