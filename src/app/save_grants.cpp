#include "app/save_grants.h"

#include <algorithm>

namespace quorvane::app {

SaveGrants::SaveGrants(std::chrono::steady_clock::duration lifetime, Clock clock)
    : lifetime_(lifetime), clock_(std::move(clock)) {}

void SaveGrants::drop_expired_locked(std::chrono::steady_clock::time_point now) {
  std::erase_if(grants_, [&](const Grant& g) { return now - g.at > lifetime_; });
}

void SaveGrants::grant(std::string path) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  drop_expired_locked(now);
  grants_.push_back(Grant{std::move(path), now});
  if (grants_.size() > kMaxSaveGrants) {
    grants_.erase(grants_.begin(),
                  grants_.begin() + static_cast<std::ptrdiff_t>(grants_.size() - kMaxSaveGrants));
  }
}

bool SaveGrants::take(const std::string& path) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  drop_expired_locked(now);
  // The newest grant of the path goes; an older one of the same path stays
  // for a second export the user also asked for.
  const auto it = std::find_if(grants_.rbegin(), grants_.rend(),
                               [&](const Grant& g) { return g.path == path; });
  if (it == grants_.rend()) return false;
  grants_.erase(std::next(it).base());
  return true;
}

SaveGrants& save_grants() {
  static SaveGrants grants;
  return grants;
}

}  // namespace quorvane::app
