// The manager's start, stop and restart sequences with a scripted worker
// process and a stub remote control: the paths a real rclone cannot be made
// to take (ignoring SIGKILL, failing waits), and the exact command it gets.

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "db/db_pool.h"
#include "log_capture.h"
#include "sidecar/config_security.h"
#include "sidecar/manager.h"
#include "stub_http_server.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace quorvane::sidecar {
namespace {

using testing::LogCapture;
using testing::StubHttpServer;

// State shared by a test, the spawner and the fake worker. It outlives the worker, so signals can
// still be read after the manager has let go of it. The spawner and the worker's methods take the
// mutex, as does signals() in the fixture.
struct Script {
  std::mutex mutex;
  std::vector<int> signals;
  bool alive = true;
  bool ignore_term = false;
  // How many SIGKILLs the worker survives. With 1, the first lowers the count to 0 and the second
  // ends it.
  int kills_to_ignore = 0;
  std::optional<std::string> kill_error_after;  // kills after the first SIGKILL fail
  std::optional<std::string> wait_error;
  std::optional<std::string> try_wait_error;
  std::optional<process::ExitStatus> status;
  std::vector<process::Command> spawned;
};

// Stands in for the rclone process and does nothing by the clock: signals change the script at
// once, and queries report what it says. An empty status means the worker is still running.
class ScriptedWorker final : public WorkerProcess {
 public:
  explicit ScriptedWorker(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::uint32_t pid() const override { return 4242; }
  Result<void, std::string> kill(int signal) override {
    std::lock_guard lock(s_->mutex);
    // Worked out before this signal is recorded, so the first SIGKILL does not count as its own
    // predecessor and kill_error_after strikes from the second on.
    const bool had_kill = std::count(s_->signals.begin(), s_->signals.end(), SIGKILL) > 0;
    s_->signals.push_back(signal);
    if (signal == SIGKILL && had_kill && s_->kill_error_after) return err(*s_->kill_error_after);
    // A signal to a worker that has already ended succeeds, is recorded and leaves its exit status
    // as it was.
    if (!s_->alive) return ok();
    if (signal == SIGTERM && !s_->ignore_term) {
      s_->alive = false;
      s_->status = process::ExitStatus{0, std::nullopt};
    } else if (signal == SIGKILL) {
      if (s_->kills_to_ignore > 0) {
        --s_->kills_to_ignore;
      } else {
        s_->alive = false;
        s_->status = process::ExitStatus{std::nullopt, SIGKILL};
      }
    }
    return ok();
  }
  Result<std::optional<process::ExitStatus>, std::string> try_wait() override {
    std::lock_guard lock(s_->mutex);
    if (s_->try_wait_error) return err(*s_->try_wait_error);
    return s_->alive ? std::nullopt : s_->status;
  }
  // The time limit is ignored and the answer comes at once. A worker that is still alive looks
  // like one whose wait ran out, so the stop sequences need not sit through their real timeouts.
  Result<std::optional<process::ExitStatus>, std::string> wait(std::chrono::milliseconds) override {
    std::lock_guard lock(s_->mutex);
    if (s_->wait_error) return err(*s_->wait_error);
    return s_->alive ? std::nullopt : s_->status;
  }

 private:
  std::shared_ptr<Script> s_;
};

class ManagerLifecycle : public ::testing::Test {
 protected:
  // Supplies password and path directly, so a manager can start without rclone or a keyring having
  // been asked.
  void SetUp() override { config_security::testing::set("config-pw", conf_); }
  void TearDown() override { config_security::testing::reset(); }

