// The remote-control transport against a stub server on loopback: the error
// shapes, time-outs, logging and connection handling rclone itself cannot be
// made to show on demand.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <regex>
#include <thread>

#include "log_capture.h"
#include "sidecar/rc_client.h"
#include "stub_http_server.h"

namespace quorvane::sidecar {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::StubHttpServer;
using Reply = StubHttpServer::Reply;
using Request = StubHttpServer::Request;

// The reply is captured by value, so the handler stays valid after the argument is gone and can
// answer any number of requests.
StubHttpServer::Handler always(Reply r) {
  return [r](const Request&) { return r; };
}

TEST(RcTransport, PostsCompactSortedJsonWithAuthAndJsonContentType) {
  StubHttpServer server(always({200, "{}"}));
  // A desktop proxy setting must never capture loopback calls.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  // The colon in the password is deliberate: Basic authentication splits at the first colon, so
  // only the user name has to be free of them.
  RcClient client(server.port(), "user", "pa:ss");
  // The keys are given out of order at both levels; the body expected below has them sorted,
  // because nlohmann's plain json type stores objects in key order.
  auto r = client.call(
      "operations/copyfile",
      json{{"srcFs", "a"}, {"dstFs", "b"}, {"_async", true}, {"n", {{"z", 1}, {"a", 2}}}});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  // The proxy variables are cleared before the first assertion, since a failing ASSERT leaves the
  // test at once and would otherwise hand them on to later tests in this process.
  ASSERT_TRUE(r) << r.error();
  // Fatal on purpose: the next line indexes the first request.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/operations/copyfile");
  EXPECT_EQ(req.body, R"({"_async":true,"dstFs":"b","n":{"a":2,"z":1},"srcFs":"a"})");
  EXPECT_EQ(req.headers.at("content-type"), "application/json");
  EXPECT_EQ(req.headers.at("authorization"), "Basic dXNlcjpwYTpzcw==");  // user:pa:ss

  // Void calls carry the same header even with an empty object.
  ASSERT_TRUE(client.noop());
  EXPECT_EQ(server.requests()[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(server.requests()[1].body, "{}");
}

TEST(RcTransport, ReusesConnectionsAcrossCallsAndThreads) {
  StubHttpServer server(always({200, R"({"speed":0,"bytes":0,"errors":0,"transfers":0})"}));
  RcClient client(server.port(), "u", "p");
  // Calls made one after another must share a single connection.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.core_stats(std::nullopt));
  EXPECT_EQ(server.connections(), 1);

  std::vector<std::thread> threads;
  // The threads only count failures, and the count is asserted after they have been joined. One
  // RcClient is shared by all of them, so this also covers concurrent use of its const-like calls.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!client.core_stats(std::string("g"))) ++failures;
      }
    });
  }
  // By now 85 calls have been made, 5 in sequence and 80 from the 8 threads. The bound of 9 allows
  // the first connection plus one per thread.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // At most one connection per concurrent caller, never one per call.
  EXPECT_LE(server.connections(), 9);
}

