// Adding accounts of the providers that need no browser, against a real
// rclone worker on 127.0.0.1 and, for SFTP, a real SFTP server.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "commands/account_add.h"
#include "commands/account_test_support.h"
#include "commands/provider_support.h"
#include "db/db_pool.h"

namespace quorvane::commands {
namespace {

using namespace accounts_test;
using nlohmann::json;

// 32 characters of the alphabet rclone uses for obscured values: without
// the explicit "obscure" option rclone takes such a password for one that is
// already obscured and stores it unchanged, and the login then fails.
constexpr std::string_view kSftpPassword = "Zk3vQ9xL2mW7pR4tY8nB1cF6hJ5dG0sA";

// Each test sends a request through account_add or accounts::add_account and then compares what is
// left in the store, in rclone's configuration, in the activity entries and in the events the app
// recorded. The fixture gives a test its own store and a running rclone worker that already has
// the remote "existing". Tests about opening an account keep the default check and use an SFTP
// server, while tests about names and stored parameters switch it off with unchecked().
// CmdlineWatch and LogCapture look for passwords in command lines and log text during the calls.
// StandInWorker, near the end, replaces rclone with scripted HTTP answers.
class AccountAdd : public ::testing::Test {
 protected:
  // The remote is registered before the worker starts, and the client is made only once the start
  // has succeeded. A fatal failure here makes GoogleTest skip the test body, so the tests use
  // store_ and rc_ without checking them again.
  void SetUp() override {
    store_ = testing::open_store(store_dir_.path());
    ASSERT_NE(store_, nullptr);
    rclone_.remote("existing");
    ASSERT_TRUE(rclone_.start());
    rc_ = client_for(rclone_);
  }

  // Tests in which the opening check runs pass a port. The default of 22 serves requests that fail
  // earlier or go through unchecked(), where no server has to answer.
  AccountAddRequest sftp_request(const std::string& remote, std::uint16_t port = 22) const {
    return {"sftp", "My server", remote,
            ProviderParams{{"host", "127.0.0.1"},
                           {"port", std::to_string(port)},
                           {"user", "alice"},
                           {"pass", std::string(kSftpPassword)}}};
  }

  // Reads the names from rclone's configuration and not from the store, so a remote without an
  // account shows up too. As a set, the result can be compared before and after a call without
  // regard to order.
  std::set<std::string> rclone_remotes() const {
    std::set<std::string> out;
    // items() refers to the json object it was called on, so the dump is kept in a local that
    // lives as long as the loop.
    const json dump = config_dump(rclone_.config_path());
    for (const auto& [name, params] : dump.items()) out.insert(name);
    return out;
  }

  std::vector<db::ActivityEvent> entries() const { return *store_->query_activity_events({}); }

  // For the cases about names and stored configuration, whose servers do
  // not exist: opening the account has its own test.
  static AccountAddOptions unchecked() {
    AccountAddOptions o;
    // The lambda ignores both the client and the remote name and reports success, so add_account
    // goes on to write the account although nothing was opened.
    o.check = [](const sidecar::RcClient&, const std::string&) -> Status { return ok(); };
    return o;
  }