  // Builds a manager whose worker is scripted and whose remote control port is the stub server's.
  // Short intervals keep the readiness loop quick.
  std::unique_ptr<SidecarManager> make(SettingsReader settings = {}) {
    SidecarOptions o;
    o.ready_poll_interval = std::chrono::milliseconds(10);
    o.ready_attempts = 5;
    o.output_drain_wait = std::chrono::milliseconds(100);
    // The stub server already listens on this very port, so a real check would call it taken and
    // refuse the start.
    o.port_is_free = [](std::uint16_t) { return true; };
    // The script is captured when the manager is made. A test that wants a fresh one must replace
    // script_ before it calls make().
    o.spawner = [s = script_](const process::Command& cmd) -> Result<SpawnedWorker, std::string> {
      {
        std::lock_guard lock(s->mutex);
        s->spawned.push_back(cmd);
        // A new spawn is alive and has no signals yet, but ignore_term, the errors and the last
        // exit status carry over from the worker before it.
        s->alive = true;
        s->signals.clear();
      }
      SpawnedWorker w;
      w.process = std::make_unique<ScriptedWorker>(s);
      int fds[2];
      if (::pipe(fds) != 0) return err(std::string("pipe"));
      ::close(fds[1]);  // no output at all
      // The write end is already closed, so a reader of the worker's stderr finds the end of the
      // stream immediately.
      w.stderr_pipe = process::OwnedFd(fds[0]);
      return w;
    };
    // Fixed so that the digest in the password file can be compared with a known text.
    o.make_credentials = [] { return RcCredentials{"rc-user", "rc-pass-SECRET"}; };
    return std::make_unique<SidecarManager>(server_.port(), std::move(settings), o);
  }

  std::vector<int> signals() {
    std::lock_guard lock(script_->mutex);
    return script_->signals;
  }