TEST(RcTransport, ErrorShapes) {
  struct Case {
    const char* name;
    Reply reply;
    bool void_call;
    RcError::Kind kind;
    std::string text;  // exact, or a prefix when it ends with '*'
  } cases[] = {
      {"empty 2xx body to a typed call",
       {200, ""},
       false,
       RcError::Kind::Parse,
       "Failed to parse response: *"},
      {"non-JSON 2xx", {200, "hello"}, false, RcError::Kind::Parse, "Failed to parse response: *"},
      {"500 to a void call",
       {500, R"({"error":"boom","input":{"pass":"hunter2"},"path":"x","status":500})"},
       true,
       RcError::Kind::Api,
       R"(HTTP 500 Internal Server Error: {"error":"boom","path":"x","status":500})"},
      {"404 to a typed call", {404, "nope"}, false, RcError::Kind::Api, "HTTP 404 Not Found: nope"},
      {"unknown status", {599, "x"}, true, RcError::Kind::Api, "HTTP 599 <unknown status code>: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubHttpServer server(always(c.reply));
    RcClient client(server.port(), "u", "p");
    RcError e;
    // The two entry points differ in what counts as success: call needs a 2xx status and a body
    // that parses, call_void looks at the status and returns no value. Both must build the same
    // kind of HTTP error text.
    if (c.void_call) {
      auto r = client.call_void("some/call", json::object());
      ASSERT_FALSE(r);
      e = r.error();
    } else {
      auto r = client.call("some/call", json::object());
      ASSERT_FALSE(r);
      e = r.error();
    }
    EXPECT_EQ(e.kind(), c.kind);
    // Parse errors contain the JSON library's own wording, so those rows give only the start of
    // the text. The star is cut off and the rest compared as a prefix; the other rows must match
    // exactly.
    if (c.text.back() == '*') {
      EXPECT_EQ(e.text().rfind(c.text.substr(0, c.text.size() - 1), 0), 0u) << e.text();
    } else {
      EXPECT_EQ(e.text(), c.text);
    }
    // Only the 500 row plants this password, inside the echoed input that must be removed before
    // the body enters the error text.
    EXPECT_EQ(e.text().find("hunter2"), std::string::npos);
  }

  // The body part of a parse error is the whole body, empty included.
  StubHttpServer empty(always({200, ""}));
  auto r = RcClient(empty.port(), "u", "p").call("x", json::object());
  ASSERT_FALSE(r);
  // With an empty body the text ends right after the label, which still tells the reader that
  // nothing was received.
  EXPECT_TRUE(r.error().text().ends_with("\u2014 body: ")) << r.error().text();
  // to_string puts the kind in front of what text() returns.
  EXPECT_EQ(r.error().to_string().rfind("Parse error: Failed to parse response: ", 0), 0u);
}

TEST(RcTransport, TimeoutsAndRefusedConnections) {
  RcClientOptions fast;
  // Short enough to keep the test quick, and well below the 5 second delay of the silent server.
  fast.request_timeout = std::chrono::milliseconds(300);

  StubHttpServer silent(always({.status = 200, .body = "{}", .delay = std::chrono::seconds(5)}));
  auto no_answer = RcClient(silent.port(), "u", "p", fast).call("x", json::object());
  ASSERT_FALSE(no_answer);
  EXPECT_EQ(no_answer.error().kind(), RcError::Kind::Connection);
  // No headers came back here, so the message must not claim that the body was the problem. The
  // next case is the one that carries that text.
  EXPECT_EQ(no_answer.error().text().find("Failed to read response body"), std::string::npos);

  // The deadline covers the body too: a stall after the headers fails the call.
  StubHttpServer stalled(
      always({.status = 200, .body = R"({"list":[1,2,3]})", .stall_after = std::size_t{4}}));
  // The status 200 has arrived, but the body stops after 4 bytes. The call ends as a connection
  // error, not as a parse error on half a document.
  auto cut = RcClient(stalled.port(), "u", "p", fast).call("x", json::object());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), RcError::Kind::Connection);
  EXPECT_EQ(cut.error().text().rfind("Failed to read response body: ", 0), 0u)
      << cut.error().text();

  // A void call only needs the status: an unreadable error body leaves it empty.
  StubHttpServer stalled_error(
      always({.status = 500, .body = R"({"error":"x"})", .stall_after = std::size_t{2}}));
  // The status was already known when the body stalled, so the kind is Api where the typed call
  // above gave Connection.
  auto bare = RcClient(stalled_error.port(), "u", "p", fast).call_void("x", json::object());
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind(), RcError::Kind::Api);
  EXPECT_EQ(bare.error().text(), "HTTP 500 Internal Server Error: ");

  std::uint16_t closed_port;
  {
    // The server is started only to obtain a free port. It is destroyed at the end of this block,
    // so nothing listens there when the client connects.
    StubHttpServer gone(always({200, "{}"}));
    closed_port = gone.port();
  }
  auto refused = RcClient(closed_port, "u", "p").noop();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RcError::Kind::Connection);
  EXPECT_EQ(refused.error().to_string().rfind("Connection error: ", 0), 0u);
}

