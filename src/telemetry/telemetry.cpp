/*
 * Sets up the process-wide logger over a stderr descriptor and debug.log, and looks after that
 * file's path, size and rotation. Start-up stores the path, opens the file and hands its
 * descriptor to the logger inside a SharedLogFile; rotation later fetches that object and swaps
 * the descriptor under its mutex. The path has its own lock and is copied out before any file
 * work. Until a path is stored, truncation and rotation do nothing and the size is 0. The action
 * and perf helpers test the level before they build their text, and timing also depends on the
 * debug-log flag.
 */
#include "telemetry/telemetry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "telemetry/logger.h"
#include "telemetry/testing.h"

namespace quorvane::telemetry {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::telemetry";
constexpr const char* kFilterVar = "QUORVANE_LOG";
constexpr const char* kStyleVar = "QUORVANE_LOG_STYLE";
// The log names the user's files: the owner's only, also when an earlier
// version left it wider.
constexpr mode_t kLogFileMode = 0600;

std::mutex g_path_lock;
std::optional<std::filesystem::path> g_path;  // set at most once
// Guards init() only: testing::reinit() calls init_with() directly and leaves this flag alone.
std::once_flag g_init_once;
// A filter set by the environment is a deliberate choice for this run; the
// log level preference does not replace it.
std::atomic<bool> g_filter_from_env{false};

// Contexts may carry file names that are not valid UTF-8; dump() would throw.
std::string compact(const nlohmann::ordered_json& j) {
  // An indent of -1 keeps the JSON on one line, and line feeds inside strings are escaped, so a
  // context cannot split a record.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int open_log(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, kLogFileMode);
  // The mode passed to open() counts only when the file is created, so a file that already exists
  // is narrowed here. A failure is ignored and the log is used anyway.
  if (fd >= 0) (void)::fchmod(fd, kLogFileMode);
  return fd;
}

void set_path_once(const std::filesystem::path& p) {
  std::lock_guard lock(g_path_lock);
  if (!g_path) g_path = p;
}

void init_with(const std::filesystem::path& app_data_dir, std::string_view filter_text, bool colour,
               int stderr_fd) {
  set_path_once(app_data_dir / "debug.log");
  // Read back rather than built again from the argument: a path stored earlier stays in force.
  const auto path = debug_log_path();
  auto file = std::make_shared<detail::SharedLogFile>();
  // A failed open leaves fd at -1 and the logger is installed all the same. O_APPEND places a
  // write at the current end of the file, so after truncate_debug_log() the next record lands at
  // offset 0 and leaves no gap.
  file->fd = open_log(*path, O_WRONLY | O_APPEND);
  detail::install({LevelFilter::parse(filter_text), colour, stderr_fd, std::move(file)});
  QV_INFO("telemetry",
          "logger initialized with default level={} path={} file_logging_default=disabled", "info",
          path->string());
}

}  // namespace

void init(const std::filesystem::path& app_data_dir) {
  std::call_once(g_init_once, [&] {
    const char* filter = std::getenv(kFilterVar);
    const char* style = std::getenv(kStyleVar);
    // Presence decides, not content: a variable that is set but empty still blocks
    // set_log_level().
    g_filter_from_env.store(filter != nullptr, std::memory_order_relaxed);
    init_with(app_data_dir, filter ? filter : "info", style && std::string_view(style) == "always",
              STDERR_FILENO);
  });
}

void set_log_level(std::string_view level) {
  if (g_filter_from_env.load(std::memory_order_relaxed)) return;
  // Checked before parsing, so a misspelt level never replaces the running filter.
  if (level != "error" && level != "warn" && level != "info" && level != "debug") {
    QV_WARN("telemetry", "Unknown log level \"{}\"; the level stays as it is", level);
    return;
  }
  // False means no logger is installed; the level is not kept for a later init().
  if (detail::replace_filter(LevelFilter::parse(level))) {
    QV_INFO("telemetry", "log level {}", level);
  }
}

void set_debug_log_enabled(bool enabled) {
  detail::debug_flag().store(enabled, std::memory_order_relaxed);
  QV_INFO("telemetry", "debug log generator {}", enabled ? "enabled" : "disabled");
}

bool is_debug_log_enabled() noexcept {
  return detail::debug_flag().load(std::memory_order_relaxed);
}

std::optional<std::filesystem::path> debug_log_path() {
  std::lock_guard lock(g_path_lock);
  return g_path;
}

void action_start(std::string_view action, const nlohmann::ordered_json& context) {
  // Tested before formatting so that no context is serialised for a record the filter would drop.
  if (!level_enabled(Level::Debug, "action")) return;
  emit(Level::Debug, "action", fmt::format("start action={} context={}", action, compact(context)));
}