  // Members are built in this order and destroyed in reverse. env_ takes the path of home_, and
  // convention_ takes the configuration path of rclone_, so moving either one above its source
  // would use an object that does not exist yet.
  test::TempDir home_{"qv-accounts-home"};
  QuietEnvironment env_{home_.path()};
  test::TempDir store_dir_{"qv-accounts-store"};
  std::shared_ptr<db::DbPool> store_;
  test::RcloneFixture rclone_;
  ConfigConvention convention_{rclone_.config_path()};
  std::unique_ptr<sidecar::RcClient> rc_;
  RecordingApp app_;
};

// The password must be usable and yet invisible: the login and the listing show that rclone
// received it, while the command lines, the configuration and the log are each searched for its
// plain form.
TEST_F(AccountAdd, SftpAccountIsCreatedAndListsItsFilesWithoutThePasswordShowing) {
  SftpServer server("alice", std::string(kSftpPassword));
  ASSERT_TRUE(server.running());
  server.dir().write("files/hello.txt", "hello");
  server.dir().write("files/docs/plan.md", "# plan");
  LogCapture log("trace");
  // The watch is started before account_add and finished right after it, so the command line of a
  // child started by the call falls inside the watched span.
  CmdlineWatch watch({std::string(kSftpPassword)});

  auto added = account_add(app_, *store_, *rc_, sftp_request("nas", server.port()));
  const auto hits = watch.finish();
  ASSERT_TRUE(added) << added.error();
  // GoogleTest evaluates the streamed part only when the expectation fails, which is when hits has
  // an element, so front() is not reached on an empty list.
  EXPECT_TRUE(hits.empty()) << hits.front();
  // An empty hit list proves nothing if the watch read nothing, so at least one command line must
  // have been looked at.
  EXPECT_GT(watch.lines_read(), 0);

  const db::Account& a = *added;
  EXPECT_EQ(a.name, "My server");
  EXPECT_EQ(a.provider, "sftp");
  EXPECT_EQ(a.rclone_remote_name, "nas");
  EXPECT_EQ(a.status, "idle");
  EXPECT_FALSE(a.last_sync_at);
  EXPECT_EQ(*store_->get_account(a.id), a);
  // Comparing the dumped text and not a parsed object also fixes the order of the fields and shows
  // that an unset last sync time is written as null. The id and the creation time are made during
  // the call, so they are taken from the returned account.
  EXPECT_EQ(account_reply(a).dump(),
            R"({"id":")" + a.id +
                R"(","name":"My server","provider":"sftp","rcloneRemoteName":"nas",)"
                R"("status":"idle","lastSyncAt":null,"createdAt":")" +
                a.created_at + "\"}");

  // The listing goes to the worker by remote name alone, so it works only if the stored host,
  // port, user and password are usable. It covers one level: docs appears, plan.md inside it does
  // not.
  auto listed = rclone_.call_json("operations/list", {{"fs", "nas:"}, {"remote", ""}});
  ASSERT_TRUE(listed) << listed.error();
  std::set<std::string> names;
  for (const auto& item : (*listed)["list"]) names.insert(item["Name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"hello.txt", "docs"}));
  // Stored obscured, as rclone expects of a password.
  EXPECT_NE(config_dump(rclone_.config_path())["nas"]["pass"], kSftpPassword);

  // One addition gives exactly one entry and one event. The event carries only its source, while
  // the names are in the entry.
  const auto log_entries = entries();
  ASSERT_EQ(log_entries.size(), 1u);
  EXPECT_EQ(log_entries[0].title, "Account added");
  EXPECT_EQ(log_entries[0].detail, "Name: My server\nProvider: sftp\nRemote: nas");
  EXPECT_EQ(log_entries[0].account_id, a.id);
  ASSERT_EQ(app_.emissions().size(), 1u);
  EXPECT_EQ(app_.emissions()[0].event, "activity:changed");
  EXPECT_EQ(app_.emissions()[0].payload, (json{{"source", "account_add"}}));

  const std::string text = log.text();
  EXPECT_NE(text.find("Using unique remote name: nas"), std::string::npos);
  EXPECT_NE(text.find("start action=account_add context={\"provider\":\"sftp\",\"name\":\"My "
                      "server\",\"remote\":\"nas\"}"),
            std::string::npos);
  EXPECT_NE(text.find("success action=account_add context={\"accountId\":\"" + a.id +
                      "\",\"remote\":\"nas\"}"),
            std::string::npos);
  // The capture was opened at trace level, so the search also covers the detailed messages and not
  // just the start and success lines.
  EXPECT_EQ(text.find(kSftpPassword), std::string::npos);
}

// An account is kept only once its root could be listed: a closed port and
// a wrong password each remove the half-made remote, leave no account and
// say what failed in plain words.
TEST_F(AccountAdd, AnAccountThatCannotBeOpenedIsRemovedAndSaysWhy) {
  SftpServer server("alice", std::string(kSftpPassword));
  ASSERT_TRUE(server.running());
  // Nothing listens on a port that was just found free, so the connection is refused at once and
  // the case does not have to wait for a timeout.
  const auto closed = test::pick_free_port();
  ASSERT_TRUE(closed);
  // This request goes to the running server with the right user, so the connection succeeds and
  // only the login can fail. That keeps the two expected messages apart.
  auto wrong_password = sftp_request("bad", server.port());
  (*wrong_password.provider_params)["pass"] = "Qw8eR7tY6uI5oP4aS3dF2gH1jK0lZxCv";
  const struct {
    AccountAddRequest request;
    std::string error;
  } cases[] = {
      {sftp_request("closed", *closed), std::string(accounts::kCheckUnreachable)},
      {wrong_password, std::string(accounts::kCheckAuthentication)},
  };
  // The set holds "existing" from SetUp. Comparing for equality after each case shows both that
  // the new remote is gone and that the clean-up did not touch the other one.
  const std::set<std::string> before = rclone_remotes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.rclone_remote_name);
    auto added = account_add(app_, *store_, *rc_, c.request);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), c.error);
    EXPECT_EQ(rclone_remotes(), before);
  }
  EXPECT_TRUE(store_->list_accounts()->empty());
  // Each failure stays in the activity log's errors, without the password.
  const auto logged = entries();
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& e : logged) {
    EXPECT_EQ(e.level, "error");
    EXPECT_EQ(e.title, "Account not added");
    ASSERT_TRUE(e.detail.has_value());
    // The first case sent kSftpPassword and the second the wrong one. Both are searched for in
    // both entries, so the order in which the entries come back does not matter.
    EXPECT_EQ(e.detail->find("Qw8eR7tY6uI5oP4aS3dF2gH1jK0lZxCv"), std::string::npos);
    EXPECT_EQ(e.detail->find(kSftpPassword), std::string::npos);
  }
  // The number of events is left open here; the loop only fails on an event with another name.
  for (const auto& emitted : app_.emissions()) EXPECT_EQ(emitted.event, "activity:changed");
}