TEST(RcTransport, MalformedRecordsFailTypedCallsWithTheBody) {
  struct Case {
    const char* name;
    std::string body;
    // The endpoints return different value types; each lambda drops the value and keeps the error,
    // so that one table can hold them all.
    std::function<Result<void, RcError>(const RcClient&)> call;
    const char* mentions;
  } cases[] = {
      {"fractional percentage",
       R"({"speed":0,"bytes":0,"errors":0,"transfers":1,"transferring":[{"name":"a","size":1,"bytes":1,"speed":1,"percentage":1.5}]})",
       [](const RcClient& c) -> Result<void, RcError> {
         auto r = c.core_stats(std::nullopt);
         if (!r) return err(r.error());
         return ok();
       },
       "RcTransfer"},
      {"job status without success", R"({"id":1,"finished":true,"duration":0})",
       [](const RcClient& c) -> Result<void, RcError> {
         // Generation 0 is the one a client built from a port starts with, so the stale-job check
         // passes and the request reaches the stub.
         auto r = c.job_status(JobId{1, 0});
         if (!r) return err(r.error());
         return ok();
       },
       "missing field `success` in JobInfo"},
      {"list null", R"({"list":null})",
       [](const RcClient& c) -> Result<void, RcError> {
         auto r = c.list_dir("a:", "", std::nullopt);
         if (!r) return err(r.error());
         return ok();
       },
       "Resp"},
      {"remotes null", R"({"remotes":null})",
       [](const RcClient& c) -> Result<void, RcError> {
         auto r = c.list_remotes();
         if (!r) return err(r.error());
         return ok();
       },
       "remotes"},
      {"stat item with a MimeType that is no text",
       R"({"item":{"Path":"p","Name":"n","Size":1,"MimeType":7,"ModTime":"t","IsDir":false}})",
       [](const RcClient& c) -> Result<void, RcError> {
         auto r = c.stat("a:", "p", std::nullopt);
         if (!r) return err(r.error());
         return ok();
       },
       "MimeType"},
      // Decoded entry by entry while parsing, yet reported as before.
      {"listing entry",
       R"({"list":[)"
       R"({"Path":"a","Name":"a","Size":1,"ModTime":"t","IsDir":false},)"
       R"({"Path":"b","Name":"b","Size":"big","ModTime":"t","IsDir":false}]})",
       [](const RcClient& c) -> Result<void, RcError> {
         // The first entry is sound and decodes; the second has text as its size. The message must
         // give the position in the list, list[1], although entries are decoded while the body is
         // still being parsed.
         auto r = c.list_recursive("a:", "", std::nullopt);
         if (!r) return err(r.error());
         return ok();
       },
       "ListItem at list[1].Size"},
      {"negative job id", R"({"jobid":-1})",
       [](const RcClient& c) -> Result<void, RcError> {
         auto r = c.move_file_async("a:", "p", "a:", "q", std::nullopt, std::nullopt);
         if (!r) return err(r.error());
         return ok();
       },
       "jobid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and client for each row, so a connection or reply left from one case cannot
    // affect the next.
    StubHttpServer server(always({200, c.body}));
    RcClient client(server.port(), "u", "p");
    auto r = c.call(client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RcError::Kind::Parse);
    EXPECT_NE(r.error().text().find(c.mentions), std::string::npos) << r.error().text();
    // The error carries the raw body in full, also for the listing, whose entries are not kept in
    // the parsed document.
    EXPECT_NE(r.error().text().find("body: " + c.body), std::string::npos) << r.error().text();
  }
}

TEST(RcTransport, RequestBodiesOfEndpoints) {
  // The last reply serves the copy calls, which need a job id, and also the delete call, which
  // succeeds without needing anything from it.
  StubHttpServer server([](const Request& req) -> Reply {
    if (req.path == "/job/status")
      return {200, R"({"id":3,"finished":false,"success":false,"duration":0})"};
    if (req.path == "/core/stats")
      return {200, R"({"speed":0,"bytes":0,"errors":0,"transfers":0})"};
    return {200, R"({"jobid":3})"};
  });
  RcClient client(server.port(), "u", "p");
  ASSERT_TRUE(client.copy_file_async("s:", "a", "d:", "b", std::nullopt, std::nullopt));
  ASSERT_TRUE(
      client.copy_file_async("s:", "a", "d:", "b", std::string("g1"), json{{"Transfers", 2}}));
  // The 30 seconds do not show up in the body checked below, and neither does _async: the delete
  // runs within the request itself.
  ASSERT_TRUE(
      client.delete_file("s:", "a", std::nullopt, std::string("g1"), std::chrono::seconds(30)));
  ASSERT_TRUE(client.core_stats(std::nullopt));
  ASSERT_TRUE(client.job_status(JobId{3, 0}));
  const auto reqs = server.requests();
  // The bodies below are looked up by position, so the order of the calls above matters.
  ASSERT_EQ(reqs.size(), 5u);
  // Options that were not given are left out of the body, not sent as null; compare the next
  // request, where _config and _group appear.
  EXPECT_EQ(reqs[0].body,
            R"({"_async":true,"dstFs":"d:","dstRemote":"b","srcFs":"s:","srcRemote":"a"})");
  EXPECT_EQ(
      reqs[1].body,
      R"({"_async":true,"_config":{"Transfers":2},"_group":"g1","dstFs":"d:","dstRemote":"b","srcFs":"s:","srcRemote":"a"})");
  EXPECT_EQ(reqs[2].body, R"({"_group":"g1","fs":"s:","remote":"a"})");
  EXPECT_EQ(reqs[3].body, "{}");
  // Only the number goes to the worker. The generation is the client's own bookkeeping and stays
  // here.
  EXPECT_EQ(reqs[4].body, R"({"jobid":3})");
}

TEST(RcTransport, NegotiatesTheBestCommonHash) {
  struct Case {
    const char* a;
    const char* b;
    // Names are compared without regard to case and come back in lower case; an empty optional
    // means the two sides share no usable hash.
    std::optional<std::string> expected;
  } cases[] = {
      {R"(["SHA1","MD5"])", R"(["md5","sha1"])", "sha1"},
      {R"(["quickxor"])", R"(["md5"])", std::nullopt},
      {R"(["whirlpool","crc32"])", R"(["whirlpool","CRC32"])", "crc32"},
      {R"([])", R"(["md5"])", std::nullopt},
  };
  for (const auto& c : cases) {
    StubHttpServer server([&](const Request& req) -> Reply {
      // Both queries go to the same endpoint, so the stub tells the sides apart by the remote
      // named in the request body.
      const bool first = req.body.find("\"A:\"") != std::string::npos;
      return {200, std::string(R"({"Hashes":)") + (first ? c.a : c.b) + "}"};
    });
    RcClient client(server.port(), "u", "p");
    auto r = client.negotiate_hash_type("A:", std::nullopt, "B:", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected) << c.a << " / " << c.b;
  }
  // The first failure ends the negotiation before the second request.
  StubHttpServer failing(always({500, "{}"}));
  RcClient client(failing.port(), "u", "p");
  ASSERT_FALSE(client.negotiate_hash_type("A:", std::nullopt, "B:", std::nullopt));
  // One request in total: the B: side was never asked.
  EXPECT_EQ(failing.requests().size(), 1u);
}

TEST(RcTransport, StaleJobIdsAreRefusedAfterARestart) {
  // The stub reports job 1 as finished and successful whenever it is asked, so only the client's
  // own generation check can cause the refusal below.
  StubHttpServer server([](const Request& req) -> Reply {
    if (req.path == "/job/status")
      return {200, R"({"id":1,"finished":true,"success":true,"duration":0})"};
    return {200, R"({"jobid":1})"};
  });
  auto link = std::make_shared<WorkerLink>(server.port(), RcCredentials{"u", "p"});
  // Moves the link from generation 0 to 1, the state after a first worker start. Jobs created from
  // here on are stamped with 1.
  link->advance_generation();
  RcClient client(link);
  auto job = client.copy_file_async("a:", "x", "b:", "x", std::nullopt, std::nullopt);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->generation, 1u);
  ASSERT_TRUE(client.job_status(*job));

  link->advance_generation();  // the worker was replaced; job 1 is now someone else's
  const auto before = server.requests().size();
  // The stamp says 1 and the link now says 2, so the call fails before anything is sent. Without
  // the check, a new worker that counts its jobs from 1 again could answer for a different job.
  auto stale = client.job_status(*job);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), RcError::Kind::StaleJob);
  EXPECT_FALSE(client.job_stop(*job));
  EXPECT_EQ(server.requests().size(), before);  // nothing was sent
}

