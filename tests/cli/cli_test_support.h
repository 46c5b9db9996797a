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
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace quorvane::cli::test {

using RunResult = quorvane::test::ProgramRun;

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
    return quorvane::test::run_program(QUORVANE_EXE, home(), args, std::move(input), env);
  }

 private:
  quorvane::test::TempDir home_;
};

}  // namespace quorvane::cli::test
