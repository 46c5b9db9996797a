// The sidecar manager driving a real `rclone rcd` (Debian's 1.60.1) on
// 127.0.0.1, with the program's own encrypted configuration in a temporary
// home.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "fake_keyring.h"
#include "log_capture.h"
#include "runtime/runtime.h"
#include "scoped_env.h"
#include "sidecar/config_security.h"
#include "sidecar/manager.h"
#include "sidecar/rc_htpasswd.h"
#include "sidecar/rclone_binary.h"
#include "sidecar/secret_store.h"
#include "support/deadlines.h"
#include "support/eventually.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace quorvane::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::test::eventually;
using testing::FakeKeyring;
using testing::LogCapture;
using testing::ScopedEnv;

// Binary mode keeps the NUL bytes that separate the arguments in /proc/<pid>/cmdline. A file that
// cannot be opened gives an empty string, not an error, so a check that something is absent needs
// one beside it that something is present.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own home, keyring and encrypted configuration, but the manager is built only
// when the test calls make(). The configuration and keyring state lives outside the fixture, in
// namespaces shared by the whole process, so it is reset on the way out and the configuration on
// the way in too.
class ManagerWithRclone : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.private_home(home_.path());
    config_security::testing::reset();
    keyring_ = std::make_shared<FakeKeyring>();
    secrets::testing::use_keyring(keyring_);
    auto secured = config_security::initialize(home_.file("data"));
    ASSERT_TRUE(secured) << secured.error();
    // Only a choice of number: the fixture does not hold the port, so
    // ATakenPortMovesTheWorkerAndTellsTheOwner can bind it before the worker does.
    port_ = *manager::pick_loopback_port();
  }
  void TearDown() override {
    // The manager goes first, while the configuration and keyring its worker was started with are
    // still in place.
    manager_.reset();
    config_security::testing::reset();
    secrets::testing::reset();
  }

  SidecarOptions fast_options() {
    SidecarOptions o;
    o.ready_poll_interval = quorvane::test::kReadyPoll;
    o.ready_attempts = quorvane::test::kReadyAttempts;
    return o;
  }

  // Options whose ready_attempts is still the default are replaced whole by fast_options(), so a
  // test that sets any other field must also set ready_attempts to another value. A second call
  // destroys the previous manager, which leaves references from earlier calls dangling.
  SidecarManager& make(SettingsReader settings = {}, SidecarOptions options = {}) {
    if (options.ready_attempts == manager::kReadyAttempts) options = fast_options();
    // A login known in advance lets the tests search the log and the command line for it. The
    // password is captured by value, so the callback does not reach back into the fixture.
    options.make_credentials = [pass = pass_] { return RcCredentials{"qv-user", pass}; };
    manager_ = std::make_unique<SidecarManager>(port_, std::move(settings), std::move(options));
    return *manager_;
  }

  // Built on the manager's link instead of a fixed port and login, so the client keeps working
  // when the worker moves or restarts. Call make() first: manager_ is null until then.
  RcClient client() { return RcClient(manager_->link()); }

  test::TempDir home_{"qv-manager"};
  ScopedEnv env_;
  std::shared_ptr<FakeKeyring> keyring_;
  std::uint16_t port_ = 0;
  const std::string pass_ = "rc-pass-" + std::to_string(::getpid()) + "-Zq9";
  std::unique_ptr<SidecarManager> manager_;
};