TEST(RcTransport, FollowsThePortOfItsLink) {
  StubHttpServer one(always({200, "{}"}));
  StubHttpServer two(always({200, "{}"}));
  // Client and test share this link, so a change made here is seen by a client that already
  // exists.
  auto link = std::make_shared<WorkerLink>(one.port(), RcCredentials{"u", "p"});
  RcClient client(link);
  ASSERT_TRUE(client.noop());
  // The port is looked up for each call. A kept connection to the first server must not be used
  // again either, which the two counts below prove.
  link->set_port(two.port());
  ASSERT_TRUE(client.noop());
  EXPECT_EQ(one.requests().size(), 1u);
  EXPECT_EQ(two.requests().size(), 1u);
}

// A listing run as a job would leave the worker holding the whole listing
// twice until the job expires: its output and the status answer's copy.
TEST(RcTransport, AListingIsOneRequestThatMayOutlastTheRequestTimeout) {
  const std::string item =
      R"({"Path":"f","Name":"f","Size":1,"MimeType":"m","ModTime":"t","IsDir":false})";
  StubHttpServer server([&](const Request&) -> Reply {
    // The reply takes 300 ms against a request time-out of 100 ms, so the first listing can only
    // succeed if listings follow a limit of their own.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return {200, R"({"list":[)" + item + "]}"};
  });
  RcClientOptions opts;
  opts.request_timeout = std::chrono::milliseconds(100);
  RcClient client(server.port(), "u", "p", opts);
  auto listed = client.list_recursive("a:", "", std::nullopt, std::string("md5"));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).path, "f");
  // Exactly one request, to operations/list itself: no job was started and no status was polled.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/operations/list");
  EXPECT_EQ(server.requests()[0].body,
            R"({"fs":"a:","opt":{"hashTypes":["md5"],"noMimeType":true,"recurse":true,)"
            R"("showHash":true},"remote":""})");

  // A listing past its own limit fails as a lost connection would.
  opts.listing_timeout = std::chrono::milliseconds(100);
  // Options are handed over at construction, so the shorter listing limit needs a new client. The
  // same 300 ms reply now comes too late.
  RcClient impatient(server.port(), "u", "p", opts);
  auto gave_up = impatient.list_recursive("a:", "", std::nullopt);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().kind(), RcError::Kind::Connection);
}

