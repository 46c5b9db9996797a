#pragma once
// Shared set-up of the sync command tests: a real sidecar manager that starts
// a real `rclone rcd` with a local-folder remote "a" (plain configuration in
// a temporary home), a real store with account "acc1" on it, the orchestrator
// and the folder watcher as the application shares them, an application that
// records every emission with its key order and time, and stand-ins on PATH
// for notify-send and systemd-inhibit that record what they were given.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "commands/notifications.h"
#include "commands/notifications_send.h"
#include "commands/sync_batch_run.h"
#include "commands/sync_execute.h"
#include "commands/sync_sidecar.h"
#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "sidecar/config_security.h"
#include "sidecar/manager.h"
#include "sidecar/rclone_binary.h"
#include "sidecar/scoped_env.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "sync_engine/orchestrator.h"
#include "watcher/file_watcher.h"

namespace quorvane::commands::sync::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Emitted {
  std::string event;
  nlohmann::json payload;
  std::string text;  // the payload as the page receives it (key order kept)
  std::chrono::system_clock::time_point at;
};

// A headless application recording every emission, ordered or not.
class RecordingSyncApp : public app::AppCore {
 public:
  RecordingSyncApp() : app::AppCore(app::default_package_info()) {}

  Status emit(std::string_view event, const nlohmann::json& payload) override {
    record(event, payload, payload.dump());
    return app::AppCore::emit(event, payload);
  }
  Status emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
    record(event, nlohmann::json::parse(payload.dump()), payload.dump());
    return app::AppCore::emit_ordered(event, payload);
  }

  [[nodiscard]] std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  [[nodiscard]] std::vector<Emitted> of(std::string_view event) const {
    std::vector<Emitted> out;
    for (auto& e : emitted()) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }
  // Event names, in emission order, leaving out sync:progress.
  [[nodiscard]] std::vector<std::string> sequence() const {
    std::vector<std::string> out;
    for (auto& e : emitted()) {
      if (e.event != kSyncProgressEvent) out.push_back(e.event);
    }
    return out;
  }
  // Runs at every emission, before it is delivered.
  std::function<void(std::string_view)> on_emit;

 private:
  void record(std::string_view event, nlohmann::json payload, std::string text) {
    // Before the event is visible: a test waiting for it then sees what the
    // hook noted.
    if (on_emit) on_emit(event);
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(event), std::move(payload), std::move(text),
                        std::chrono::system_clock::now()});
  }
  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
};

// Polls `done` until it holds; the limit only bounds a hang.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = quorvane::test::kEffectDeadline) {
  return quorvane::test::eventually(done, limit);
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

using test::read_text;

