// The HTTPS client against a TLS stub on 127.0.0.1: the retry rule, TLS
// verification, redirects and the body limit.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/https_client.h"
#include "support/temp_dir.h"
#include "update_https_stub.h"

namespace quorvane::commands {
namespace {

using testing::HttpsStub;
using testing::StubResponse;

// Each test scripts the answers of a local TLS stub, sends one or more GETs through
// get_with_retry, and checks the outcome, the bytes in the sink and the number of requests the
// stub recorded. The fixture owns one stub and a directory for its certificate; client() builds a
// client that trusts that certificate unless given another. Answers have to be set before the
// request goes out, because a stub with nothing scripted replies 500. RetryRule makes a new stub
// for each row instead of using the shared one.
class HttpsClientTest : public ::testing::Test {
 protected:
  HttpsClient client(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     std::optional<std::filesystem::path> ca = std::nullopt) {
    HttpsClientOptions o;
    o.timeout = timeout;
    o.user_agent = "Quorvane/test";
    o.ca_file = ca ? ca : stub_.ca_file();
    o.use_proxy_env = false;
    // EXPECT_TRUE and not ASSERT_TRUE: gtest's ASSERT macros return without a value, which does
    // not compile in a function that returns a client.
    auto c = HttpsClient::create(o);
    EXPECT_TRUE(c) << c.error();
    return std::move(c).value();
  }
  std::string url(const std::string& path = "/x") const { return stub_.base_url() + path; }

  // dir_ has to come before stub_: the stub's constructor writes into this directory, and members
  // are destroyed in reverse, so the stub's thread has ended before the directory object goes.
  test::TempDir dir_{"qv-https"};
  HttpsStub stub_{dir_.file("ca.pem")};
};

TEST_F(HttpsClientTest, RetryRule) {
  using testing::close_without_answer;
  using testing::hang;
  using testing::respond;
  struct Case {
    const char* name;
    std::vector<StubResponse> answers;
    std::size_t requests;
    std::optional<long> status;  // the answer, or nothing when the attempts failed
    // Read only when status is empty, and then it must be set, since the loop dereferences it
    // without a check.
    std::optional<HttpsFailureKind> failure;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"503 then 200", {respond(503, "busy"), respond(200, "fine")}, 2, 200, {}, "fine"},
      {"404 is final", {respond(404, "gone"), respond(200, "no")}, 1, 404, {}, "gone"},
      {"two attempts at most",
       {respond(503, "a"), respond(503, "b"), respond(200, "c")},
       2,
       503,
       {},
       "b"},
      {"429 then 500", {respond(429, ""), respond(500, "down")}, 2, 500, {}, "down"},
      {"408 then 200", {respond(408, ""), respond(200, "ok")}, 2, 200, {}, "ok"},
      {"200 on the first", {respond(200, "one"), respond(200, "two")}, 1, 200, {}, "one"},
      {"closed without answer, then 200",
       {close_without_answer(), respond(200, "ok")},
       2,
       200,
       {},
       "ok"},
      {"time-out, then 200", {hang(), respond(200, "late")}, 2, 200, {}, "late"},
      {"429 then time-out", {respond(429, ""), hang()}, 2, {}, HttpsFailureKind::Timeout, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stub for each row starts its request count at zero and holds no answers left over from
    // the row before.
    test::TempDir fresh("qv-https-case");
    HttpsStub stub(fresh.file("ca.pem"));
    stub.script(c.answers);
    HttpsClientOptions o;
    // The rows with hang() wait this long for real. The stub stays silent for up to a minute, so
    // it is the client that gives up first.
    o.timeout = std::chrono::milliseconds(1500);
    o.user_agent = "Quorvane/test";
    o.ca_file = stub.ca_file();
    o.use_proxy_env = false;
    auto http = HttpsClient::create(o);
    ASSERT_TRUE(http);
    StringSink sink;
    auto outcome = get_with_retry(*http, stub.base_url() + "/x", sink, 1 << 20);
    // The stub records a request before it acts on the answer's kind, so hung and closed attempts
    // count too. In "404 is final" the 200 stays queued and the count is 1.
    EXPECT_EQ(stub.requests().size(), c.requests);
    if (c.status) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(*outcome, *c.status);
      // A dropped first answer never reaches the caller's sink.
      EXPECT_EQ(sink.body(), c.body);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind, *c.failure);
      EXPECT_FALSE(outcome.error().message.empty());
    }
  }
}