// Keeps only the transport's own lines, in the order they were written, so that other output in
// the capture does not shift the indexes used by the tests.
std::vector<std::string> rc_lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" rclone_rc] ") != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(RcTransportLogging, DebugLogFlagShowsUrlsAndCutsLongBodies) {
  // The frame {"a":" and "} takes 6 + 2 = 8 characters, so 992 fill characters make exactly 1000.
  // The second body is one longer, which puts the two on either side of the cut.
  std::string body_1000 = R"({"a":")" + std::string(1000 - 8, 'x') + R"("})";
  ASSERT_EQ(body_1000.size(), 1000u);
  std::string body_1001 = R"({"a":")" + std::string(1001 - 8, 'y') + R"("})";
  StubHttpServer server([&](const Request& req) -> Reply {
    if (req.path == "/long/one") return {200, body_1000};
    if (req.path == "/long/two") return {200, body_1001};
    return {200, R"({"remotes":["secret-remote"]})"};
  });
  LogCapture log("info", /*debug_log=*/true);
  RcClient client(server.port(), "u", "p");
  // The token is a request parameter here and the remote name further down is part of a response;
  // neither may appear anywhere in the log.
  ASSERT_TRUE(client.call("long/one", json{{"token", "t0k"}, {"fs", "a:"}}));
  ASSERT_TRUE(client.call("long/two", json::object()));
  ASSERT_TRUE(client.list_remotes());
  ASSERT_TRUE(client.noop());

  const auto lines = rc_lines(log.text());
  // Four calls with a request and a response line each. Call k has its request at index 2k and its
  // response at 2k + 1, counting from zero.
  ASSERT_EQ(lines.size(), 8u) << log.text();
  const std::string url = client.base_url();
  std::smatch m;
  // The first number is read from the log instead of assumed, because the counter runs on across
  // clients and tests in the same process.
  ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(R"(POST #(\d+) )")));
  const auto n = std::stoull(m[1]);
  EXPECT_NE(lines[0].find(fmt::format("INFO  rclone_rc] POST #{} {}/long/one params: {}", n, url,
                                      R"({"fs":"a:","token":"<redacted>"})")),
            std::string::npos)
      << lines[0];
  // At exactly 1000 characters the body is logged whole; the next check has 1001 cut to the first
  // 1000, with a mark added.
  EXPECT_NE(
      lines[1].find(fmt::format("RESP #{} {}/long/one status: 200 OK body: {}", n, url, body_1000)),
      std::string::npos);
  EXPECT_NE(lines[3].find(fmt::format("RESP #{} {}/long/two status: 200 OK body: {}... (truncated)",
                                      n + 1, url, body_1001.substr(0, 1000))),
            std::string::npos)
      << lines[3];
  EXPECT_NE(lines[4].find("params: <redacted: config parameters>"), std::string::npos);
  EXPECT_NE(lines[5].find("body: <redacted: config response>"), std::string::npos);
  // The doubled braces are fmt's way of writing a literal {}. A void call is marked as such, and
  // its response line gives the status without a body.
  EXPECT_NE(lines[6].find(fmt::format("POST #{} {}/rc/noop (void) params: {{}}", n + 3, url)),
            std::string::npos)
      << lines[6];
  EXPECT_NE(lines[7].find(fmt::format("RESP #{} {}/rc/noop (void) status: 200 OK", n + 3, url)),
            std::string::npos);
  EXPECT_EQ(log.text().find("secret-remote"), std::string::npos);
  EXPECT_EQ(log.text().find("t0k"), std::string::npos);
  // With the flag on, the debug log file holds the same lines.
  EXPECT_NE(log.debug_log().find("rclone_rc] RESP #"), std::string::npos);
}