// An executable shell script.
inline void write_script(const fs::path& p, const std::string& body) {
  write_text(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// Lines a stand-in wrote, one record per line.
inline std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class SyncCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.private_home(home_.path())
        .set("XDG_DATA_HOME", home_.file(".local/share").string())
        .set("PATH", bin_dir().string() + ":" + std::string(std::getenv("PATH")));
    fs::create_directories(remote_root());
    fs::create_directories(local_root());
    write_text(config_file(), "[a]\ntype = alias\nremote = " + remote_root().string() + "\n");
    sidecar::config_security::testing::set("sync-test-password", config_file());
    // Stand-ins: notify-send appends "title|body"; systemd-inhibit its
    // arguments, then holds like the real one.
    write_script(bin_dir() / "notify-send",
                 "shift $(($# - 2))\nprintf '%s|%s\\n' \"$1\" \"$2\" >> '" +
                     notified_file().string() + "'\n");
    write_script(bin_dir() / "systemd-inhibit",
                 "echo \"$*\" >> '" + inhibit_file().string() + "'\nexec sleep 1000\n");

    auto db = test::store_with_account(data_dir(), 30s, "Work", "drive");
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);

    sidecar::SidecarOptions options;
    options.ready_poll_interval = quorvane::test::kReadyPoll;
    options.ready_attempts = quorvane::test::kReadyAttempts;
    const auto port = sidecar::manager::pick_loopback_port();
    ASSERT_TRUE(port);
    sidecar_ = std::make_shared<SharedSidecar>(*port, sidecar::SettingsReader{}, options);
    auto* manager = &*sidecar_->try_write().value();
    rc_ = std::make_shared<sidecar::RcClient>(manager->link());
    sync_engine::OrchestratorOptions orchestrator_options;
    orchestrator_options.on_battery = [] { return false; };
    orchestrator_ = std::make_shared<SharedOrchestrator>(
        db_, rc_, sync_engine::TrashRoot(home_.file("trash")), nullptr, orchestrator_options);

    app_ = std::make_shared<RecordingSyncApp>();
    auto notify = notifications::NotifySendOptions::defaults();
    notify.program = (bin_dir() / "notify-send").string();
    app_->manage(std::make_shared<notifications::NotifySendOptions>(notify));
    app_->manage(std::make_shared<BatchLockDir>(BatchLockDir{data_dir()}));
    app_->manage(std::make_shared<SyncExecuteOptions>(SyncExecuteOptions{settle_delay_}));
    auto watcher = watcher::FileWatcher::create(db_, app_);
    ASSERT_TRUE(watcher) << watcher.error();
    watcher_ = std::move(*watcher);
  }

  void TearDown() override {
    // Batches still settling end before the services go.
    eventually([] { return notifications::sends_in_flight() == 0; }, 10s);
    watcher_.reset();
    if (sidecar_) {
      auto manager = runtime::block_on(sidecar_->write());
      (void)manager->stop();
    }
    sidecar::config_security::testing::reset();
  }

  fs::path bin_dir() const { return home_.file("bin"); }
  fs::path data_dir() const { return home_.file("data"); }
  fs::path config_file() const { return home_.file("data/rclone/rclone.conf"); }
  fs::path remote_root() const { return home_.file("remote"); }
  fs::path local_root() const { return home_.file("local"); }
  fs::path notified_file() const { return home_.file("notified.txt"); }
  fs::path inhibit_file() const { return home_.file("inhibit.txt"); }

  // A pair over local/<name> and a:<name>.
  db::SyncPair add_pair(const std::string& id, const std::string& name) {
    fs::create_directories(local_root() / name);
    fs::create_directories(remote_root() / name);
    db::SyncPair p;
    p.id = id;
    p.account_id = "acc1";
    p.local_path = (local_root() / name).string() + "/";
    p.remote_path = "a:" + name;
    p.sync_mode = "bidirectional";
    p.deletion_policy = "mirror";
    p.change_detection = "hash";
    p.conflict_resolution = "manual";
    p.created_at = "2026-01-01T00:00:00+00:00";
    p.updated_at = p.created_at;
    auto inserted = db_->insert_sync_pair(p);
    EXPECT_TRUE(inserted) << inserted.error().to_string();
    return p;
  }

  std::vector<db::ActivityEvent> activity() { return test::all_activity(*db_); }

  // Notifications sent so far, as "title|body". A send runs on its own after
  // the event that caused it, so it may not have begun yet: wait for the
  // `expected` count too.
  std::vector<std::string> notified(std::size_t expected = 0) {
    eventually(
        [&] {
          return notifications::sends_in_flight() == 0 &&
                 lines_of(notified_file()).size() >= expected;
        },
        20s);
    return lines_of(notified_file());
  }

  std::chrono::milliseconds settle_delay_ = 50ms;
  test::TempDir home_{"qv-sync-cmd"};
  sidecar::testing::ScopedEnv env_;
  std::shared_ptr<db::DbPool> db_;
  std::shared_ptr<SharedSidecar> sidecar_;
  std::shared_ptr<sidecar::RcClient> rc_;
  std::shared_ptr<SharedOrchestrator> orchestrator_;
  std::shared_ptr<RecordingSyncApp> app_;
  std::shared_ptr<watcher::FileWatcher> watcher_;
};

}  // namespace quorvane::commands::sync::testing
