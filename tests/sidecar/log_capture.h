#pragma once
// Captures the process logger's output in a file for one test.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"
#include "telemetry/telemetry.h"
#include "telemetry/testing.h"

namespace quorvane::sidecar::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info", bool debug_log = false)
      : dir_("qv-sidecar-log") {
    fd_ = ::open(dir_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    telemetry::testing::reinit(dir_.path(), filter, fd_);
    telemetry::set_debug_log_enabled(debug_log);
  }
  ~LogCapture() {
    telemetry::set_debug_log_enabled(false);
    telemetry::testing::reset();
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written to the captured stderr so far.
  [[nodiscard]] std::string text() const { return dir_.read("stderr.txt"); }
  // The debug.log file beside it (written while the debug-log flag is on).
  [[nodiscard]] std::string debug_log() const { return dir_.read("debug.log"); }
  [[nodiscard]] bool contains(std::string_view needle) const {
    return text().find(needle) != std::string::npos;
  }

 private:
  test::TempDir dir_;
  int fd_ = -1;
};

}  // namespace quorvane::sidecar::testing