TEST_F(ManagerWithRclone, StartReadinessLimitsAndStop) {
  LogCapture log("info");
  // Two different limits show the order in rclone's rate string: upload 100 and download 200 must
  // come out as "100Ki:200Ki", upload first.
  auto& m = make([](std::string_view key) -> std::optional<std::int64_t> {
    if (key == "uploadLimitKBps") return 100;
    if (key == "downloadLimitKBps") return 200;
    return std::nullopt;
  });
  auto started = m.start();
  ASSERT_TRUE(started) << started.error() << "\n" << log.text();
  // Kept for the checks after stop(), when pid() is empty.
  const auto pid = m.pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(m.is_running());
  EXPECT_TRUE(
      log.contains(fmt::format("rclone rcd started on port {} (pid: Some({}))", port_, *pid)));
  std::smatch ready;
  const std::string text = log.text();
  ASSERT_TRUE(
      std::regex_search(text, ready, std::regex(R"(rclone RC endpoint ready after ~(\d+)ms)")));
  // The reported wait is a whole multiple of 100 ms: 300 passes, 250 would not.
  EXPECT_EQ(std::stoi(ready[1]) % 100, 0);
  EXPECT_TRUE(log.contains("Applied rclone bandwidth limit: 100Ki:200Ki"));

  auto rc = client();
  // With no rate given, core/bwlimit reports the current limit, so this asks the worker itself and
  // does not rely on the log line alone.
  auto rate = rc.call("core/bwlimit", nlohmann::json::object());
  ASSERT_TRUE(rate) << rate.error();
  EXPECT_EQ((*rate)["rate"], "100Ki:200Ki");

  // The credentials are not on the command line, and the API wants them.
  const std::string cmdline = slurp(fmt::format("/proc/{}/cmdline", *pid));
  // This also proves that the command line was read: on an empty string the searches for the
  // password below would pass without testing anything.
  EXPECT_NE(cmdline.find("rcd"), std::string::npos);
  // Finished jobs are dropped soon, so a long sync leaves no backlog in the worker.
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; as a plain C string the needle would end at its first
  // byte and match anywhere. The NULs on both sides pin whole arguments, flag then value. The
  // literal is split before the 5 because "\05" would be read as one octal escape.
  EXPECT_NE(cmdline.find("\0--rc-job-expire-duration\0"s
                         "5s\0"s),
            std::string::npos);
  EXPECT_NE(cmdline.find("\0--rc-job-expire-interval\0"s
                         "1s\0"s),
            std::string::npos);
  EXPECT_NE(cmdline.find(config_security::config_file_in(home_.file("data")).string()),
            std::string::npos);
  EXPECT_EQ(cmdline.find(pass_), std::string::npos);
  EXPECT_EQ(cmdline.find("qv-user"), std::string::npos);
  EXPECT_EQ(cmdline.find("--rc-pass"), std::string::npos);
  auto anonymous =
      test::http_post(fmt::format("http://127.0.0.1:{}/rc/noop", port_), "{}", "", "", 5s);
  ASSERT_TRUE(anonymous) << anonymous.error();
  EXPECT_EQ(anonymous->http_status, 401);
  // The login the worker checks is a private file holding the password's
  // digest, never the password; another password is refused.
  const fs::path htpasswd = rc_htpasswd::path_beside(*config_security::config_path(), port_);
  const std::string line = slurp(htpasswd.string());
  // A search that may match only at position 0 is a prefix test. {SHA} is the htpasswd mark for a
  // base64 SHA-1 digest.
  EXPECT_EQ(line.rfind("qv-user:{SHA}", 0), 0u) << line;
  EXPECT_EQ(line.find(pass_), std::string::npos);
  struct stat hst {};
  ASSERT_EQ(::stat(htpasswd.c_str(), &hst), 0);
  EXPECT_EQ(hst.st_mode & 07777, 0600u);
  // The two clients differ by one trailing character of the password, so the refusal cannot come
  // from the port or the user name.
  EXPECT_FALSE(RcClient(port_, "qv-user", pass_ + "x").noop());
  EXPECT_TRUE(RcClient(port_, "qv-user", pass_).noop());

  // The worker reads and writes the encrypted configuration with the password.
  const fs::path folder = home_.mkdir("remote-a");
  // An alias remote needs nothing but a local folder, so the configuration gets written without
  // any network storage.
  ASSERT_TRUE(rc.create_remote("a", "alias", {{"remote", folder.string()}}));
  EXPECT_EQ(*rc.list_remotes(), std::vector<std::string>{"a"});
  const fs::path conf = *config_security::config_path();
  EXPECT_TRUE(*config_security::has_encryption_marker(conf));
  struct stat st {};
  ::stat(conf.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto stopped = m.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(fs::exists(htpasswd));  // a stopped worker leaves no login behind
  EXPECT_TRUE(log.contains(fmt::format("Stopping rclone process (pid: Some({}))", *pid)));
  EXPECT_TRUE(log.contains("rclone process exited with status: "));
  EXPECT_FALSE(m.is_running());
  EXPECT_FALSE(m.pid().has_value());
  // Signal 0 only probes for the process. A zombie would still accept it and give 0, so -1 shows
  // that the child was waited for as well as killed.
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1);  // reaped, gone
  EXPECT_EQ(m.stop().error().to_string(), "rclone is not running");
  EXPECT_FALSE(log.contains(pass_));
}

