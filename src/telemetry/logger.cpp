#include "telemetry/logger.h"

#include <unistd.h>

#include <cerrno>

namespace quorvane::telemetry {
namespace detail {
namespace {

struct Logger {
  LoggerConfig config;
  // Serialises whole records so lines never interleave; the debug-log file's
  // own mutex is taken inside it. A logger replaced for a new filter shares
  // it, so records written across the switch do not interleave either.
  std::shared_ptr<std::mutex> record_lock = std::make_shared<std::mutex>();
};

std::mutex g_install_lock;
std::shared_ptr<Logger> g_logger;  // guarded by g_install_lock, read via atomic_load
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

std::shared_ptr<Logger> current() { return std::atomic_load(&g_logger); }

std::string_view colour_code(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
    case Level::Off: break;
  }
  return "";
}

}  // namespace

SharedLogFile::~SharedLogFile() {
  if (fd >= 0) ::close(fd);
}

void install(LoggerConfig config) {
  auto logger = std::make_shared<Logger>();
  logger->config = std::move(config);
  const Level max = logger->config.filter.max_level();
  std::lock_guard lock(g_install_lock);
  std::atomic_store(&g_logger, std::move(logger));
  g_max_level.store(static_cast<int>(max), std::memory_order_relaxed);
}

bool replace_filter(LevelFilter filter) {
  std::lock_guard lock(g_install_lock);
  auto old = std::atomic_load(&g_logger);
  if (!old) return false;
  auto logger = std::make_shared<Logger>();
  logger->config = old->config;
  logger->config.filter = std::move(filter);
  logger->record_lock = old->record_lock;
  const Level max = logger->config.filter.max_level();
  std::atomic_store(&g_logger, std::move(logger));
  g_max_level.store(static_cast<int>(max), std::memory_order_relaxed);
  return true;
}

void uninstall() {
  std::lock_guard lock(g_install_lock);
  g_max_level.store(static_cast<int>(Level::Off), std::memory_order_relaxed);
  std::atomic_store(&g_logger, std::shared_ptr<Logger>());
}

std::shared_ptr<SharedLogFile> shared_file() {
  auto logger = current();
  return logger ? logger->config.file : nullptr;
}

std::atomic<bool>& debug_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::string format_record(rfc3339::SysTime time, Level level, std::string_view target,
                          std::string_view message, bool colour) {
  std::string out;
  out.reserve(64 + target.size() + message.size());
  out += '[';
  out += rfc3339::format_millis_z(time);
  out += ' ';
  const std::string_view name = level_name(level);
  if (colour) out += colour_code(level);
  out += name;
  if (colour) out += "\x1b[0m";
  out.append(5 - std::min<size_t>(5, name.size()), ' ');
  out += ' ';
  out += target;
  out += "] ";
  // Continuation lines are indented so every record still starts with "[".
  for (char c : message) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace detail

bool level_enabled(Level level, std::string_view target) noexcept {
  using namespace detail;
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  if (level == Level::Off) return false;
  auto logger = current();
  return logger && level <= logger->config.filter.level_for(target);
}

void emit(Level level, std::string_view target, std::string_view message) noexcept {
  using namespace detail;
  try {
    auto logger = current();
    if (!logger) return;
    const std::string record =
        format_record(rfc3339::now(), level, target, message, logger->config.colour);
    std::lock_guard record_guard(*logger->record_lock);
    // A closed terminal must not silence the debug log, so the file copy does
    // not depend on the stderr write succeeding.
    (void)write_all(logger->config.stderr_fd, record);
    if (debug_flag().load(std::memory_order_relaxed) && logger->config.file) {
      std::lock_guard file_guard(logger->config.file->mutex);
      if (logger->config.file->fd >= 0) (void)write_all(logger->config.file->fd, record);
    }
  } catch (...) {
    // Out of memory while logging: drop the record.
  }
}

}  // namespace quorvane::telemetry
