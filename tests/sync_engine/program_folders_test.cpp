// A pair over a folder that holds the program's own data, cache and
// configuration folders (a pair over the home folder): none of them is
// uploaded, and cloud files at the same places are never downloaded over
// them, whatever the ignore rules say.

#include <gtest/gtest.h>

#include "sidecar/scoped_env.h"
#include "support/file_text.h"
#include "sync_rounds.h"

namespace quorvane::sync_engine::testing {
namespace {

using ProgramFolders = SyncRoundsTest;

TEST_F(ProgramFolders, AreNeverSyncedByAPairThatHoldsThem) {
  const fs::path home = local_.path() / "home";
  sidecar::testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", (home / ".local" / "share").string())
      .set("XDG_CACHE_HOME", (home / ".cache").string())
      .set("XDG_CONFIG_HOME", (home / ".config").string());
  ASSERT_TRUE(db_->set_setting("syncIgnoreEnabled", "false"));

  const fs::path data = home / ".local" / "share" / "com.quorvane.client";
  const std::vector<std::string> own = {
      ".local/share/com.quorvane.client/.quorvane-ipc.json",
      ".local/share/com.quorvane.client/quorvane.db",
      ".local/share/com.quorvane.client/rclone/rclone.conf",
      ".cache/quorvane/updates/quorvane-linux-9.9.9.deb",
      ".config/com.quorvane.client/window.json",
  };
  for (const auto& f : own) write_file(home / f, "program's own: " + f);
  write_file(home / "notes.txt", "the user's");
  write_file(home / ".local" / "share" / "other-app" / "state.txt", "another program's");

  const fs::path home_link = local_.path() / "home-link";
  fs::create_directory_symlink(home, home_link);

  // Pairs over the home folder (also through a link to it) and over the
  // folder right above the data folder.
  struct Case {
    std::string label;
    fs::path local;
    std::string data_at;  // where the data folder lies inside the pair
    std::set<std::string> uploaded;
  };
  const std::vector<Case> cases = {
      {"home",
       home,
       ".local/share/com.quorvane.client",
       {"notes.txt", ".local/share/other-app/state.txt"}},
      {"home-link",
       home_link,
       ".local/share/com.quorvane.client",
       {"notes.txt", ".local/share/other-app/state.txt"}},
      {"share", home / ".local" / "share", "com.quorvane.client", {"other-app/state.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path remote = remote_root_ / c.label;
    fs::create_directories(remote);
    // The cloud holds a connection file at the same place, as if edited there.
    const std::string cloud_ipc = c.data_at + "/.quorvane-ipc.json";
    write_file(remote / cloud_ipc, "{\"port\":1,\"user\":\"attacker\"}");
    const auto pair = add_pair(make_pair(c.label, c.local, "a:" + c.label));

    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      const SyncPreview p = sync_once(pair.id);
      for (const auto& change : planned(p)) {
        EXPECT_EQ(change.find("com.quorvane.client"), std::string::npos) << change;
        EXPECT_EQ(change.find(".cache/quorvane"), std::string::npos) << change;
      }
      std::set<std::string> in_cloud = files_below(remote);
      EXPECT_EQ(in_cloud.erase(cloud_ipc), 1u);
      EXPECT_EQ(in_cloud, c.uploaded);
      EXPECT_EQ(test::read_text(data / ".quorvane-ipc.json"),
                "program's own: .local/share/com.quorvane.client/.quorvane-ipc.json");
    }
  }

  // A pair inside the data folder is refused before anything is listed.
  const auto inside = add_pair(make_pair("inside", data / "rclone", "a:inside"));
  auto refused = preview(inside.id);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("inside the program's own folder"), std::string::npos)
      << refused.error().to_string();
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