  test::TempDir data_{"qv-lifecycle"};
  // Built from data_, which therefore has to be declared before it.
  const std::filesystem::path conf_ = data_.mkdir("rclone") / "rclone.conf";
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  StubHttpServer server_{[](const StubHttpServer::Request& r) -> StubHttpServer::Reply {
    if (r.path == "/config/listremotes") return {200, R"({"remotes":[]})"};
    return {200, "{}"};
  }};
};

TEST_F(ManagerLifecycle, CommandLineEnvironmentAndChildSettings) {
  auto m = make([](std::string_view key) -> std::optional<std::int64_t> {
    return key == "uploadLimitKBps" ? std::optional<std::int64_t>(1024) : std::nullopt;
  });
  LogCapture log("info");
  ASSERT_TRUE(m->start());
  ASSERT_EQ(script_->spawned.size(), 1u);
  const auto& cmd = script_->spawned[0];
  const std::string addr = fmt::format("127.0.0.1:{}", server_.port());
  EXPECT_EQ(cmd.argv(), (std::vector<std::string>{
                            cmd.argv()[0], "--ask-password=false", "--config", conf_.string(),
                            "rcd", "--rc-addr", addr, "--rc-job-expire-interval", "1s",
                            "--rc-job-expire-duration", "5s", "--rc-server-write-timeout", "6h",
                            "--log-level", "INFO", "--stats", "0", "--use-mmap"}));
  std::map<std::string, std::optional<std::string>> env;
  // Collapses the list of changes into a map in which a later change to the same name wins.
  for (const auto& [k, v] : cmd.env_changes()) env[k] = v;
  EXPECT_EQ(env["RCLONE_CONFIG_PASS"], "config-pw");
  // The login goes as a file of its digest; no password travels, and none
  // the program inherited reaches the worker.
  const auto htpasswd = data_.path() / "rclone" / fmt::format("rc-htpasswd-{}", server_.port());
  EXPECT_EQ(env["RCLONE_RC_HTPASSWD"], htpasswd.string());
  EXPECT_EQ(quorvane::test::read_text(htpasswd),
            "rc-user:{SHA}xb/DUVIZVocuqK9caZ1u7n4UPOA=\n");  // base64(SHA-1("rc-pass-SECRET"))
  // An empty value stands for a removed variable, and looking up a name that was never changed
  // gives empty too. Either way the command sets no such password.
  EXPECT_FALSE(env["RCLONE_RC_PASS"].has_value());
  EXPECT_EQ(env["GOGC"], "100");
  EXPECT_EQ(env["GOMEMLIMIT"], "150MiB");
  EXPECT_EQ(env["GODEBUG"], "madvdontneed=1");
  EXPECT_EQ(env["GOMAXPROCS"], "1");
  EXPECT_TRUE(cmd.idle());
  EXPECT_TRUE(cmd.parent_death_kill());
  EXPECT_FALSE(cmd.drop_kills());
  EXPECT_EQ(cmd.stdin_mode()->kind(), process::Stdio::Kind::Null);
  EXPECT_EQ(cmd.stdout_mode()->kind(), process::Stdio::Kind::Null);
  EXPECT_EQ(cmd.stderr_mode()->kind(), process::Stdio::Kind::Piped);

  EXPECT_TRUE(
      log.contains(fmt::format("rclone rcd started on port {} (pid: Some(4242))", server_.port())));
  // One interval of 10 ms and a first answer that succeeds make "~10ms".
  EXPECT_TRUE(log.contains("rclone RC endpoint ready after ~10ms"));
  EXPECT_TRUE(log.contains("Applied rclone bandwidth limit: 1024Ki:off"));
  EXPECT_FALSE(log.contains("rc-pass-SECRET"));
  const auto reqs = server_.requests();
  // The order matters: the endpoint answers first, then the remotes are listed, and only then is
  // the limit sent, which needs a working remote control.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/rc/noop");
  EXPECT_EQ(reqs[1].path, "/config/listremotes");
  EXPECT_EQ(reqs[2].path, "/core/bwlimit");
  EXPECT_EQ(reqs[2].body, R"({"rate":"1024Ki:off"})");
  EXPECT_EQ(m->generation(), 1u);
}

TEST_F(ManagerLifecycle, StopSequences) {
  using process::ExitStatus;
  // The signals column is the whole sequence sent, so an extra or missing kill fails the case. The
  // records need only appear somewhere in the log.
  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
    std::vector<int> signals;
    std::optional<std::string> error;  // SidecarError text, or success
    std::vector<std::string> records;
  } cases[] = {
      {"honours SIGTERM",
       [](Script&) {},
       {SIGTERM},
       std::nullopt,
       {"Stopping rclone process (pid: Some(4242))",
        "rclone process exited with status: exit status: 0"}},
      {"needs SIGKILL",
       [](Script& s) { s.ignore_term = true; },
       {SIGTERM, SIGKILL},
       std::nullopt,
       {"rclone process exited with status: signal: 9 (SIGKILL)"}},
      {"needs a second SIGKILL",
       [](Script& s) {
         // SIGTERM is ignored, the first SIGKILL uses up the one allowance, and the second one
         // ends the worker.
         s.ignore_term = true;
         s.kills_to_ignore = 1;
       },
       {SIGTERM, SIGKILL, SIGKILL},
       std::nullopt,
       {"Timed out waiting for rclone to exit; forcing termination",
        "rclone process forcefully exited with status: signal: 9 (SIGKILL)"}},
      {"never dies",
       [](Script& s) {
         s.ignore_term = true;
         s.kills_to_ignore = 5;
       },
       {SIGTERM, SIGKILL, SIGKILL},
       "Failed to stop rclone: Timed out waiting for rclone to stop after force kill",
       {"Timed out waiting for rclone to exit; forcing termination"}},
      {"second kill refused",
       [](Script& s) {
         // Trace: SIGTERM has no effect, the first SIGKILL lowers the count from 5 to 4, and the
         // second is recorded and then refused. That is why three signals are listed although the
         // last one failed.
         s.ignore_term = true;
         s.kills_to_ignore = 5;
         s.kill_error_after = "Operation not permitted (os error 1)";
       },
       {SIGTERM, SIGKILL, SIGKILL},
       "Failed to stop rclone: Timed out waiting for process and failed to force kill: Operation "
       "not permitted (os error 1)",
       {}},
      {"wait fails",
       [](Script& s) { s.wait_error = "No child processes (os error 10)"; },
       {SIGTERM},
       "Failed to stop rclone: Error waiting for process: No child processes (os error 10)",
       {"Error waiting for rclone process: No child processes (os error 10)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before make(), whose spawner keeps the script it finds at that moment.
    script_ = std::make_shared<Script>();
    auto m = make();
    ASSERT_TRUE(m->start());
    // Applied after the start, so the scripted trouble can only meet the stop.
    c.setup(*script_);
    LogCapture log("info");
    auto stopped = m->stop();
    if (c.error) {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(stopped) << stopped.error();
    }
    // With a failing wait this is a single SIGTERM: the error ends the sequence instead of leading
    // on to SIGKILL.
    EXPECT_EQ(signals(), c.signals);
    for (const auto& r : c.records) EXPECT_TRUE(log.contains(r)) << r << "\n" << log.text();
    // Whatever happened, the slot is empty afterwards.
    EXPECT_FALSE(m->pid().has_value());
    EXPECT_FALSE(m->is_running());
    script_->wait_error.reset();
    script_->alive = false;
  }
}

TEST_F(ManagerLifecycle, RestartAndQueries) {
  auto m = make();
  auto nothing = m->stop();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(), "rclone is not running");
  // A stop without a worker is an error and must not send a signal anywhere.
  EXPECT_TRUE(signals().empty());

  // Restart with nothing running just starts.
  ASSERT_TRUE(m->restart());
  EXPECT_EQ(m->pid(), 4242u);
  EXPECT_EQ(m->generation(), 1u);
  auto again = m->start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Failed to start rclone: rclone is already running");
  // The refused start is seen here as well: no second process was spawned beside the first.
  EXPECT_EQ(script_->spawned.size(), 1u);

  ASSERT_TRUE(m->restart());
  // The generation rises with a successful start, so a restart is visible as a new number even
  // though the fake's pid stays 4242.
  EXPECT_EQ(m->generation(), 2u);
  EXPECT_EQ(script_->spawned.size(), 2u);

  // A stop failure ends the restart: nothing new is started.
  script_->ignore_term = true;
  script_->kills_to_ignore = 5;
  auto failed = m->restart();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SidecarError::Kind::StopFailed);
  EXPECT_EQ(script_->spawned.size(), 2u);

