#pragma once
// Drives rclone's interactive `config` menu over pipes to set a
// configuration password, for rclone builds without the
// `config encryption set` command. rclone reads one answer per prompt and
// drops anything typed ahead, so each answer waits for its prompt.

#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace quorvane::sidecar::config_menu {

enum class Prompt {
  // A menu choice: "n/s/q> ", "a/q> ", "c/u/q> ", ...
  Menu,
  // A password entry: "password:" at the start of a line.
  Password,
};

struct Answer {
  Prompt prompt;
  std::string text;  // sent followed by a line feed
};

// The answers that add a password to an unencrypted configuration: set
// configuration password, add password, the password twice, then quit the
// password menu and the main menu.
[[nodiscard]] std::vector<Answer> add_password_answers(const std::string& password);

// Runs `command` (program and arguments complete, standard streams are set
// here) and answers each prompt in turn. Fails when a prompt of another kind
// comes than the one expected, when rclone ends early or exits non-zero, or
// when the whole exchange takes longer than `timeout` (rclone is then
// killed). Error texts carry rclone's output, which never holds the answers.
[[nodiscard]] Status run(const process::Command& command, const std::vector<Answer>& answers,
                         std::chrono::milliseconds timeout);

}  // namespace quorvane::sidecar::config_menu
