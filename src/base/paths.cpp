/*
 * Finds the user's base folders from the environment, falling back to paths under the home folder,
 * and derives the application's data folder from them. It only computes paths: nothing is created
 * or checked on disk, and an empty result means no absolute base was found.
 */
#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorvane::paths {
namespace {

// Empty and relative values count as unset: "data" is rejected, "/data" accepted.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  // No $HOME (a service manager start): fall back to the password database.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  // A missing entry also returns 0, but with a null result, so both are tested. The strings live
  // in buf, hence the copy into a path.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_data_dir() {
  if (auto d = absolute_env("XDG_DATA_HOME")) return d;
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_config_dir() {
  if (auto d = absolute_env("XDG_CONFIG_HOME")) return d;
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_cache_dir() {
  if (auto d = absolute_env("XDG_CACHE_HOME")) return d;
  if (auto h = home_dir()) return *h / ".cache";
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
  auto d = user_data_dir();
  if (!d) return std::nullopt;
  return *d / kAppIdentifier;
}

}  // namespace quorvane::paths
