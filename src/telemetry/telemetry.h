#pragma once
// Logger set-up, the debug-log file and the shared action/perf lines.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "telemetry/log.h"

namespace quorvane::telemetry {

// Starts the logger once per process; later calls do nothing. The filter comes
// from QUORVANE_LOG (default "info"), colour only when QUORVANE_LOG_STYLE is
// "always".
void init(const std::filesystem::path& app_data_dir);

void set_debug_log_enabled(bool enabled);
// The user's log level ("error", "warn", "info" or "debug") for stderr and
// debug.log. An unknown text leaves the level as it is, and a QUORVANE_LOG
// filter given at start-up always wins over it.
void set_log_level(std::string_view level);
[[nodiscard]] bool is_debug_log_enabled() noexcept;
[[nodiscard]] std::optional<std::filesystem::path> debug_log_path();

// Command bodies: DEBUG "start", INFO "success", ERROR "error" at target "action".
void action_start(std::string_view action, const nlohmann::ordered_json& context);
void action_success(std::string_view action, const nlohmann::ordered_json& context);
void action_error(std::string_view action, std::string_view error,
                  const nlohmann::ordered_json& context);

using PerfStart = std::optional<std::chrono::steady_clock::time_point>;
// Takes the start instant only while the debug log is on, so timing is free otherwise.
[[nodiscard]] PerfStart perf_start();
void perf_event(std::string_view label, PerfStart started);

// "12.5ms", "1.000000001s", "250ns": the debug rendering of a duration.
[[nodiscard]] std::string format_duration(std::chrono::nanoseconds d);

Status truncate_debug_log();
void rotate_debug_log(std::uint64_t limit_bytes);
[[nodiscard]] std::uint64_t debug_log_size();

}  // namespace quorvane::telemetry
