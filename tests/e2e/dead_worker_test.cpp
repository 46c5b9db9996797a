// The rclone worker under a terminal sync killed part-way through a batch:
// the sync ends on its own with a failure the caller can see, and the
// baseline records only files that really reached the cloud.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "crash_support.h"
#include "support/eventually.h"

namespace quorvane::e2e {
namespace {

using namespace std::chrono_literals;

// Bounds a hang only: a sync that noticed its worker die ends well before.
constexpr auto kExitBound = std::chrono::seconds(60);

class DeadWorker : public CrashSync {
 protected:
  // `sync PAIR --auto-confirm` left running, its output in one file.
  std::optional<process::Child> spawn_sync_logged() {
    const int fd = ::open(output_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    process::Command cmd(QUORVANE_EXE);
    cmd.args({"sync", pair_id_, "--auto-confirm"});
    cmd.env("HOME", home_.path().string());
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY",
                             "DBUS_SESSION_BUS_ADDRESS"}) {
      cmd.env_remove(name);
    }
    cmd.set_stdout(process::Stdio::from_fd(fd));
    cmd.set_stderr(process::Stdio::from_fd(fd));
    auto child = process::Child::spawn(cmd);
    ::close(fd);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return std::nullopt;
    return std::move(*child);
  }

  fs::path output_path() const { return home_.path() / "sync-output.txt"; }
};

TEST_F(DeadWorker, TerminalSyncEndsWithAFailureAndRecordsOnlyWhatLanded) {
  std::mt19937 gen(7);
  Tree written;
  for (int i = 0; i < 60; ++i) {
    const std::string rel = fmt::format("d{}/f{:02}.bin", i % 3, i);
    written[rel] = self_sized(rel, 150 * 1024, gen);
    put(local_ / rel, written[rel]);
  }

  auto child = spawn_sync_logged();
  ASSERT_TRUE(child);
  ASSERT_TRUE(test::eventually(
      [&] {
        int whole = 0;
        for (const auto& [rel, content] : files_of(cloud_)) whole += is_whole(content) ? 1 : 0;
        return whole >= 3;
      },
      kExitBound))
      << read_text(output_path());
  rclone_.kill_hard();

  auto ended = child->wait(kExitBound);
  ASSERT_TRUE(ended && ended->has_value()) << "the sync hangs on a dead worker";
  EXPECT_NE((*ended)->code.value_or(0), 0) << (*ended)->to_string();
  const std::string output = read_text(output_path());
  EXPECT_NE(output.find("Sync failed: rclone stopped during the sync."), std::string::npos)
      << output;
  EXPECT_EQ(output.find("Sync completed"), std::string::npos) << output;

  const Tree cloud = files_of(cloud_);
  auto baseline = db_->get_file_metadata(pair_id_);
  ASSERT_TRUE(baseline);
  EXPECT_LT(baseline->size(), written.size());
  for (const auto& row : *baseline) {
    auto it = cloud.find(row.relative_path);
    ASSERT_NE(it, cloud.end()) << "recorded as synced but not in the cloud: " << row.relative_path;
    EXPECT_EQ(it->second, written[row.relative_path]) << row.relative_path;
  }
}

}  // namespace
}  // namespace quorvane::e2e
