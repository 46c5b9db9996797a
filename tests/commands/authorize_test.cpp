// The browser sign-in: the real `rclone authorize` against a loopback OAuth
// stand-in with a stub `xdg-open` as the browser, and the OneDrive drive
// lookup against a Graph stand-in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/account_add.h"
#include "commands/account_test_support.h"
#include "commands/authorize.h"
#include "commands/authorize_onedrive.h"
#include "db/db_pool.h"

namespace quorvane::commands {
namespace {

using namespace accounts_test;
using nlohmann::json;

// ---- Microsoft Graph -------------------------------------------------------

const std::string kToken = R"({"access_token":"graph-at-1","token_type":"Bearer"})";

// Runs the drive lookup once per table row against a stub that gives that row's canned reply, then
// checks both what came back and what was sent.
TEST(OneDriveDrive, ReadsIdAndTypeAndExplainsEveryFailure) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    // Holds either the drive or the exact error text, so one table covers success and failure and
    // the loop picks the branch by which side is set.
    Result<accounts::OneDriveDrive, std::string> expected;
  };
  // A missing or non-text driveType is not an error: {"id":"p2","driveType":7} yields id "p2" with
  // type "personal". A missing id is one, even under status 200. For other statuses the text comes
  // from error.message, or reads "Unknown error" when the body has none.
  const Case cases[] = {
      {"business", 200, R"({"id":"b!drive","driveType":"business"})",
       accounts::OneDriveDrive{"b!drive", "business"}},
      {"no type", 200, R"({"id":"p1"})", accounts::OneDriveDrive{"p1", "personal"}},
      {"type not text", 200, R"({"id":"p2","driveType":7})",
       accounts::OneDriveDrive{"p2", "personal"}},
      {"no id", 200, R"({"driveType":"personal"})",
       err(std::string("Graph API response missing drive id"))},
      {"401", 401, R"({"error":{"code":"InvalidAuthenticationToken","message":"expired"}})",
       err(std::string("Graph API error (401 Unauthorized): expired"))},
      {"500", 500, R"({"oops":1})",
       err(std::string("Graph API error (500 Internal Server Error): Unknown error"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stub for each row, so that requests() below counts this row's traffic alone.
    HttpStub graph([&](const HttpStub::Request&) {
      return HttpStub::Reply{c.status, {{"Content-Type", "application/json"}}, c.body};
    });
    auto got = accounts::discover_onedrive_drive(kToken, {graph.base_url()});
    // Must be fatal: the branches below read c.expected on the same side as got, which is valid
    // only when both agree.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? "" : got.error());
    if (got) {
      EXPECT_EQ(got->id, c.expected->id);
      EXPECT_EQ(got->type, c.expected->type);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
    // One request even for 401 and 500, so an error reply is reported at once and not retried.
    ASSERT_EQ(graph.requests().size(), 1u);
    EXPECT_EQ(graph.requests()[0].target, "/v1.0/me/drive?$select=id,driveType");
    EXPECT_EQ(graph.requests()[0].headers.at("authorization"), "Bearer graph-at-1");
  }
}

TEST(OneDriveDrive, RefusesBadTokensAndUnsafeAddressesWithoutSendingAnything) {
  // Would answer with a valid drive, so a lookup that wrongly sent its request would succeed here
  // and be noticed.
  HttpStub graph([](const HttpStub::Request&) {
    return HttpStub::Reply{200, {}, R"({"id":"x"})"};
  });
  auto not_json = accounts::discover_onedrive_drive("{not json", {graph.base_url()});
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().starts_with("Failed to parse token JSON: ")) << not_json.error();
  auto no_access =
      accounts::discover_onedrive_drive(R"({"refresh_token":"r"})", {graph.base_url()});
  EXPECT_EQ(no_access.error(), "Token JSON missing access_token field");
  // An access_token that is present but not a string gives the same message as a missing one.
  auto not_text = accounts::discover_onedrive_drive(R"({"access_token":5})", {graph.base_url()});
  EXPECT_EQ(not_text.error(), "Token JSON missing access_token field");
  // The bearer token never travels in clear beyond this machine.
  auto plain = accounts::discover_onedrive_drive(kToken, {"http://graph.example.com"});
  // Plain http is accepted for the loopback stubs and refused for a named host. The error prefix
  // shows that the refusal comes while the client is set up, before a request exists.
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("Failed to create HTTP client: ")) << plain.error();
  // Speaks for the three bad tokens, since those calls alone were pointed at this stub.
  EXPECT_TRUE(graph.requests().empty());

  // Status 200 gets past the status check, so it is the body parser that has to reject the HTML.
  HttpStub garbage([](const HttpStub::Request&) { return HttpStub::Reply{200, {}, "<html>"}; });
  auto unparsable = accounts::discover_onedrive_drive(kToken, {garbage.base_url()});
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().starts_with("Failed to parse Graph API response: "));
}

TEST(OneDriveDrive, OfflineAndSilentServersFailWithinTheTimeOut) {
  // A port picked as free has no listener, so this half tests a refused connection; the second
  // half tests one that is accepted and then stays silent.
  const auto free_port = test::pick_free_port();
  ASSERT_TRUE(free_port);
  auto offline =
      accounts::discover_onedrive_drive(kToken, {"http://127.0.0.1:" + std::to_string(*free_port)});
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().starts_with("Graph API request failed: ")) << offline.error();

