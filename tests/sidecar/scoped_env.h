#pragma once
// Sets or clears environment variables for one test and puts the old values
// back afterwards.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "sidecar/rclone_binary.h"

namespace quorvane::sidecar::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [key, value] : saved_) {
      if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(key.c_str());
      }
    }
  }

  ScopedEnv& set(const std::string& key, const std::string& value) {
    remember(key);
    ::setenv(key.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& key) {
    remember(key);
    ::unsetenv(key.c_str());
    return *this;
  }
  // HOME at `home` with its configuration and cache folders inside, and none
  // of the caller's rclone settings: rclone never sees the user's own files.
  ScopedEnv& private_home(const std::filesystem::path& home) {
    return set("HOME", home.string())
        .set("XDG_CONFIG_HOME", (home / ".config").string())
        .set("XDG_CACHE_HOME", (home / ".cache").string())
        .unset("RCLONE_CONFIG_PASS")
        .unset(rclone_binary::kPathVariable);
  }

 private:
  void remember(const std::string& key) {
    if (saved_.count(key) != 0) return;
    const char* v = std::getenv(key.c_str());
    saved_[key] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quorvane::sidecar::testing
