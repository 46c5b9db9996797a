#pragma once
// Internals shared by the logger and the debug-log maintenance. Not for other
// modules: they use log.h and telemetry.h.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/rfc3339.h"
#include "telemetry/filter.h"

namespace quorvane::telemetry::detail {

// The debug-log file, shared by the record writer and rotation. The file is
// unbuffered (a raw descriptor), so a written record is on disk at once.
struct SharedLogFile {
  std::mutex mutex;
  int fd = -1;
  ~SharedLogFile();
};

struct LoggerConfig {
  LevelFilter filter;
  bool colour = false;
  int stderr_fd = 2;
  std::shared_ptr<SharedLogFile> file;
};

// Installs the process-wide logger (replacing any earlier one).
void install(LoggerConfig config);
void uninstall();
// Installs a copy of the current logger with another filter; false when none
// is installed.
bool replace_filter(LevelFilter filter);
std::shared_ptr<SharedLogFile> shared_file();

std::atomic<bool>& debug_flag();

// One record as it is written: "[time LEVEL target] message\n".
std::string format_record(rfc3339::SysTime time, Level level, std::string_view target,
                          std::string_view message, bool colour);

// Writes all of a record to fd, retrying after EINTR; false on any other error
// or a zero-byte write.
bool write_all(int fd, std::string_view bytes);

}  // namespace quorvane::telemetry::detail
