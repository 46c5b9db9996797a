// rclone's answers mangled by a seeded generator (cut short at any byte, a
// field of the wrong type, a missing field, huge or negative numbers) from a
// stub server standing in for the worker on 127.0.0.1. Every typed call of
// the client decodes them into a value or an error with a text; none throws
// or crashes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "sidecar/rc_client.h"
#include "sidecar/stub_http_server.h"

namespace quorvane::e2e {
namespace {

using nlohmann::json;
using sidecar::RcClient;
using sidecar::RcError;
using sidecar::testing::StubHttpServer;

// Feeds damaged answers to the typed calls and accepts a decoded value as readily as an error. A
// table pairs a well-formed answer with the call that reads it. In each round the generator spoils
// a copy of that answer, a fresh stub server returns it whatever the request was, and the call
// passes its result to one shared check. A single generator serves the whole run, so a body
// depends on the seed and on all the draws made before it.
class Mangler {
 public:
  explicit Mangler(std::uint32_t seed) : gen_(seed) {}

  std::string mangle(const json& valid) {
    // Of four equal choices the last two share the default: about a quarter of bodies are cut, a
    // quarter get junk in front, and half stay valid JSON with a changed tree.
    switch (pick(4)) {
      case 0: {  // cut short
        const std::string text = valid.dump();
        // The length is always below the full size, so at least one character goes; a pick of 0
        // gives an empty body.
        return text.substr(0, pick(text.size()));
      }
      case 1:
        return std::string(1, "{[\"x0-"[pick(6)]) + valid.dump();  // junk in front
      default: {
        json j = valid;
        mutate(j, 0);
        return j.dump();
      }
    }
  }

 private:
  // The value is not matched to the field it replaces, so "text" may land on a string field and
  // still decode.
  json wrong_value() {
    switch (pick(9)) {
      case 0:
        return nullptr;
      case 1:
        return "text";
      case 2:
        return -1;
      case 3:
        return std::numeric_limits<std::uint64_t>::max();
      case 4:
        return 1e300;
      case 5:
        return json::array({1, "a"});
      case 6:
        return json::object({{"x", 1}});
      case 7:
        return true;
      default:
        return -1.5;
    }
  }

  void mutate(json& j, int depth) {
    // Scalars and empty containers have nothing to descend into and are replaced whole, which also
    // means the size picked from below is never 0.
    if (!(j.is_object() || j.is_array()) || j.empty() || depth > 6) {
      j = wrong_value();
      return;
    }
    auto it = j.begin();
    std::advance(it, pick(j.size()));
    // Array elements are never erased, because key() works on object iterators alone. At an object
    // 1/4 of the draws erase, 3/4 * 1/3 = 1/4 replace, and the remaining half descend.
    if (j.is_object() && pick(4) == 0) {
      j.erase(it.key());
      return;
    }
    if (pick(3) == 0) {
      *it = wrong_value();
    } else {
      mutate(*it, depth + 1);
    }
  }

  std::size_t pick(std::size_t n) {
    // With n of 0, n - 1 would wrap round to the largest size_t.
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_);
  }
  std::mt19937 gen_;
};

// Whatever came back: a value, or an error that says something.
template <class R>
void expect_value_or_text(const R& r) {
  if (!r) {
    EXPECT_FALSE(r.error().text().empty());
  }
}

TEST(BadRcloneAnswers, MangledAnswersOfEveryTypedCallAreValuesOrErrors) {
  const json item = {{"Path", "d/a.txt"},
                     {"Name", "a.txt"},
                     {"Size", 12},
                     {"MimeType", "text/plain"},
                     {"ModTime", "2026-01-01T00:00:00.123456789Z"},
                     {"IsDir", false},
                     {"Hashes", {{"md5", "00112233445566778899aabbccddeeff"}}},
                     {"ID", "x1"}};
  struct Case {
    // Labels the failure trace; the stub does not route by it.
    const char* name;
    json valid;
    std::function<void(const RcClient&)> call;
  };
  const std::vector<Case> cases = {
      {"core/stats",
       {{"speed", 1.5},
        {"bytes", 10},
        {"errors", 0},
        {"transfers", 1},
        {"checks", 0},
        {"transferring",
         json::array(
             {{{"name", "a"}, {"size", 10}, {"bytes", 5}, {"speed", 1}, {"percentage", 50}}})}},
       [](const RcClient& c) { expect_value_or_text(c.core_stats(std::nullopt)); }},
      {"job/status",
       {{"id", 3},
        {"finished", true},
        {"success", false},
        {"error", "boom"},
        {"duration", 0.2},
        {"output", json::object()}},
       [](const RcClient& c) {
         expect_value_or_text(c.job_status(sidecar::JobId{3, 0}));
       }},
      {"operations/stat",
       {{"item", item}},
       [](const RcClient& c) {
         expect_value_or_text(c.stat_with_hashes("a:", "d/a.txt", std::nullopt));
       }},
      {"operations/list",
       {{"list", json::array({item, item})}},
       [](const RcClient& c) { expect_value_or_text(c.list_dir("a:", "d", std::nullopt)); }},
      {"operations/fsinfo",
       {{"Hashes", json::array({"md5", "sha1"})}, {"Name", "a"}},
       [](const RcClient& c) { expect_value_or_text(c.fsinfo_hashes("a:", std::nullopt)); }},
      {"operations/hashsumfile",
       {{"hash", "00112233445566778899aabbccddeeff"}, {"hashType", "md5"}},
       [](const RcClient& c) {
         expect_value_or_text(c.hashsum_file("a:", "d/a.txt", "md5", std::nullopt));
       }},
      {"operations/copyfile",
       {{"jobid", 7}},
       [](const RcClient& c) {
         expect_value_or_text(c.copy_file_async("a:", "x", "b:", "x", std::nullopt, std::nullopt));
       }},
      {"config/listremotes",
       {{"remotes", json::array({"a", "b"})}},
       [](const RcClient& c) { expect_value_or_text(c.list_remotes()); }},
  };

  // The default makes 8 cases * 60 rounds = 480 bodies.
  const int rounds =
      std::getenv("QUORVANE_FUZZ_ROUNDS") ? std::atoi(std::getenv("QUORVANE_FUZZ_ROUNDS")) : 60;
  Mangler mangler(20261217);
  for (const auto& c : cases) {
    for (int round = 0; round < rounds; ++round) {
      const std::string body = mangler.mangle(c.valid);
      SCOPED_TRACE(std::string(c.name) + ": " + body);
      // Rounds 6, 13, 20 and so on, 8 of the default 60, send the body with an error status.
      const int status = round % 7 == 6 ? 500 : 200;
      // The handler refers to status and body, so both must be declared before the server to
      // outlive it.
      StubHttpServer server([&](const StubHttpServer::Request&) {
        return StubHttpServer::Reply{status, body};
      });
      sidecar::RcClientOptions options;
      options.request_timeout = std::chrono::seconds(5);
      RcClient client(server.port(), "u", "p", options);
      EXPECT_NO_THROW(c.call(client));
    }
  }
}

}  // namespace
}  // namespace quorvane::e2e
