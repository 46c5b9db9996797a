#pragma once
// Paths the user picked in the save dialog, remembered for a short while.
//
// The page may ask the native side to write a file, but only where the user
// just said so: the save dialog grants the path it answered, and a command
// that writes on the page's behalf takes that grant before it writes. A page
// script can therefore not name any other file of the user. Each grant is
// used once and lapses after `kSaveGrantLifetime`.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::app {

// Long enough for the page to gather a large export after the dialog closed.
inline constexpr std::chrono::seconds kSaveGrantLifetime{120};
// Grants beyond this many (the oldest) are dropped: a page that opens the
// dialog over and over cannot make the list grow.
inline constexpr std::size_t kMaxSaveGrants = 16;

inline constexpr std::string_view kSavePathNotChosen =
    "Export path was not chosen in the save dialog";

class SaveGrants {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit SaveGrants(
      std::chrono::steady_clock::duration lifetime = kSaveGrantLifetime,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // Remembers a path the user picked.
  void grant(std::string path);
  // True when `path` was granted within the lifetime, exactly as written;
  // the grant is used up.
  [[nodiscard]] bool take(const std::string& path);

 private:
  struct Grant {
    std::string path;
    std::chrono::steady_clock::time_point at;
  };
  void drop_expired_locked(std::chrono::steady_clock::time_point now);

  std::chrono::steady_clock::duration lifetime_;
  Clock clock_;
  std::mutex mutex_;
  std::vector<Grant> grants_;
};

// The process's grants: the save dialog adds to them, the export commands take.
SaveGrants& save_grants();

}  // namespace quorvane::app
