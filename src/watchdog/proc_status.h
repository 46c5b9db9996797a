#pragma once
// Reading the worker's /proc/<pid>/status: whether it is alive and how much
// memory it holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::watchdog::monitor {

// Memory figures in MB; absent when the line is missing or unreadable.
struct ProcMemory {
  std::optional<std::uint64_t> vm_size;
  std::optional<std::uint64_t> vm_data;
  std::optional<std::uint64_t> vm_rss;

  bool operator==(const ProcMemory&) const = default;
};

// <proc_root>/<pid>/status
[[nodiscard]] std::filesystem::path status_path(const std::filesystem::path& proc_root,
                                                std::uint32_t pid);

// For a line starting with `prefix`: its second whitespace-separated word as
// an unsigned decimal number of kB (one optional leading "+"), in whole MB.
// Absent for any other line, a word that is not such a number, or overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_kb_value(std::string_view line,
                                                          std::string_view prefix);

// The first usable VmSize:, VmData: and VmRSS: lines of a status text; lines
// end at line feeds, a carriage return before one is dropped.
[[nodiscard]] ProcMemory parse_proc_memory(std::string_view status_text);

// The status file's figures, or "Failed to read {path}: {os error}".
[[nodiscard]] Result<ProcMemory> read_proc_memory(std::uint32_t pid,
                                                  const std::filesystem::path& proc_root = "/proc");

// Alive: the text has a line starting with "State:" and that line has no
// "Z" (a zombie: the process ended and nobody has collected it yet).
[[nodiscard]] bool status_shows_alive(std::string_view status_text);

// Whether the process's status file can be read and shows it alive.
[[nodiscard]] bool process_alive(std::uint32_t pid,
                                 const std::filesystem::path& proc_root = "/proc");

}  // namespace quorvane::watchdog::monitor