// The installed rclone says which backends it has; a provider served by a
// backend it lacks is offered disabled.
TEST_F(AccountAdd, ProvidersTheWorkerCannotServeAreNamed) {
  auto missing = accounts::unsupported_providers(*rc_);
  ASSERT_TRUE(missing) << missing.error();
  const std::set<std::string> names(missing->begin(), missing->end());
  // Debian's rclone 1.60 predates its Proton Drive backend.
  EXPECT_TRUE(names.count("protondrive")) << ::testing::PrintToString(names);
  // wasabi has no backend of its own in rclone and is served by s3. It must count as served, which
  // works only if the lookup goes by the provider's rclone_type and not by its id.
  for (const char* served : {"sftp", "drive", "onedrive", "s3", "wasabi", "b2"}) {
    EXPECT_FALSE(names.count(served)) << served;
  }
  // Exactly the providers whose backend the worker does not list.
  auto listed = rclone_.call_json("config/providers", json::object());
  ASSERT_TRUE(listed) << listed.error();
  std::set<std::string> backends;
  for (const auto& p : (*listed)["providers"]) backends.insert(p["Name"].get<std::string>());
  for (const auto& provider : provider_table()) {
    // Both sides are booleans, so the test fails in either direction: for a provider that is named
    // although its backend is listed, and for one whose backend is absent but which is not named.
    EXPECT_EQ(names.count(std::string(provider.id)) == 1,
              backends.count(std::string(provider.rclone_type)) == 0)
        << provider.id;
  }

  // A worker that does not answer must give an error. An empty list would read as if no provider
  // were missing.
  auto down = unreachable_client();
  EXPECT_FALSE(accounts::unsupported_providers(*down));
}