  // Accepts connections (the kernel's backlog) but never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the kernel choose a free one at bind; getsockname then writes the
  // chosen port back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Without listen the connection would be refused at once, and the case would repeat the one
  // above instead of running into the time-out.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  accounts::GraphOptions silent{"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
  // Short, because the test has to sit through the whole wait.
  silent.timeout = std::chrono::milliseconds(300);
  auto stalled = accounts::discover_onedrive_drive(kToken, silent);
  ::close(fd);
  ASSERT_FALSE(stalled);
  // The same prefix as for a refused connection: callers see both as one kind of failure.
  EXPECT_TRUE(stalled.error().starts_with("Graph API request failed: ")) << stalled.error();
}

// ---- the sign-in with the real rclone -------------------------------------

// Nobody listens on rclone's sign-in port.
bool sign_in_port_is_free() {
  // Probes by connecting, not by binding, so the check itself never occupies the port that rclone
  // is about to need.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(53682);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return refused;
}

// Everything that listens on 127.0.0.1:53682 stays in this one test, so no
// two sign-ins of the test suite can ever wait at the same time.
TEST(SignIn, OAuthAccountsThroughTheRealRcloneAuthorize) {
  // Checked before anything is set up, because a foreign listener on this fixed port would make
  // the sign-ins below fail for reasons that have nothing to do with the code under test.
  ASSERT_TRUE(sign_in_port_is_free()) << "another rclone authorize holds 127.0.0.1:53682";
  test::TempDir home("qv-signin-home");
  QuietEnvironment env(home.path());
  test::TempDir store_dir("qv-signin-store");
  auto store = testing::open_store(store_dir.path());
  ASSERT_NE(store, nullptr);
  test::RcloneFixture rclone;
  ASSERT_TRUE(rclone.start());
  auto rc = client_for(rclone);
  // Optional so that a later case can point the convention at another config file with emplace,
  // which destroys the old object before it builds the new one.
  std::optional<ConfigConvention> convention;
  convention.emplace(rclone.config_path());
  RecordingApp app;

  // A distinctive value, so that finding it in a command line or in the log can only mean that the
  // token leaked there.
  const std::string access_token = "planted-access-token-9c1e7a";
  HttpStub oauth(oauth_provider(access_token));
  HttpStub graph([](const HttpStub::Request&) {
    return HttpStub::Reply{200, {}, R"({"id":"drive-0042","driveType":"business"})"};
  });
  // rclone reads backend options from RCLONE_<BACKEND>_<OPTION> variables. A child process gets
  // its environment when it starts, so these have to be set before the first sign-in launches
  // rclone authorize.
  ScopedEnv drive_auth("RCLONE_DRIVE_AUTH_URL", oauth.base_url() + "/auth");
  ScopedEnv drive_token("RCLONE_DRIVE_TOKEN_URL", oauth.base_url() + "/token");
  ScopedEnv onedrive_auth("RCLONE_ONEDRIVE_AUTH_URL", oauth.base_url() + "/auth");
  ScopedEnv onedrive_token("RCLONE_ONEDRIVE_TOKEN_URL", oauth.base_url() + "/token");
  StubBrowser browser;
  // The stand-in provider serves sign-ins, not files: opening the new
  // remote is recorded and accepted here, and refused in the last case.
  std::vector<std::string> checked;
  const accounts::AccountCheck accept = [&](const sidecar::RcClient&, const std::string& remote) {
    checked.push_back(remote);
    return Status(ok());
  };
  AccountAddOptions signed_in;
  signed_in.check = accept;

  {
    SCOPED_TRACE("Google Drive through the worker");
    // Trace level, so that the search for the token further down covers the most detailed output
    // too.
    LogCapture log("trace");
    // Has to be watching before the sign-in starts and is finished right after it, so the
    // processes launched in between are covered. Command lines can be read by other processes, so
    // the token must not appear in one.
    CmdlineWatch watch({access_token});
    auto added =
        account_add(app, *store, *rc, {"drive", "Google", "gdrive", std::nullopt}, signed_in);
    const auto hits = watch.finish();
    ASSERT_TRUE(added) << added.error();
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(hits.empty()) << hits.front();
    EXPECT_EQ(added->provider, "drive");
    EXPECT_EQ(added->rclone_remote_name, "gdrive");

    const json stored = config_dump(rclone.config_path())["gdrive"];
    EXPECT_EQ(stored["type"], "drive");
    EXPECT_EQ(stored["scope"], "drive");
    // The config keeps the token as a string that itself contains JSON, hence the second parse.
    const json token = json::parse(stored["token"].get<std::string>());
    EXPECT_EQ(token["access_token"], access_token);

    // Only the sign-in page was opened, once, though rclone names another
    // address (its redirect hint) on the same pipe.
    const auto calls = browser.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].starts_with("http://127.0.0.1:53682/auth?state=")) << calls[0];
    // rclone asked the stand-in for the drive scope the provider default set.
    ASSERT_FALSE(oauth.requests().empty());
    // The request target is still percent-encoded, so the text searched for is too: ":" is %3A and
    // "/" is %2F.
    EXPECT_NE(
        oauth.requests()[0].target.find("scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive"),
        std::string::npos);

    EXPECT_TRUE(log.contains("Running rclone authorize drive"));
    EXPECT_TRUE(log.contains("rclone authorize stderr: "));
    EXPECT_TRUE(log.contains("Token captured, terminating rclone authorize process"));
    EXPECT_TRUE(log.contains("open_auth_session_url: url=http://127.0.0.1:53682/auth?state="));
    EXPECT_EQ(log.text().find(access_token), std::string::npos);
    EXPECT_EQ(app.emissions().size(), 1u);
    // Shows that the authorize process has let go of the port, which the next case needs for its
    // own sign-in.
    EXPECT_TRUE(sign_in_port_is_free());
  }

  {
    SCOPED_TRACE("OneDrive with its drive from Graph, then with Graph out of reach");
    // A copy, so that the Graph addresses set here do not reach the later cases that use
    // signed_in.
    AccountAddOptions options = signed_in;
    options.authorize.graph.base_url = graph.base_url();
    auto found =
        accounts::add_account(*store, *rc, {"onedrive", "OD", "od", std::nullopt}, options);
    ASSERT_TRUE(found) << found.error();
    json stored = config_dump(rclone.config_path())["od"];
    EXPECT_EQ(stored["type"], "onedrive");
    EXPECT_EQ(stored["drive_id"], "drive-0042");
    EXPECT_EQ(stored["drive_type"], "business");
    ASSERT_EQ(graph.requests().size(), 1u);
    EXPECT_EQ(graph.requests()[0].headers.at("authorization"), "Bearer " + access_token);

    LogCapture log;
    options.authorize.graph.base_url =
        "http://127.0.0.1:" + std::to_string(test::pick_free_port().value_or(1));
    // Asks for the remote name "od" a second time. The name is taken, so the new remote becomes
    // "od_1" and the first one stays as it was.
    auto offline =
        accounts::add_account(*store, *rc, {"onedrive", "OD", "od", std::nullopt}, options);
    // A failed drive lookup does not fail the sign-in: the account is added with type "personal",
    // no drive_id, and the reason in the log.
    ASSERT_TRUE(offline) << offline.error();
    EXPECT_EQ(offline->rclone_remote_name, "od_1");
    stored = config_dump(rclone.config_path())["od_1"];
    EXPECT_EQ(stored["drive_type"], "personal");
    EXPECT_FALSE(stored.contains("drive_id"));
    EXPECT_TRUE(log.contains("Failed to discover OneDrive drive: Graph API request failed: "));
    EXPECT_TRUE(log.contains("Will write config without drive_id."));
  }

  {
    SCOPED_TRACE("Google Drive with the worker down: a worker of its own writes the remote");
    test::TempDir own("qv-signin-own");
    // Redirects the convention to a separate file, so the remote read back below can only have
    // been written without the worker.
    convention.emplace(own.file("rclone.conf"));
    LogCapture log;
    CmdlineWatch watch({access_token});
    auto added = accounts::add_account(*store, *unreachable_client(),
                                       {"drive", "Offline", "gd", ProviderParams{}}, signed_in);
    const auto hits = watch.finish();
    ASSERT_TRUE(added) << added.error();
    EXPECT_TRUE(hits.empty()) << hits.front();
    const json stored = config_dump(own.file("rclone.conf"))["gd"];
    EXPECT_EQ(stored["type"], "drive");
    EXPECT_EQ(json::parse(stored["token"].get<std::string>())["access_token"], access_token);
    EXPECT_TRUE(log.contains("Creating remote 'gd' via rclone CLI"));
    EXPECT_TRUE(log.contains("Remote 'gd' created successfully via CLI"));
    // Clearing the cache needs the worker that is down; the failure is logged and the account is
    // still added.
    EXPECT_TRUE(log.contains("Failed to clear fs cache: Connection error"));
    // Back to the worker's config for the cases that follow.
    convention.emplace(rclone.config_path());
  }

  {
    SCOPED_TRACE("Nobody signs in: the time runs out and rclone is ended");
    std::vector<std::string> opened;
    AccountAddOptions options;
    options.authorize.token_timeout = std::chrono::milliseconds(1500);
    // Records the address but never visits it, so no token arrives and the wait ends through
    // token_timeout.
    options.authorize.open_url = [&](const std::string& url) -> Status {
      opened.push_back(url);
      return ok();
    };
    auto added = accounts::add_account(*store, *rc, {"dropbox", "DB", "db", std::nullopt}, options);
    ASSERT_FALSE(added);
    // The wording is fixed and does not follow token_timeout, which is 1.5 seconds here.
    EXPECT_EQ(added.error(), "OAuth timed out after 5 minutes. Please try again.");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with("http://127.0.0.1:53682/auth?"));
    EXPECT_EQ(config_dump(rclone.config_path()).count("db"), 0u);
    EXPECT_TRUE(sign_in_port_is_free());
  }

  {
    SCOPED_TRACE("A sign-in whose account cannot be opened is undone");
    AccountAddOptions options;
    options.check = [&](const sidecar::RcClient& rc_used, const std::string& remote) -> Status {
      (void)accept(rc_used, remote);
      return err(std::string(accounts::kCheckAuthentication));
    };
    auto added = accounts::add_account(*store, *rc,
                                       {"drive", "Refused", "refused", ProviderParams{}}, options);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), accounts::kCheckAuthentication);
    EXPECT_EQ(config_dump(rclone.config_path()).count("refused"), 0u);
  }

  // In call order. The timed-out "db" is absent, and "refused" was checked but not kept, so five
  // checks leave four stored accounts.
  EXPECT_EQ(checked, (std::vector<std::string>{"gdrive", "od", "od_1", "gd", "refused"}));
  EXPECT_EQ(store->list_accounts()->size(), 4u);
}

}  // namespace
}  // namespace quorvane::commands
