// The safety commands: undo, the archive and the version history.

#include "db/db_pool.h"
#include "safety/commands.h"
#include "safety/version_commands.h"
#include "shell/command_table_registrar.h"

namespace quorvane::shell::table {
namespace {
using Json = nlohmann::ordered_json;
using Db = std::shared_ptr<db::DbPool>;
using Trash = std::shared_ptr<safety::TrashRoot>;

// Turns the typed result of a safety call into the reply: an error text is moved through
// unchanged, and a value goes to the safety::to_json overload that fits T. A call whose value type
// has no such overload does not compile here.
template <class T>
Result<Json> written(Result<T, std::string> value) {
  if (!value) return err(std::move(value).error());
  return safety::to_json(*value);
}
}  // namespace

void register_safety_commands(Registrar& r) {
  using app::text;

  // The extractors after the body stand in the order of its parameters, so batch_id is filled from
  // the argument key "batchId". A new parameter needs its extractor at the same position.
  r.add(
      "safety_can_undo",
      [](Db db, Trash trash, std::string batch_id) {
        return safety::safety_can_undo(*db, *trash, batch_id);
      },
      service<db::DbPool>(), service<safety::TrashRoot>(), text("batchId"));
  // The hooks are captured from the registrar, while db and trash come through extractors.
  // claim_pair() is called anew for every undo, not once at registration.
  r.add(
      "safety_undo_batch",
      [hooks = r.hooks()](Db db, Trash trash, std::string batch_id) -> Result<Json> {
        return written(safety::safety_undo_batch(*db, *trash, hooks->claim_pair(), batch_id));
      },
      service<db::DbPool>(), service<safety::TrashRoot>(), text("batchId"));
  r.add(
      "safety_trash_info", [](Trash trash) { return written(safety::safety_trash_info(*trash)); },
      service<safety::TrashRoot>());
  r.add(
      "safety_version_history_info",
      [](Trash trash) { return written(safety::safety_version_history_info(*trash)); },
      service<safety::TrashRoot>());
  r.add(
      "safety_trash_list", [](Trash trash) { return written(safety::safety_trash_list(*trash)); },
      service<safety::TrashRoot>());
  // Both paths are plain strings, so exchanging the two text() entries would still compile and
  // would hand the body each path in the other's place.
  r.add(
      "safety_trash_restore",
      [](Db db, Trash trash, std::string trash_path, std::string original_path) {
        return safety::safety_trash_restore(*db, *trash, trash_path, original_path);
      },
      service<db::DbPool>(), service<safety::TrashRoot>(), text("trashPath"), text("originalPath"));
  r.add(
      "safety_open_trash_folder",
      [](Trash trash) { return safety::safety_open_trash_folder(*trash); },
      service<safety::TrashRoot>());
  r.add(
      "safety_open_version_history_folder",
      [](Trash trash) { return safety::safety_open_version_history_folder(*trash); },
      service<safety::TrashRoot>());
  r.add(
      "safety_version_list",
      [](Trash trash) { return written(safety::safety_version_list(*trash)); },
      service<safety::TrashRoot>());
  r.add(
      "safety_version_restore",
      [](Db db, Trash trash, std::string version_path) {
        return safety::safety_version_restore(*db, *trash, version_path);
      },
      service<db::DbPool>(), service<safety::TrashRoot>(), text("versionPath"));
}

}  // namespace quorvane::shell::table
