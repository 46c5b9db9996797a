/*
 * Hands the app layer one closure that holds shared references to the store and the archive root
 * and turns them into a list of folders when called.
 */
#include "shell/open_roots_setup.h"

#include "app/open_roots.h"
#include "db/db_pool.h"
#include "safety/trash_root.h"
#include "telemetry/log.h"

namespace quorvane::shell {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::shell::open_roots_setup";
}  // namespace

void install_open_roots(std::shared_ptr<const db::DbPool> db,
                        std::shared_ptr<const safety::TrashRoot> trash) {
  app::set_open_roots_provider([db = std::move(db), trash = std::move(trash)] {
    std::vector<std::filesystem::path> roots;
    // A null trash just adds no root, while db is dereferenced unchecked and must be set.
    if (trash) roots.push_back(trash->path());
    if (auto pairs = db->list_sync_pairs()) {
      for (const auto& pair : *pairs) roots.emplace_back(pair.local_path);
    } else {
      // Without the pairs only the archive can be opened.
      QV_WARN(kTarget, "Failed to list sync pairs for opening paths: {}",
              pairs.error().to_string());
    }
    return roots;
  });
}

}  // namespace quorvane::shell
