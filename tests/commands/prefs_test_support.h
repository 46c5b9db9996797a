#pragma once
// Helpers of the preference, log and notification command tests: a store in a
// temporary folder, the logger captured into a file, environment variables
// set for one test, and an application handle that records its emissions.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "db/db_pool.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry.h"
#include "telemetry/testing.h"

namespace quorvane::commands::testing {

// Short pool waits so that a busy pool fails a test quickly.
inline db::DbPoolOptions fast_store_options() {
  db::DbPoolOptions o;
  o.connection_wait = std::chrono::milliseconds(300);
  o.first_retry_delay = std::chrono::milliseconds(10);
  return o;
}

// The short wait also bounds the first filling of the pools, which a loaded
// machine (tests in parallel) can miss; a new attempt finds the files made.
inline std::shared_ptr<db::DbPool> open_store(const std::filesystem::path& dir) {
  constexpr int kAttempts = 20;
  std::string last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto store = db::DbPool::create(dir, fast_store_options());
    if (store) return std::move(store).value();
    last_error = store.error().to_string();
  }
  ADD_FAILURE() << "DbPool::create: " << last_error;
  return nullptr;
}

// The process logger writing into a file of its own, with debug.log beside it.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "debug") : dir_("qv-prefs-log") {
    fd_ = ::open(dir_.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    telemetry::testing::reinit(dir_.path(), filter, fd_);
  }
  ~LogCapture() {
    telemetry::testing::reset();
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::string text() const { return dir_.read("stderr.txt"); }
  [[nodiscard]] bool contains(std::string_view needle) const {
    return text().find(needle) != std::string::npos;
  }
  [[nodiscard]] std::filesystem::path debug_log() const { return dir_.file("debug.log"); }
  [[nodiscard]] const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_;
  int fd_ = -1;
};

// Sets (or with nullopt unsets) an environment variable until the end of scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Emission {
  std::string event;
  nlohmann::json payload;
};

// A headless application that records every emission and can run a check at
// the moment of each one (to see what had already happened by then).
class RecordingApp : public app::AppCore {
 public:
  RecordingApp() : app::AppCore(app::default_package_info()) {}

  Status emit(std::string_view event, const nlohmann::json& payload) override {
    {
      std::lock_guard lock(mutex_);
      emissions_.push_back({std::string(event), payload});
    }
    if (on_emit) on_emit(event, payload);
    return app::AppCore::emit(event, payload);
  }

  [[nodiscard]] std::vector<Emission> emissions() const {
    std::lock_guard lock(mutex_);
    return emissions_;
  }

  std::function<void(std::string_view, const nlohmann::json&)> on_emit;

 private:
  mutable std::mutex mutex_;
  std::vector<Emission> emissions_;
};

// Polls `done` until it holds or `limit` passes; for effects that land on
// another thread. Not a timing assertion: the limit only bounds a hang.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = quorvane::test::kEffectDeadline) {
  return quorvane::test::eventually(done, limit);
}

}  // namespace quorvane::commands::testing
