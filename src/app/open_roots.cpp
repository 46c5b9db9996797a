#include "app/open_roots.h"

#include <mutex>

namespace quorvane::app {
namespace {

struct Registry {
  std::mutex mutex;
  OpenRootsProvider provider;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: used until exit
  return *r;
}

// The resolved form of a path; empty when it cannot be resolved.
std::filesystem::path resolved(const std::filesystem::path& p) {
  if (p.empty() || !p.is_absolute()) return {};
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(p, ec);
  if (ec) return {};
  return out.lexically_normal();
}

bool at_or_below(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing "/" of the root reads as an empty last component.
    if (r->empty() && std::next(r) == root.end()) return true;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

void set_open_roots_provider(OpenRootsProvider provider) {
  std::lock_guard lock(registry().mutex);
  registry().provider = std::move(provider);
}

std::vector<std::filesystem::path> current_open_roots() {
  OpenRootsProvider provider;
  {
    std::lock_guard lock(registry().mutex);
    provider = registry().provider;
  }
  return provider ? provider() : std::vector<std::filesystem::path>{};
}

bool lies_within_roots(const std::filesystem::path& path,
                       const std::vector<std::filesystem::path>& roots) {
  const auto target = resolved(path);
  if (target.empty()) return false;
  for (const auto& root : roots) {
    const auto base = resolved(root);
    // The file system root would let everything through.
    if (base.empty() || base == base.root_path()) continue;
    if (at_or_below(target, base)) return true;
  }
  return false;
}

}  // namespace quorvane::app
