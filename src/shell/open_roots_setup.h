#pragma once
// Where the page may have local paths opened: the pairs' folders and the
// archive, read afresh on every open.

#include <memory>

namespace quorvane::db {
class DbPool;
}
namespace quorvane::safety {
class TrashRoot;
}

namespace quorvane::shell {

void install_open_roots(std::shared_ptr<const db::DbPool> db,
                        std::shared_ptr<const safety::TrashRoot> trash);

}  // namespace quorvane::shell
