#pragma once
// Sets or clears environment variables for one test and puts the old values
// back afterwards.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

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

 private:
  void remember(const std::string& key) {
    if (saved_.count(key) != 0) return;
    const char* v = std::getenv(key.c_str());
    saved_[key] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quorvane::sidecar::testing