// Different raw messages may share one plain text: a failed SSH login and an HTTP 401 both become
// kCheckAuthentication. The first message also contains "couldn't connect", yet it must be taken
// as a login failure and not as an unreachable server.
TEST(AccountCheckTexts, RcloneErrorsInPlainWords) {
  const struct {
    std::string raw;
    std::string_view plain;
  } cases[] = {
      {"couldn't connect SSH: ssh: handshake failed: ssh: unable to authenticate, attempted "
       "methods [none password]",
       accounts::kCheckAuthentication},
      {"HTTP error 401 (401 Unauthorized)", accounts::kCheckAuthentication},
      {"dial tcp 127.0.0.1:9: connect: connection refused", accounts::kCheckUnreachable},
      {"dial tcp: lookup nas.invalid: no such host", accounts::kCheckUnknownHost},
      {"dial tcp 10.0.0.1:22: i/o timeout", accounts::kCheckTimedOut},
      {"directory not found", accounts::kCheckNoFolder},
  };
  for (const auto& c : cases) EXPECT_EQ(accounts::check_failure_text(c.raw), c.plain) << c.raw;
  // A message that matches no known case is kept whole behind a fixed prefix, so the cause is not
  // lost.
  EXPECT_EQ(accounts::check_failure_text("something odd"),
            "The account could not be opened: something odd");
}

// A name is taken if either the store or rclone has it. The store holds B and B_1, so a request
// for B becomes B_2; that one then exists too, and the next request for B becomes B_3.
TEST_F(AccountAdd, RemoteNamesCountOnPastAccountsAndRcloneRemotes) {
  // These rows go straight into the store and have no remote in rclone, so B and B_1 are taken on
  // the store's side alone.
  for (const char* taken : {"B", "B_1"}) {
    db::Account a;
    a.id = std::string("id-") + taken;
    a.name = taken;
    a.provider = "sftp";
    a.rclone_remote_name = taken;
    a.status = "idle";
    a.created_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(store_->insert_account(a));
  }
  auto b = accounts::add_account(*store_, *rc_, sftp_request("B"), unchecked());
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->rclone_remote_name, "B_2");
  auto again = accounts::add_account(*store_, *rc_, sftp_request("B"), unchecked());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->rclone_remote_name, "B_3");
  // Only rclone has "existing"; no account owns it.
  auto e = accounts::add_account(*store_, *rc_, sftp_request("existing"), unchecked());
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->rclone_remote_name, "existing_1");
  // B and B_1 are absent because they were only ever rows in the store. The four names are the one
  // from SetUp and the three remotes made here.
  EXPECT_EQ(rclone_remotes(), (std::set<std::string>{"existing", "B_2", "B_3", "existing_1"}));
  // The terminal path writes entries but announces nothing.
  EXPECT_EQ(entries().size(), 3u);
  EXPECT_TRUE(app_.emissions().empty());
}

// Both calls would find "dup" free if choosing the name and claiming it were separate steps that
// another thread could get between. std::launch::async makes each call run on its own thread and
// not lazily inside get().
TEST_F(AccountAdd, ConcurrentAdditionsInOneProcessNeverShareAName) {
  auto first = std::async(std::launch::async, [&] {
    return accounts::add_account(*store_, *rc_, sftp_request("dup"), unchecked());
  });
  auto second = std::async(std::launch::async, [&] {
    return accounts::add_account(*store_, *rc_, sftp_request("dup"), unchecked());
  });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Either call may come first, so the names are compared as a set. If both had received "dup",
  // the set would have one element and the comparison would fail.
  EXPECT_EQ((std::set<std::string>{a->rclone_remote_name, b->rclone_remote_name}),
            (std::set<std::string>{"dup", "dup_1"}));
}

