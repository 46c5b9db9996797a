// update_check end to end against a TLS stub of the update service.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/app_handle.h"
#include "commands/update_check.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry.h"
#include "telemetry/testing.h"
#include "update_https_stub.h"

namespace quorvane::commands {
namespace {

using testing::hang;
using testing::respond;

// The expected JSON in the tests contains this text as it stands, so its key order must match the
// one to_json gives an asset.
constexpr const char* kImage =
    R"({"platform":"linux","format":"appimage","url":"https://dl/q.AppImage","sha256":"aa"})";
// "Linux" with a capital must come back unchanged in the result, as the platform text is not
// normalised there.
constexpr const char* kDeb =
    R"({"platform":"Linux","format":"deb","url":"https://dl/q.deb","sha256":"bb"})";

// Builds a successful answer. The deb package comes first, so choosing the AppImage cannot be a
// matter of taking the first asset. The service's current_version is 5.7.1 while the application
// is 5.7.0, which lets a test tell which of the two was reported.
std::string envelope(bool available = true,
                     const std::string& assets = std::string("[") + kDeb + "," + kImage + "]") {
  return std::string(R"({"ok":true,"api_version":"2","data":{"update_available":)") +
         (available ? "true" : "false") +
         R"(,"current_version":"5.7.1","latest_version":"5.8.0",)"
         R"("release":{"id":3,"version":"5.8.0","release_notes":"Faster sync"},"assets":)" +
         assets + "}}";
}

// Runs update_check for a headless application against a local TLS server. A test scripts the
// server's answers, calls check(), then looks at the result, the requests the server received and
// the log text. Telemetry is process-wide, so each test points it at its own log file and resets
// it afterwards.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    err_fd_ = ::open(dir_.file("log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(err_fd_, 0);
    // Must come before any check, since log() reads what telemetry writes to this descriptor.
    telemetry::testing::reinit(dir_.path(), "debug", err_fd_);
    options_.base_url = stub_.base_url();
    options_.ca_file = stub_.ca_file();
    // A proxy set in the environment could otherwise take the requests away from the loopback
    // server.
    options_.use_proxy_env = false;
    // Bounds the cases that use hang(), where the server does not answer.
    options_.check_timeout = std::chrono::milliseconds(1500);
  }
  void TearDown() override {
    // Telemetry lets go of the descriptor first; closing it earlier would leave the logger with a
    // closed or reused number.
    telemetry::testing::reset();
    ::close(err_fd_);
  }
  Result<UpdateCheckResult> check() { return update_check(*app_, options_); }
  [[nodiscard]] std::string log() const { return dir_.read("log.txt"); }

  test::TempDir dir_{"qv-update-check"};
  int err_fd_ = -1;
  // Needs dir_ already built, because its certificate file lies in that folder.
  testing::HttpsStub stub_{dir_.file("ca.pem")};
  std::shared_ptr<app::AppCore> app_ =
      app::make_headless_app({"Quorvane", "5.7.0", "com.quorvane.client"});
  UpdateOptions options_;
};

TEST_F(UpdateCheckTest, SendsTheExactRequest) {
  stub_.script({respond(200, envelope())});
  ASSERT_TRUE(check());
  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line,
            "GET /api/public/update-check?platform=linux&current_version=5.7.0&format=appimage "
            "HTTP/1.1");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", stub_.base_url().substr(8)}, {"User-Agent", "Quorvane/5.7.0"}};
  EXPECT_EQ(requests[0].headers, expected);
}

TEST_F(UpdateCheckTest, AnswersTheResultAndRemembersIt) {
  stub_.script({respond(200, envelope())});
  auto result = check();
  ASSERT_TRUE(result) << result.error();
  // currentVersion is 5.7.1, the service's figure. The assets keep the order they were sent in,
  // and the selected one is the second, because its format is the one asked for.
  EXPECT_EQ(to_json(*result).dump(),
            R"({"apiVersion":"2","platform":"linux","currentVersion":"5.7.1",)"
            R"("format":"appimage","updateAvailable":true,"latestVersion":"5.8.0",)"
            R"("releaseNotes":"Faster sync","assets":[)" +
                std::string(kDeb) + "," + kImage + R"(],"selectedAsset":)" + kImage + "}");
  const auto& memory = last_update_check(*app_);
  EXPECT_TRUE(memory.offered(result->assets[0]));
  EXPECT_TRUE(memory.offered(result->assets[1]));
  // Same platform, format and digest as an offered asset but another address: the memory must not
  // match on the digest alone.
  EXPECT_FALSE(memory.offered({"linux", "appimage", "https://elsewhere/x", "aa"}));

  // At the start only the application's own version, 5.7.0, is known, so the log shows that one
  // and not 5.7.1.
  EXPECT_NE(log().find(R"(start action=update_check context={"platform":"linux",)"
                       R"("currentVersion":"5.7.0","format":"appimage"})"),
            std::string::npos);
  EXPECT_NE(log().find(R"(success action=update_check context={"httpStatus":200,)"
                       R"("updateAvailable":true,"latestVersion":"5.8.0","assetCount":2,)"
                       R"("hasSelectedAsset":true})"),
            std::string::npos);
}