TEST_F(ManagerWithRclone, StderrIsForwardedOnlyWhileTheDebugLogIsOn) {
  LogCapture log("info", /*debug_log=*/true);
  auto& m = make();
  ASSERT_TRUE(m.start());
  EXPECT_TRUE(eventually([&] {
    return log.contains(fmt::format("Serving remote control on http://127.0.0.1:{}/", port_));
  })) << log.text();
  EXPECT_TRUE(log.contains("rclone_activity] [rclone] "));
  EXPECT_FALSE(log.contains(pass_));
  // rclone names the login file it was given; the log keeps no part of the
  // credentials.
  const auto credentials = m.link()->credentials();
  ASSERT_TRUE(credentials);
  EXPECT_TRUE(eventually([&] { return log.contains("as htpasswd storage"); })) << log.text();
  EXPECT_FALSE(log.contains(credentials->user)) << log.text();
  EXPECT_FALSE(log.contains(credentials->pass));

  auto rc = client();
  telemetry::set_debug_log_enabled(false);
  (void)rc.call("no/such-call-while-off", nlohmann::json::object());
  // rclone writes its error line before it answers; give the reader a moment
  // to take it off the pipe before the flag goes back on.
  std::this_thread::sleep_for(300ms);
  telemetry::set_debug_log_enabled(true);
  (void)rc.call("no/such-call-while-on", nlohmann::json::object());
  EXPECT_TRUE(eventually([&] { return log.contains("no/such-call-while-on"); })) << log.text();
  // The pipe keeps order, so once the later call's line has arrived, the earlier one has already
  // been read: its absence means it was dropped, not that it is late.
  EXPECT_FALSE(log.contains("no/such-call-while-off"));
  ASSERT_TRUE(m.stop());
  // The last lines arrive before stop returns.
  EXPECT_TRUE(log.contains("[rclone] ") && log.contains("Exiting"));
}

TEST_F(ManagerWithRclone, RestartStartsANewGenerationAndRefusesOldJobIds) {
  auto& m = make();
  ASSERT_TRUE(m.start());
  const fs::path a = home_.mkdir("a");
  std::ofstream(a / "f.txt") << "data";
  // Made before the restart and used after it, so the later calls also show that a client follows
  // the link to the new worker.
  auto rc = client();
  ASSERT_TRUE(rc.create_remote("a", "alias", {{"remote", a.string()}}));
  auto job = rc.copy_file_async("a:", "f.txt", "a:", "g.txt", std::nullopt, std::nullopt);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->generation, 1u);
  const auto old_pid = m.pid();

  auto restarted = runtime::block_on(m.restart_async());
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_NE(m.pid(), old_pid);
  EXPECT_EQ(m.generation(), 2u);
  // The job carries generation 1 while the worker is now generation 2. A new rclone process
  // numbers its own jobs, so the bare id could name a different job there.
  auto stale = rc.job_status(*job);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), RcError::Kind::StaleJob);

  // The remote survived the restart: it lives in the encrypted config file.
  EXPECT_EQ(*rc.list_remotes(), std::vector<std::string>{"a"});
  auto fresh = rc.copy_file_async("a:", "f.txt", "a:", "h.txt", std::nullopt, std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->generation, 2u);
  ASSERT_TRUE(m.stop());
}

TEST_F(ManagerWithRclone, AWorkerStartedFromAShortLivedThreadOutlivesIt) {
  auto& m = make();
  // Starts out as an error, so the test cannot pass unless the thread stores a result. The join
  // makes that result safe to read here. On Linux the parent-death signal is tied to the thread
  // that created the child, not to the whole process.
  Result<void, SidecarError> started = err(SidecarError::not_running());
  std::thread([&] { started = m.start(); }).join();
  ASSERT_TRUE(started) << started.error();
  // The spawning thread is gone; the parent-death signal must not have fired.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(m.is_running());
  EXPECT_TRUE(client().noop());
  ASSERT_TRUE(m.stop());
}

TEST_F(ManagerWithRclone, AWorkerThatDiesIsNoticedAndCanBeStartedAgain) {
  auto& m = make();
  ASSERT_TRUE(m.start());
  const auto pid = *m.pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // kill() returns before the death has been noticed, hence the polling. SIGKILL cannot be caught,
  // so rclone gets no chance to shut down in order.
  EXPECT_TRUE(eventually([&] { return !m.is_running(); }));
  EXPECT_FALSE(m.pid().has_value());
  ASSERT_TRUE(m.start());
  EXPECT_NE(*m.pid(), pid);
  ASSERT_TRUE(m.stop());
}

TEST_F(ManagerWithRclone, ATakenPortMovesTheWorkerAndTellsTheOwner) {
  // Someone else listens on the chosen port.
  const int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(squatter, 1), 0);

  auto& m = make();
  std::vector<std::uint16_t> told;
  // Set before start(), because the move to another port happens inside it.
  m.set_link_changed_hook([&](std::uint16_t p, const RcCredentials&) { told.push_back(p); });
  LogCapture log("info");
  auto started = m.start();
  ::close(squatter);
  ASSERT_TRUE(started) << started.error();
  // One move, one call of the hook.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0], port_);
  EXPECT_EQ(m.port(), told[0]);
  EXPECT_TRUE(log.contains(fmt::format(
      "rclone RC port {} is taken by another program; moving to port {}", port_, told[0])));
  EXPECT_TRUE(client().noop());  // clients on the link follow
  ASSERT_TRUE(m.stop());
}