  // A poll that fails counts as running.
  script_->kills_to_ignore = 0;
  // Works without another stop, because the failed one has already emptied the manager's slot.
  ASSERT_TRUE(m->start());
  script_->try_wait_error = "poll failed";
  LogCapture log("info");
  EXPECT_TRUE(m->is_running());
  EXPECT_TRUE(log.contains("Failed to query rclone process status, assuming running: poll failed"));
  script_->try_wait_error.reset();

  // A worker that died on its own is noticed and replaced.
  script_->alive = false;
  // The poll has to report an exit status for the death to be noticed. It finds the one left by
  // the SIGTERM of the earlier successful restart, since a spawn does not clear it.
  EXPECT_FALSE(m->is_running());
  EXPECT_FALSE(m->pid().has_value());
  ASSERT_TRUE(m->start());
}

TEST_F(ManagerLifecycle, StartFailures) {
  {
    // Without a password and path the command cannot be completed, so the start fails before the
    // spawner is asked. They are set again at the end of the block for the cases after it.
    config_security::testing::reset();
    auto m = make();
    auto r = m->start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Failed to start rclone: rclone security is not initialized");
    EXPECT_TRUE(script_->spawned.empty());
    config_security::testing::set("config-pw", conf_);
  }
  {
    SidecarOptions o;
    o.port_is_free = [](std::uint16_t) { return true; };
    o.spawner = [](const process::Command&) -> Result<SpawnedWorker, std::string> {
      // The spawner's text is passed through whole, behind a prefix for each layer: the start,
      // then the spawn.
      return err(std::string("No such file or directory (os error 2)"));
    };
    SidecarManager m(server_.port(), {}, o);
    auto r = m.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().to_string(),
        "Failed to start rclone: Failed to spawn rclone process: No such file or directory (os "
        "error 2)");
  }
  {
    // The endpoint never answers: every attempt fails, then the worker is stopped.
    StubHttpServer broken([](const StubHttpServer::Request&) -> StubHttpServer::Reply {
      return {503, "{}"};
    });
    SidecarOptions o;
    o.ready_poll_interval = std::chrono::milliseconds(10);
    // Three attempts at 10 ms apart give the 30 ms named in the log line below.
    o.ready_attempts = 3;
    o.port_is_free = [](std::uint16_t) { return true; };
    o.spawner = [s = script_](const process::Command&) -> Result<SpawnedWorker, std::string> {
      s->alive = true;
      SpawnedWorker w;
      w.process = std::make_unique<ScriptedWorker>(s);
      int fds[2];
      (void)::pipe(fds);
      ::close(fds[1]);
      w.stderr_pipe = process::OwnedFd(fds[0]);
      return w;
    };
    SidecarManager never(broken.port(), {}, o);
    LogCapture log("info");
    auto r = never.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Failed to start rclone: rclone RC endpoint did not become ready in time");
    EXPECT_TRUE(
        log.contains("rclone RC endpoint did not become ready within 30ms; stopping process"));
    EXPECT_TRUE(log.contains("Stopping rclone process (pid: Some(4242))"));
    // The overall deadline may cut the attempts short on a busy machine, but
    // never adds one.
    EXPECT_GE(broken.requests().size(), 1u);
    EXPECT_LE(broken.requests().size(), 3u);
    // A start that fails after spawning must not leave its worker in the slot.
    EXPECT_FALSE(never.is_running());
  }
}