TEST_F(HttpsClientTest, BodyThatBreaksOffIsNotRetried) {
  StubResponse cut = testing::respond(200, std::string(5000, 'x'));
  // The header announces 5000 bytes and 100 are sent, so the client has a good status and then
  // misses 4900 bytes.
  cut.cut_body_at = 100;
  stub_.script({cut, testing::respond(200, "second")});
  auto http = client();
  StringSink sink;
  auto outcome = get_with_retry(http, url(), sink, 1 << 20);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, HttpsFailureKind::Body);
  EXPECT_EQ(outcome.error().status, 200);
  EXPECT_EQ(stub_.requests().size(), 1u);
}

TEST_F(HttpsClientTest, PeerMustBeTrusted) {
  // A certificate from some other authority than the one trusted.
  test::TempDir other("qv-https-other");
  // A second call makes a new key under the same subject and IP, so the name still matches and
  // trust is the only thing that differs.
  testing::make_loopback_certificate().write_pem(other.file("other.pem"));
  stub_.script({testing::respond(200, "secret")});
  auto http = client(std::chrono::seconds(10), other.file("other.pem"));
  StringSink sink;
  auto outcome = get_with_retry(http, url(), sink, 1 << 20);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, HttpsFailureKind::Connect);
  // The stub records a request only after a completed handshake and a full header, so an empty
  // list shows that the client sent no request.
  EXPECT_TRUE(stub_.requests().empty());
  EXPECT_EQ(sink.body(), "");
}

TEST_F(HttpsClientTest, RedirectsStayOnHttps) {
  // The handler runs on the stub's thread with its mutex held. url() only reads the port, which
  // takes no lock; calling stub_.requests() in here would deadlock.
  stub_.route([this](const testing::StubRequest& r) {
    if (r.path() == "/old") return testing::redirect_to(url("/new"));
    if (r.path() == "/plain") return testing::redirect_to("http://127.0.0.1:1/new");
    if (r.path() == "/loop") return testing::redirect_to(url("/loop"));
    return testing::respond(200, "moved here");
  });
  auto http = client();
  {
    StringSink sink;
    auto outcome = get_with_retry(http, url("/old"), sink, 1 << 20);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, 200);
    EXPECT_EQ(sink.body(), "moved here");
  }
  for (const char* path : {"/plain", "/loop"}) {
    SCOPED_TRACE(path);
    // The stub keeps its requests for its whole life, so each path is measured as a difference.
    // /old and /new have left 2, so /plain goes from 2 to 3.
    const auto before = stub_.requests().size();
    StringSink sink;
    auto outcome = get_with_retry(http, url(path), sink, 1 << 20);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, HttpsFailureKind::Redirect);
    EXPECT_FALSE(outcome.error().retryable());
    // One attempt only: the /plain chain is one request, the loop its redirects plus one.
    const auto made = stub_.requests().size() - before;
    EXPECT_EQ(made, std::string(path) == "/plain" ? 1u : kMaxRedirects + 1);
  }
}

TEST_F(HttpsClientTest, PlainHttpIsNeverSpoken) {
  auto http = client();
  StringSink sink;
  // Expecting Request and not Connect tells a refused scheme apart from a port where nobody
  // answers.
  auto outcome = get_with_retry(http, "http://127.0.0.1:1/x", sink, 1 << 20);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, HttpsFailureKind::Request);
}

TEST_F(HttpsClientTest, AcceptedBodyIsCapped) {
  stub_.script({testing::respond(200, std::string(100, 'x'))});
  auto http = client();
  StringSink sink;
  auto outcome = get_with_retry(http, url(), sink, 10);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, HttpsFailureKind::TooLarge);
  EXPECT_EQ(outcome.error().status, 200);
  // An upper bound and not an exact size: the test leaves open how much reaches the sink before
  // the limit of 10 stops a body of 100.
  EXPECT_LE(sink.body().size(), 10u);
}

}  // namespace
}  // namespace quorvane::commands