TEST_F(UpdateCheckTest, NoUpdateWithoutAssetsAndNoApiVersion) {
  // Leaves out api_version, release_notes and assets. With no update on offer these are optional:
  // the first reads as empty text, the others as absent or empty. The same lack of assets is an
  // error when an update is announced, as the last row of the next test shows.
  stub_.script({respond(200, R"({"ok":true,"data":{"update_available":false,)"
                             R"("current_version":"5.7.0","latest_version":"5.7.0",)"
                             R"("release":{"id":1,"version":"5.7.0"}}})")});
  auto result = check();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->api_version, "");
  EXPECT_TRUE(result->assets.empty());
  EXPECT_FALSE(result->selected_asset);
  EXPECT_FALSE(result->release_notes);
}

TEST_F(UpdateCheckTest, AnswersAndFailures) {
  const std::string maintenance =
      R"({"ok":false,"error":{"code":"maintenance","message":"Back soon"}})";
  struct Case {
    const char* name;
    std::vector<testing::StubResponse> answers;
    std::size_t requests;
    std::string error;  // empty: a result
    std::string error_context;
  };
  // A 503, 500, 429 or time-out gets one second attempt, and the outcome of that attempt counts. A
  // 404 or a malformed 200 is final, so the good answer queued behind the 404 stays unused. A
  // valid envelope is accepted even under status 500. Where the last attempt got no answer there
  // is no status to log, hence the "{}" context.
  const std::vector<Case> cases = {
      {"503 then a valid answer", {respond(503, maintenance), respond(200, envelope())}, 2, "", ""},
      {"service down twice",
       {respond(503, maintenance), respond(503, maintenance)},
       2,
       "Update API failure (http 503): maintenance: Back soon",
       R"({"httpStatus":503})"},
      {"404 with a page",
       {respond(404, "<html>no</html>"), respond(200, envelope())},
       1,
       "Update service returned invalid JSON: error decoding response body",
       R"({"httpStatus":404})"},
      {"accepted under 500", {respond(500, envelope()), respond(500, envelope())}, 2, "", ""},
      {"time-out then an answer", {hang(), respond(200, envelope())}, 2, "", ""},
      {"429 then a time-out",
       {respond(429, ""), hang()},
       2,
       "Could not reach the update service: ",
       "{}"},
      {"release id not an integer",
       {respond(200, R"({"ok":true,"data":{"update_available":false,"current_version":"1",)"
                     R"("latest_version":"1","release":{"id":"1","version":"1"}}})")},
       1,
       "Update service returned invalid JSON: error decoding response body",
       R"({"httpStatus":200})"},
      {"update without assets",
       {respond(200, envelope(true, "[]"))},
       1,
       "Update API failure (http 200): no downloadable asset returned.",
       R"({"httpStatus":200})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir fresh("qv-update-case");
    // A new server for each row starts the request count at zero and carries over no unused
    // answers.
    testing::HttpsStub stub(fresh.file("ca.pem"));
    stub.script(c.answers);
    options_.base_url = stub.base_url();
    options_.ca_file = stub.ca_file();
    auto result = check();
    EXPECT_EQ(stub.requests().size(), c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->latest_version, "5.8.0");
      // Also keeps the code below from calling back() on an empty string.
      continue;
    }
    ASSERT_FALSE(result);
    // A trailing space in the expected text marks it as a prefix, for errors that end in the HTTP
    // client's own wording.
    if (c.error.back() == ' ') {
      // The client's own words follow.
      EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
      EXPECT_GT(result.error().size(), c.error.size());
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    // The log grows over all rows, so the search joins this row's error and context instead of
    // looking for either alone.
    EXPECT_NE(log().find("error action=update_check error=" + result.error() +
                         " context=" + c.error_context),
              std::string::npos)
        << log();
  }
}

TEST_F(UpdateCheckTest, UntrustedServiceIsUnreachable) {
  test::TempDir other("qv-update-other");
  // A sound certificate, but not the one the server presents. The handshake fails before any HTTP
  // is sent, which is why the server counts no request.
  testing::make_loopback_certificate().write_pem(other.file("other.pem"));
  options_.ca_file = other.file("other.pem");
  stub_.script({respond(200, envelope())});
  auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("Could not reach the update service: ", 0), 0u) << result.error();
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(UpdateCheckTest, FailedCheckKeepsTheEarlierMemory) {
  // The 404 is not retried, so two answers serve exactly two checks.
  stub_.script({respond(200, envelope()), respond(404, "x")});
  ASSERT_TRUE(check());
  ASSERT_FALSE(check());
  auto last = last_update_check(*app_).last();
  ASSERT_TRUE(last);
  // The two assets are those of the first check: a failure neither clears nor replaces what was
  // remembered.
  EXPECT_EQ(last->assets.size(), 2u);
}

TEST(UpdateCheckBuildTest, ServiceOriginComesFromTheBuild) {
  const std::string_view origin = default_update_base_url();
  EXPECT_EQ(origin.rfind("https://", 0), 0u);
  // Same form as the stub's base_url(), to which a path with its own leading slash is added.
  EXPECT_NE(origin.back(), '/');
  EXPECT_EQ(UpdateOptions{}.base_url, origin);
}

}  // namespace
}  // namespace quorvane::commands