TEST(RcTransportLogging, QuietByDefaultAndNumberedAcrossClients) {
  StubHttpServer server(always({200, "{}"}));
  {
    // At info level without the flag the transport stays silent. The block ends this capture
    // before the next one begins.
    LogCapture log("info");
    ASSERT_TRUE(RcClient(server.port(), "u", "p").noop());
    EXPECT_TRUE(rc_lines(log.text()).empty()) << log.text();
  }
  // Debug level without the flag: lines appear as DEBUG and name the endpoint alone, where the
  // flag would show the full URL.
  LogCapture log("debug");
  RcClient first(server.port(), "u", "p");
  RcClient second(server.port(), "u", "p");
  ASSERT_TRUE(first.call("core/version", json::object()));
  ASSERT_TRUE(second.call("core/version", json::object()));
  const auto lines = rc_lines(log.text());
  ASSERT_EQ(lines.size(), 4u) << log.text();
  std::smatch a, b;
  ASSERT_TRUE(std::regex_search(
      lines[0], a, std::regex(R"(DEBUG rclone_rc\] POST #(\d+) core/version params: \{\})")));
  ASSERT_TRUE(std::regex_search(lines[2], b, std::regex(R"(POST #(\d+) core/version)")));
  // Index 2 is the second client's request. Its number follows directly on the first client's, so
  // the two share one counter and a number identifies one call in the log.
  EXPECT_EQ(std::stoull(b[1]), std::stoull(a[1]) + 1);
  // The response repeats the number of its request, which is how the two lines are matched when
  // calls overlap.
  EXPECT_NE(lines[1].find(fmt::format("RESP #{} core/version status: 200 OK", a[1].str())),
            std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace quorvane::sidecar