// Several providers share the s3 backend and are told apart by its "provider" parameter, which is
// filled in when the request lacks it: wasabi gets Wasabi, cloudflare-r2 gets Cloudflare, s3 gets
// AWS. The fourth case sends Minio for s3 and must get Minio back, so the default gives way to a
// value that was sent.
TEST_F(AccountAdd, StorageProvidersGetTheirBackendAndDefaultsAtTheConfigurationLevel) {
  struct Case {
    std::string provider;
    ProviderParams sent;
    std::string type;
    ProviderParams expected;  // a subset of what rclone stores
  };
  const Case cases[] = {
      {"wasabi",
       {{"access_key_id", "AKIDWASABI"}, {"secret_access_key", "wasabi-secret-123"}},
       "s3",
       {{"provider", "Wasabi"}, {"access_key_id", "AKIDWASABI"}}},
      {"cloudflare-r2",
       {{"endpoint", "https://acct.r2.cloudflarestorage.com"}},
       "s3",
       {{"provider", "Cloudflare"}}},
      {"s3", {}, "s3", {{"provider", "AWS"}}},
      {"s3", {{"provider", "Minio"}}, "s3", {{"provider", "Minio"}}},
      {"azureblob",
       {{"account", "qvacct"}, {"key", "a2V5LWJ5dGVz"}},
       "azureblob",
       {{"account", "qvacct"}, {"key", "a2V5LWJ5dGVz"}}},
      {"b2",
       {{"account", "0012ab"}, {"key", "K001secret"}},
       "b2",
       {{"account", "0012ab"}, {"key", "K001secret"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // The cases use the names store1 to store6. s3 occurs twice, so the provider id could not
    // serve as the remote name without the second one being renamed.
    const std::string remote = "store" + std::to_string(++n);
    auto added =
        accounts::add_account(*store_, *rc_, {c.provider, c.provider, remote, c.sent}, unchecked());
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->provider, c.provider);
    const json stored = config_dump(rclone_.config_path())[remote];
    EXPECT_EQ(stored["type"], c.type);
    // Only the expected keys are compared. The Wasabi secret and the Cloudflare endpoint are sent
    // without being checked here.
    for (const auto& [k, v] : c.expected) EXPECT_EQ(stored[k], v) << k;
  }
}

TEST_F(AccountAdd, RefusalsComeBeforeAnythingIsCreated) {
  const std::set<std::string> before = rclone_remotes();
  struct Case {
    AccountAddRequest request;
    std::string error;
  };
  // Provider ids must match exactly, so a capital letter or a trailing space is enough for a
  // refusal. Among the remote names, a leading dash could be read as an option on a command line,
  // and a colon separates remote from path in rclone's syntax.
  const Case cases[] = {
      {{"Drive", "x", "gd", std::nullopt}, "Unsupported provider: Drive"},
      {{"dropbox ", "x", "db", std::nullopt}, "Unsupported provider: dropbox "},
      {{"sftp", "x", "-rf", ProviderParams{{"host", "h"}}}, "Invalid remote name \"-rf\""},
      {{"sftp", "x", "--config=/tmp/evil", std::nullopt}, "Invalid remote name"},
      {{"sftp", "x", "a:b", std::nullopt}, "Invalid remote name"},
      {{"drive", "x", " lead", std::nullopt}, "Invalid remote name"},
  };
  for (const auto& c : cases) {
    auto added = account_add(app_, *store_, *rc_, c.request);
    ASSERT_FALSE(added) << c.request.rclone_remote_name;
    EXPECT_TRUE(added.error().starts_with(c.error)) << added.error();
  }
  EXPECT_EQ(rclone_remotes(), before);
  EXPECT_TRUE(store_->list_accounts()->empty());
  // A request refused at this stage leaves no activity entry and no event, unlike a failure that
  // comes later while the remote is being configured.
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(app_.emissions().empty());
}

// The test needs an installed rclone that has neither a mega nor a protondrive backend. The
// password is already in the request when the failure occurs, so the error, the log, the entries
// and the command lines are each searched for it.
TEST_F(AccountAdd, MissingBackendIsSaidPlainlyAndLeavesNoSectionOrSecretBehind) {
  const std::string planted = "planted-mega-password-5150";
  LogCapture log("trace");
  CmdlineWatch watch({planted});
  // Declaring the loop variable as std::string turns the literals into strings, which the
  // concatenations below need.
  for (const std::string provider : {"mega", "protondrive"}) {
    SCOPED_TRACE(provider);
    auto added = account_add(app_, *store_, *rc_,
                             {provider, "Cloud", provider + "1",
                              ProviderParams{{"user", "me@example.com"}, {"pass", planted}}});
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().starts_with("Failed to configure remote: the installed rclone"))
        << added.error();
    EXPECT_NE(added.error().find("has no \"" + provider + "\" backend"), std::string::npos);
    EXPECT_EQ(added.error().find(planted), std::string::npos);
    // A section left behind would keep the name occupied and could still hold the password.
    EXPECT_EQ(rclone_remotes().count(provider + "1"), 0u);
  }
  const auto hits = watch.finish();
  EXPECT_TRUE(hits.empty()) << hits.front();
  EXPECT_EQ(log.text().find(planted), std::string::npos);
  EXPECT_TRUE(log.contains("error action=account_add error=Failed to configure remote"));
  EXPECT_TRUE(store_->list_accounts()->empty());
  // Each failed attempt stays in the activity log's errors, without the secret.
  const auto failed = entries();
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& e : failed) {
    EXPECT_EQ(e.level, "error");
    EXPECT_EQ(e.category, "account");
    EXPECT_EQ(e.title, "Account not added");
    // No account was written, so the entry has no id to refer to; the name from the request at the
    // start of its detail tells which attempt it was.
    EXPECT_FALSE(e.account_id.has_value());
    ASSERT_TRUE(e.detail.has_value());
    EXPECT_TRUE(e.detail->starts_with("Cloud: Failed to configure remote")) << *e.detail;
    EXPECT_EQ(e.detail->find(planted), std::string::npos);
  }
  // Failures are announced as well, one event for each of the two attempts.
  ASSERT_EQ(app_.emissions().size(), 2u);
  EXPECT_EQ(app_.emissions()[0].event, "activity:changed");
}