TEST_F(ManagerWithRclone, AWrongConfigPasswordIsNotReady) {
  // The config is encrypted with the keyring's password; hand rclone another.
  const fs::path conf = *config_security::config_path();
  {
    auto& m = make();
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(client().create_remote("x", "alias", {{"remote", home_.path().string()}}));
    ASSERT_TRUE(m.stop());
  }
  ASSERT_TRUE(*config_security::has_encryption_marker(conf));
  // Changes only the password in use; the file stays encrypted with the first one.
  config_security::testing::set("not-the-password", conf);
  auto& m = make();
  auto started = m.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), SidecarError::Kind::StartFailed);
  const std::string text = started.error().to_string();
  // The worker may quit over the configuration or stay up and fail to read it; either message is
  // accepted.
  EXPECT_TRUE(text.find("rclone exited unexpectedly during startup") != std::string::npos ||
              text.find("rclone could not read its configuration") != std::string::npos)
      << text;
  EXPECT_FALSE(m.is_running());
}

TEST_F(ManagerWithRclone, StartFailuresOfTheProgram) {
  struct Case {
    const char* name;
    std::optional<std::string> script;  // nothing: no rclone at all
    int attempts;  // the worker runs at idle priority: give a busy machine time
    std::string expected;
  } cases[] = {
      {"missing", std::nullopt, 4, "Failed to start rclone: Failed to spawn rclone process: "},
      {"bad flag", "#!/bin/sh\necho 'Error: unknown flag' >&2\nexit 3\n", 200,
       "Failed to start rclone: rclone exited unexpectedly during startup (status: exit status: "
       "3)"},
      {"never answers", "#!/bin/sh\nexec sleep 60\n", 4,
       "Failed to start rclone: rclone RC endpoint did not become ready in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last script finds sleep through PATH, so the empty PATH of the first case must not
    // outlast its own pass.
    ScopedEnv env;
    if (c.script) {
      const fs::path fake = home_.write("fake-rclone", *c.script);
      ::chmod(fake.c_str(), 0755);
      env.set(rclone_binary::kPathVariable, fake.string());
    } else {
      env.set("PATH", home_.mkdir("empty-path").string());
    }
    SidecarOptions o;
    o.ready_poll_interval = 50ms;
    o.ready_attempts = c.attempts;
    o.graceful_stop_wait = 5s;
    auto& m = make({}, o);
    LogCapture log("info");
    auto started = m.start();
    ASSERT_FALSE(started);
    // Only the start is compared, since a failed spawn goes on to give a reason.
    EXPECT_EQ(started.error().to_string().rfind(c.expected, 0), 0u) << started.error();
    EXPECT_FALSE(m.is_running());
    EXPECT_FALSE(m.pid().has_value());
    // Four attempts 50 ms apart make the 200 ms in the message. The script's exec puts sleep in
    // the shell's place, so SIGTERM reaches the process that was spawned; sleep does not handle it
    // and dies of signal 15, well inside the 5 s graceful wait.
    if (std::string(c.name) == "never answers") {
      EXPECT_TRUE(
          log.contains("rclone RC endpoint did not become ready within 200ms; stopping process"));
      EXPECT_TRUE(log.contains("rclone process exited with status: signal: 15 (SIGTERM)"))
          << log.text();
    }
  }
}

TEST_F(ManagerWithRclone, ProviderSecretsNeverReachTheLog) {
  const std::string secret = "Pl4nted-Provider-Secret-0d1f";
  LogCapture log("trace", /*debug_log=*/true);
  auto& m = make();
  ASSERT_TRUE(m.start());
  auto rc = client();
  // An unknown backend makes the call fail, so the parameters could surface in the returned error
  // as well as in rclone's own output.
  auto created = rc.create_remote("leak", "no-such-backend",
                                  {{"client_secret", secret}, {"token", secret}, {"pass", secret}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string().find(secret), std::string::npos) << created.error();
  // Let rclone's own line about the failure arrive, then look everywhere.
  EXPECT_TRUE(eventually([&] { return log.contains("no-such-backend"); }));
  // Stopping first brings in the worker's last lines, so the searches below cover its whole
  // output.
  ASSERT_TRUE(m.stop());
  EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
  EXPECT_EQ(log.debug_log().find(secret), std::string::npos);
  EXPECT_EQ(log.text().find(pass_), std::string::npos);
  EXPECT_EQ(log.debug_log().find(pass_), std::string::npos);
}

}  // namespace
}  // namespace quorvane::sidecar
