// The rclone worker's remote-control credentials as the started application
// handles them: nothing is sent to the worker's port while no worker runs
// (whatever listens there then is someone else), every worker start has new
// credentials, and the connection-details file follows them so the terminal
// client still reaches the worker.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/connection.h"
#include "cli/console.h"
#include "commands/sync_sidecar.h"
#include "shell_test_support.h"
#include "sidecar/manager.h"
#include "sidecar/rc_client.h"
#include "sidecar/stub_http_server.h"

namespace quorvane::shell {
namespace {

using sidecar::testing::StubHttpServer;
using testing::PrivateHome;

void start_worker(SharedSidecar& sidecar) {
  auto started = runtime::block_on(commands::sync::ensure_sidecar_running(sidecar));
  ASSERT_TRUE(started) << started.error();
}

void stop_worker(const std::shared_ptr<SharedSidecar>& sidecar) {
  auto stopped = runtime::block_on(
      [](std::shared_ptr<SharedSidecar> s) -> runtime::Task<Result<void, sidecar::SidecarError>> {
        auto manager = co_await s->write();
        co_return co_await manager->stop_async();
      }(sidecar));
  ASSERT_TRUE(stopped) << stopped.error();
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(WorkerCredentials, NothingIsSentToTheWorkerPortWhileNoWorkerRuns) {
  PrivateHome home;
  auto started = testing::start_headless(PrivateHome::seams());
  const auto& s = started.services;
  // Another local program listens on the port chosen for the worker, which
  // has not been started (a bandwidth change right after start-up).
  StubHttpServer squatter(
      [](const StubHttpServer::Request&) {
        return StubHttpServer::Reply{200, "{}"};
      },
      s.rc_port);
  ASSERT_EQ(squatter.port(), s.rc_port);
  auto sent_credentials = [&] {
    std::string seen;
    for (const auto& r : squatter.requests()) {
      auto auth = r.headers.find("authorization");
      seen += r.path + " " + (auth == r.headers.end() ? "" : auth->second) + "\n";
    }
    return seen;
  };

  auto refused = s.rc->set_bwlimit("100Ki:off");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), sidecar::RcError::Kind::Connection);
  EXPECT_FALSE(s.rc->list_remotes());
  EXPECT_TRUE(squatter.requests().empty()) << sent_credentials();

  // A worker started meanwhile answers elsewhere; once it is stopped again,
  // nothing goes to the port either.
  start_worker(*s.sidecar);
  EXPECT_TRUE(s.rc->noop());
  stop_worker(s.sidecar);
  EXPECT_FALSE(s.rc->noop());
  EXPECT_TRUE(squatter.requests().empty()) << sent_credentials();
}

TEST(WorkerCredentials, EveryWorkerStartHasNewCredentialsAndTheConnectionDetailsFollow) {
  PrivateHome home;
  auto started = testing::start_headless(PrivateHome::seams());
  const auto& s = started.services;
  const auto ipc = s.data_dir / ".quorvane-ipc.json";

  start_worker(*s.sidecar);
  auto first = cli::read_ipc_details(s.data_dir);
  ASSERT_TRUE(first) << first.error();
  // What the file said before any worker ran may have been read or sent
  // anywhere: it opens nothing.
  EXPECT_NE(first->user, s.rc_user);
  EXPECT_NE(first->pass, s.rc_pass);
  EXPECT_TRUE(sidecar::RcClient(first->port, first->user, first->pass).noop());
  EXPECT_FALSE(sidecar::RcClient(first->port, s.rc_user, s.rc_pass).noop());

  stop_worker(s.sidecar);
  start_worker(*s.sidecar);
  auto second = cli::read_ipc_details(s.data_dir);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->user, first->user);
  EXPECT_NE(second->pass, first->pass);
  EXPECT_EQ(mode_of(ipc), 0600u);
  auto stale = sidecar::RcClient(second->port, first->user, first->pass).noop();
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), sidecar::RcError::Kind::Api);

  // The terminal client reads the file and reaches the new worker.
  std::string errors;
  const cli::Console console([](std::string_view) {},
                             [&](std::string_view text) { errors += text; },
                             [] { return std::optional<std::string>(); });
  auto connection = cli::connect_to_app(s.data_dir, console);
  ASSERT_TRUE(connection) << errors;
  EXPECT_TRUE(connection->rc->noop());
  stop_worker(s.sidecar);
}

}  // namespace
}  // namespace quorvane::shell