void action_success(std::string_view action, const nlohmann::ordered_json& context) {
  if (!level_enabled(Level::Info, "action")) return;
  emit(Level::Info, "action",
       fmt::format("success action={} context={}", action, compact(context)));
}

void action_error(std::string_view action, std::string_view error,
                  const nlohmann::ordered_json& context) {
  if (!level_enabled(Level::Error, "action")) return;
  emit(Level::Error, "action",
       fmt::format("error action={} error={} context={}", action, error, compact(context)));
}

PerfStart perf_start() {
  if (!is_debug_log_enabled()) return std::nullopt;
  return std::chrono::steady_clock::now();
}

void perf_event(std::string_view label, PerfStart started) {
  // The flag is read again because it may have been switched off since perf_start(). A start taken
  // while it was off is empty and gives no line, even if the flag is on by now.
  if (!started || !is_debug_log_enabled() || !level_enabled(Level::Info, "perf")) return;
  const auto elapsed = std::chrono::steady_clock::now() - *started;
  emit(Level::Info, "perf",
       fmt::format("{} duration: {}", label,
                   format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
}

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative duration is shown as "0ns"; casting it to unsigned would give a huge number.
  const uint64_t total = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  uint64_t whole;
  uint64_t frac;
  int frac_digits;
  std::string_view unit;
  if (total >= 1'000'000'000) {
    whole = total / 1'000'000'000, frac = total % 1'000'000'000, frac_digits = 9, unit = "s";
  } else if (total >= 1'000'000) {
    whole = total / 1'000'000, frac = total % 1'000'000, frac_digits = 6, unit = "ms";
  } else if (total >= 1'000) {
    whole = total / 1'000, frac = total % 1'000, frac_digits = 3, unit = "µs";
  } else {
    return fmt::format("{}ns", total);
  }
  std::string out = fmt::format("{}", whole);
  if (frac != 0) {
    // Padded with zeros to the unit's full width, or leading zeros would be lost: 1050 ns has
    // whole 1 and frac 50, which becomes "050", then "05", giving "1.05µs" and not "1.5µs".
    std::string digits = fmt::format("{:0{}}", frac, frac_digits);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

Status truncate_debug_log() {
  const auto path = debug_log_path();
  if (!path) return ok();
  // Opened only to empty the file. The inode stays the same, so the logger's own descriptor
  // remains valid and needs no swap.
  const int fd = open_log(*path, O_WRONLY | O_TRUNC);
  if (fd < 0) return err(process::os_error_text(errno));
  ::close(fd);
  return ok();
}

void rotate_debug_log(std::uint64_t limit_bytes) {
  const auto path = debug_log_path();
  if (!path) return;
  struct stat st {};
  const std::uint64_t size =
      ::stat(path->c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // A size equal to the limit already rotates. A failed stat() counts as 0 bytes, which is below
  // any limit but 0.
  if (size < limit_bytes) return;

  std::filesystem::path archived = *path;
  // Turns debug.log into debug.log.1. The rename replaces an archive of that name, so one older
  // log is kept.
  archived.replace_extension("log.1");
  if (::rename(path->c_str(), archived.c_str()) != 0) {
    QV_WARN(kTarget, "Failed to rotate debug.log (rename): {}", process::os_error_text(errno));
    return;
  }
  const int fresh = open_log(*path, O_WRONLY | O_TRUNC | O_APPEND);
  // The logger's descriptor follows the renamed file, so records go on into the archive until the
  // swap below, or for longer if this open fails.
  if (fresh < 0) {
    QV_WARN(kTarget, "Failed to create fresh debug.log: {}", process::os_error_text(errno));
    return;
  }
  auto file = detail::shared_file();
  if (!file) {
    ::close(fresh);
    return;
  }
  {
    // Closing and replacing under the mutex keeps a writer that holds it from using a closed
    // descriptor number. From here on the shared object owns the fresh descriptor.
    std::lock_guard lock(file->mutex);
    if (file->fd >= 0) ::close(file->fd);
    file->fd = fresh;
  }
  // Logged after the swap so the line opens the fresh file.
  QV_INFO(kTarget, "Rotated debug.log ({} bytes archived)", size);
}

std::uint64_t debug_log_size() {
  const auto path = debug_log_path();
  if (!path) return 0;
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

namespace testing {

void reinit(const std::filesystem::path& app_data_dir, std::string_view filter_text, int stderr_fd,
            bool colour) {
  {
    std::lock_guard lock(g_path_lock);
    // Cleared first, because set_path_once() would otherwise keep the previous test's folder.
    g_path.reset();
  }
  detail::debug_flag().store(false);
  init_with(app_data_dir, filter_text, colour, stderr_fd);
}

void reset() {
  detail::uninstall();
  std::lock_guard lock(g_path_lock);
  g_path.reset();
  detail::debug_flag().store(false);
}

}  // namespace testing
}  // namespace quorvane::telemetry
