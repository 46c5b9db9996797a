#pragma once
// The one process-wide logger. Every module logs through the QV_* macros with
// its own target, e.g. "quorvane_lib::db::pool". Records below the level
// filter are never formatted.

#include <fmt/core.h>

#include <string_view>
#include <utility>

namespace quorvane::telemetry {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Whether a record of this level and target passes the filter. False before
// init(): records are then discarded.
[[nodiscard]] bool level_enabled(Level level, std::string_view target) noexcept;

// Formats the record line and hands it to the sink (stderr, plus debug.log
// while the debug-log flag is on).
void emit(Level level, std::string_view target, std::string_view message) noexcept;

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) noexcept {
  if (!level_enabled(level, target)) return;
  try {
    emit(level, target, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    // A record that cannot be formatted is dropped; logging never throws.
  }
}

}  // namespace quorvane::telemetry

#define QV_LOG(level, target, ...) ::quorvane::telemetry::log(level, target, __VA_ARGS__)
#define QV_ERROR(target, ...) QV_LOG(::quorvane::telemetry::Level::Error, target, __VA_ARGS__)
#define QV_WARN(target, ...) QV_LOG(::quorvane::telemetry::Level::Warn, target, __VA_ARGS__)
#define QV_INFO(target, ...) QV_LOG(::quorvane::telemetry::Level::Info, target, __VA_ARGS__)
#define QV_DEBUG(target, ...) QV_LOG(::quorvane::telemetry::Level::Debug, target, __VA_ARGS__)
#define QV_TRACE(target, ...) QV_LOG(::quorvane::telemetry::Level::Trace, target, __VA_ARGS__)