TEST_F(ManagerLifecycle, DroppingTheManagerKillsTheWorker) {
  auto m = make();
  ASSERT_TRUE(m->start());
  LogCapture log("info");
  m.reset();
  // The destructor sends one SIGKILL with no SIGTERM before it. The list was cleared at the spawn,
  // so nothing else can be in it.
  EXPECT_EQ(signals(), std::vector<int>{SIGKILL});
  EXPECT_TRUE(
      log.contains("SidecarManager dropped: sent kill signal to rclone (last-resort cleanup)"));
}

TEST(BandwidthRate, Table) {
  // Zero and negative values both mean no limit. Upload stands before download, so 1024 and 0 give
  // "1024Ki:off", and with no limit on either side the pair shrinks to a single "off".
  struct Case {
    std::int64_t up, down;
    const char* rate;
  } cases[] = {{0, 0, "off"},          {-5, 0, "off"},          {1024, 0, "1024Ki:off"},
               {500, -1, "500Ki:off"}, {0, 2048, "off:2048Ki"}, {100, 200, "100Ki:200Ki"},
               {1, 1, "1Ki:1Ki"}};
  for (const auto& c : cases) EXPECT_EQ(manager::bwlimit_rate(c.up, c.down), c.rate);
}

TEST(BandwidthRate, LimitsComeFromTheStoreSettings) {
  test::TempDir dir("qv-bw-store");
  auto db = db::DbPool::create(dir.path());
  ASSERT_TRUE(db) << db.error().to_string();
  auto settings = settings_from_store(*db);
  EXPECT_EQ(settings("uploadLimitKBps"), std::nullopt);
  ASSERT_TRUE((*db)->set_setting("uploadLimitKBps", "2048"));
  // Text that is not a number reads as unset rather than as an error or 0, so the rate below
  // limits the upload only.
  ASSERT_TRUE((*db)->set_setting("downloadLimitKBps", "fast"));
  EXPECT_EQ(settings("uploadLimitKBps"), 2048);
  EXPECT_EQ(settings("downloadLimitKBps"), std::nullopt);

  StubHttpServer server([](const StubHttpServer::Request&) -> StubHttpServer::Reply {
    return {200, "{}"};
  });
  LogCapture log("info");
  // Calls the step on its own against the stub server, with no manager or worker involved.
  manager::apply_bandwidth_limit(settings, RcClient(server.port(), "u", "p"));
  EXPECT_EQ(server.requests().at(0).body, R"({"rate":"2048Ki:off"})");
  EXPECT_TRUE(log.contains("Applied rclone bandwidth limit: 2048Ki:off"));

  // Best effort: a refusal is only a warning.
  StubHttpServer refusing([](const StubHttpServer::Request&) -> StubHttpServer::Reply {
    return {500, R"({"error":"bad rate"})"};
  });
  // The call returns nothing, so the log line is where the refusal shows. It names the rate and
  // the server's answer.
  manager::apply_bandwidth_limit(settings, RcClient(refusing.port(), "u", "p"));
  EXPECT_TRUE(log.contains(
      "Failed to apply rclone bandwidth limit (2048Ki:off): API error: HTTP 500 Internal Server "
      "Error: {\"error\":\"bad rate\"}"))
      << log.text();
}

}  // namespace
}  // namespace quorvane::sidecar
