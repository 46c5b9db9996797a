#pragma once
// Which rclone executable the program runs. The environment variable
// QUORVANE_RCLONE_PATH is the one channel: the user may set it to force a
// program, and the start-up sets it when it adopts the copy shipped with the
// application, so every later start and every child process agrees.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::sidecar::rclone_binary {

inline constexpr const char* kPathVariable = "QUORVANE_RCLONE_PATH";

// The program to execute: the variable's value when it names a regular file
// (links followed), else the bare name "rclone" for the PATH search. Reads
// the environment at every call; safe from any thread.
[[nodiscard]] std::string rclone_program();

// Once, at start-up: adopts an override or a copy under the resource folder
// (making it executable and exporting it in the variable). Nothing when the
// system rclone on PATH is to be used. Never fails; problems are logged.
[[nodiscard]] std::optional<std::filesystem::path> resolve_rclone_binary(
    const std::optional<std::filesystem::path>& resource_dir);

}  // namespace quorvane::sidecar::rclone_binary