// Only the client is unreachable here. The names can still be listed through the command line, so
// the first call gets past the listing and is refused afterwards with kRcUnavailable.
TEST_F(AccountAdd, WithTheWorkerDownListingFallsBackAndOtherProvidersAreRefused) {
  LogCapture log;
  auto down = unreachable_client();
  auto added = account_add(app_, *store_, *down, sftp_request("nas"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), kRcUnavailable);
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].detail, "My server: " + std::string(kRcUnavailable));
  // Both listing routes were taken: the worker's, then the command line's.
  EXPECT_TRUE(log.contains("RC listremotes failed (Connection error"));
  EXPECT_TRUE(log.contains("falling back to rclone CLI"));
  EXPECT_TRUE(store_->list_accounts()->empty());

  // The command line needs the configuration password.
  sidecar::config_security::testing::reset();
  // With the security state reset, the command line route fails as well. The call now ends at the
  // listing, which is why the error differs from the one above.
  auto no_password = account_add(app_, *store_, *down, sftp_request("nas"));
  ASSERT_FALSE(no_password);
  EXPECT_EQ(no_password.error(), "Failed to list remotes: rclone security is not initialized");
}

}  // namespace
}  // namespace quorvane::commands

namespace quorvane::commands {
namespace {

// The command-line watch the secret checks rely on sees a short-lived child.
TEST(CmdlineWatchSelfCheck, SeesAShortLivedCommandLine) {
  accounts_test::CmdlineWatch watch({"needle-7f3a91"});
  process::Command cmd("/bin/sh");
  // For sh -c, the word after the script is $0 and the next one is $1. The script does not use the
  // needle, but it stands in the shell's command line, where the watch has to find it.
  cmd.args({"-c", "sleep 0.3", "sh", "needle-7f3a91"});
  ASSERT_TRUE(process::run(cmd));
  const auto hits = watch.finish();
  ASSERT_FALSE(hits.empty());
  EXPECT_NE(hits.front().find("needle-7f3a91"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::commands

namespace quorvane::commands {
namespace {

// A stand-in worker for answers the real one cannot be made to give: a
// remote that does not show up after its creation, a cache that cannot be
// cleared.
class StandInWorker {
 public:
  // lists_created decides whether a created remote turns up in later listings, and fscache_status
  // is the HTTP status given to a request to clear the cache. Targets without a branch of their
  // own get an empty JSON object.
  explicit StandInWorker(bool lists_created, int fscache_status)
      : stub_([this, lists_created, fscache_status](const accounts_test::HttpStub::Request& r) {
          accounts_test::HttpStub::Reply reply;
          reply.headers.emplace_back("Content-Type", "application/json");
          if (r.target == "/config/listremotes") {
            nlohmann::json remotes = nlohmann::json::array();
            // Before the create request the list is empty in both modes, so the name is free. The
            // listed name is fixed, so a test that expects success has to ask for the remote "x".
            if (lists_created && created_) remotes.push_back("x");
            reply.body = nlohmann::json{{"remotes", remotes}}.dump();
          } else if (r.target == "/config/create") {
            created_ = true;
            reply.body = "{}";
          } else if (r.target == "/fscache/clear") {
            reply.status = fscache_status;
            reply.body = R"({"error":"cache is busy"})";
          } else {
            reply.body = "{}";
          }
          return reply;
        }),
        client_(stub_.port(), "u", "p") {}

  const sidecar::RcClient& client() const { return client_; }

 private:
  // The handler captures this and may run on a server thread, hence the atomic. The flag is
  // declared before stub_ so that it exists before the first request and outlives the server;
  // client_ comes last because it needs the stub's port.
  std::atomic<bool> created_{false};
  accounts_test::HttpStub stub_;
  sidecar::RcClient client_;
};

// The create request is answered without an error, so only listing the remotes again can reveal
// that the new one is not there.
TEST(AccountAddStandIn, ARemoteMissingAfterCreationWritesNoAccount) {
  test::TempDir dir("qv-accounts-standin");
  auto store = testing::open_store(dir.path());
  ASSERT_NE(store, nullptr);
  StandInWorker worker(/*lists_created=*/false, 200);
  auto added = accounts::add_account(*store, worker.client(),
                                     {"sftp", "S", "x", ProviderParams{{"host", "h"}}});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "Remote was not found after creation. Please try again.");
  EXPECT_TRUE(store->list_accounts()->empty());
  // add_account is called directly here and leaves no entry for its failure, whereas failures
  // through account_add are recorded as "Account not added".
  EXPECT_TRUE(store->query_activity_events({})->empty());
}

TEST(AccountAddStandIn, ACacheThatCannotBeClearedOnlyWarns) {
  test::TempDir dir("qv-accounts-standin");
  auto store = testing::open_store(dir.path());
  ASSERT_NE(store, nullptr);
  accounts_test::LogCapture log;
  StandInWorker worker(/*lists_created=*/true, 500);
  auto added = accounts::add_account(*store, worker.client(),
                                     {"sftp", "S", "x", ProviderParams{{"host", "h"}}});
  ASSERT_TRUE(added) << added.error();
  // The status 500 reaches the log and not the caller: the remote has been created and listed by
  // then, so the account is kept.
  EXPECT_TRUE(log.contains("Failed to clear fs cache: API error: HTTP 500"));
  EXPECT_EQ(store->list_accounts()->size(), 1u);
}

}  // namespace
}  // namespace quorvane::commands
