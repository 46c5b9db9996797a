#pragma once
// Helpers of the start-up and command-table tests: a private home for one
// start of the application (its own data folder, rclone configuration and an
// in-memory keyring, never the user's), the start-up on a headless
// application, calls through the dispatcher as the page makes them, and a
// fixture with the whole command table registered.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "runtime/runtime.h"
#include "shell/command_table.h"
#include "shell/setup.h"
#include "shell/setup_services.h"
#include "sidecar/config_security.h"
#include "sidecar/fake_keyring.h"
#include "sidecar/log_capture.h"
#include "sidecar/rclone_binary.h"
#include "sidecar/scoped_env.h"
#include "sidecar/secret_store.h"
#include "support/child_processes.h"
#include "support/deadlines.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quorvane::shell::testing {

using namespace std::chrono_literals;

// A home folder with XDG folders inside, for one test.
class PrivateHome {
 public:
  PrivateHome() {
    env_.private_home(home_.path()).set("XDG_DATA_HOME", home_.file(".local/share").string());
    sidecar::config_security::testing::reset();
    keyring_ = std::make_shared<sidecar::testing::FakeKeyring>();
    sidecar::secrets::testing::use_keyring(keyring_);
  }
  ~PrivateHome() {
    sidecar::config_security::testing::reset();
    sidecar::secrets::testing::reset();
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  [[nodiscard]] const test::TempDir& dir() const { return home_; }
  [[nodiscard]] std::filesystem::path data_dir() const {
    return home_.file(".local/share/com.quorvane.client");
  }

  // The real seams, except the logger (the tests capture it), no resource
  // folder, and a watchdog that waits long before its first job.
  [[nodiscard]] static SetupSeams seams() {
    SetupSeams s = SetupSeams::defaults();
    s.init_logging = [](const std::filesystem::path&) {};
    s.resource_dir = []() -> Result<std::filesystem::path> {
      return err("no resource folder in tests");
    };
    s.watchdog_options.first_delay = std::chrono::hours(24);
    s.sidecar_options.ready_poll_interval = quorvane::test::kReadyPoll;
    s.sidecar_options.ready_attempts = quorvane::test::kReadyAttempts;
    return s;
  }

 private:
  test::TempDir home_{"qv-home"};
  sidecar::testing::ScopedEnv env_;
  std::shared_ptr<sidecar::testing::FakeKeyring> keyring_;
};

// A started application without a display.
struct Started {
  std::shared_ptr<app::AppCore> app;
  std::shared_ptr<CommandHooks> hooks;
  StartupServices services;
};

inline Started start_headless(const SetupSeams& seams) {
  Started s;
  s.app = app::make_headless_app();
  s.hooks = std::make_shared<CommandHooks>();
  s.services = run_startup_steps(s.app, seams, *s.hooks);
  return s;
}

// Stops the worker a test's commands may have started: it would outlive the
// test, and a later test in the same process would find it running.
inline void stop_worker(const Started& s) {
  if (!s.services.sidecar) return;
  auto stopped = runtime::block_on([](std::shared_ptr<SharedSidecar> sidecar)
                                       -> runtime::Task<Result<void, sidecar::SidecarError>> {
    auto manager = co_await sidecar->write();
    co_return co_await manager->stop_async();
  }(s.services.sidecar));
  if (!stopped) {
    EXPECT_EQ(stopped.error().kind(), sidecar::SidecarError::Kind::NotRunning) << stopped.error();
  }
}

// One call as the page makes it: the answer, waited for when the command
// runs as a task.
inline app::InvokeAnswer invoke(app::Dispatcher& dispatcher,
                                const std::shared_ptr<app::AppHandle>& app,
                                const std::string& command, nlohmann::json args) {
  auto answered = std::make_shared<std::promise<app::InvokeAnswer>>();
  auto future = answered->get_future();
  app::InvokeCall call{
      command, std::move(args), app,
      app::Reply(command, [answered](app::InvokeAnswer a) { answered->set_value(std::move(a)); })};
  if (!dispatcher.invoke_handler(call)) return {false, "<not a command>"};
  // A command may start the worker first.
  if (future.wait_for(quorvane::test::kStartDeadline) != std::future_status::ready) {
    return {false, "<no answer>"};
  }
  return future.get();
}

// A started headless application in a private home with every command of
// the table registered, as the page reaches it. The programs the commands
// start are stand-ins, and no request leaves the machine: HTTPS goes to a
// closed port on loopback.
class CommandTableFixture : public ::testing::Test {
 protected:
  explicit CommandTableFixture(std::string_view log_filter) : log_(log_filter) {}

  void SetUp() override {
    const std::filesystem::path bin = home_.dir().mkdir("bin");
    for (const char* program : {"xdg-open", "notify-send"}) {
      const std::filesystem::path stub =
          home_.dir().write(std::filesystem::path("bin") / program, "#!/bin/sh\nexit 0\n");
      ::chmod(stub.c_str(), 0755);
    }
    env_.set("PATH", bin.string() + ":" + std::getenv("PATH"))
        .set("https_proxy", "http://127.0.0.1:9")
        .set("HTTPS_PROXY", "http://127.0.0.1:9")
        .unset("no_proxy")
        .unset("NO_PROXY");
    started_ = start_headless(PrivateHome::seams());
    register_command_table(dispatcher_, started_.hooks);
  }
  // A command's task may still be starting the worker after its answer:
  // stop until no worker of this process runs.
  void TearDown() override {
    EXPECT_TRUE(quorvane::test::eventually([&] {
      stop_worker(started_);
      return quorvane::test::running_children("rclone").empty();
    })) << "still running: "
        << quorvane::test::describe(quorvane::test::running_children("rclone"));
  }

  PrivateHome home_;
  sidecar::testing::ScopedEnv env_;
  sidecar::testing::LogCapture log_;
  Started started_;
  app::Dispatcher dispatcher_{runtime::executor()};
};

}  // namespace quorvane::shell::testing
