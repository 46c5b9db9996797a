// The dispatcher through the bridge's message path: a call's text goes in,
// the envelope the page receives comes out.

#include "app/dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/bridge_protocol.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry.h"
#include "telemetry/testing.h"

namespace quorvane::app {
namespace {

using nlohmann::json;

// Upper limit for the waits in Answers. They end as soon as their condition holds, so only a
// failing test takes this long.
constexpr auto kAnswerWait = std::chrono::seconds(10);

struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
};
// Found by nlohmann through argument-dependent lookup when a Point is decoded. at() throws on a
// missing key, and that exception's text ends up in the error the caller gets.
void from_json(const json& j, Point& p) {
  j.at("x").get_to(p.x);
  j.at("y").get_to(p.y);
}

// No service of this type is ever registered, so a command asking for it has to be refused.
struct Unregistered {};

// Answers as the page would see them: (ok, body) in arrival order.
class Answers {
 public:
  ReplySink sink() {
    // The sink keeps a raw `this`, so the Answers object must outlive every sink it handed out.
    // The token copy in each closure makes the living sinks countable.
    return [this, token = token_](InvokeAnswer a) {
      // Spawned commands may answer from another thread, hence the lock around the list.
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(a));
      cv_.notify_all();
    };
  }
  // Waits until n answers arrived; false on time-out.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so answers that came earlier are not missed. It
    // accepts more than n, which is why tests check the exact number separately.
    return cv_.wait_for(lock, kAnswerWait, [&] { return received_.size() >= n; });
  }
  // Waits until every sink handed out is destroyed: whoever held one (a task)
  // is gone and can answer no more.
  bool wait_released() {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    // One reference is the member's own; anything above it is a sink still alive. A shared_ptr
    // signals no change of its count, so this has to poll.
    while (token_.use_count() > 1) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::vector<InvokeAnswer> all() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<InvokeAnswer> received_;
  // The number is never read; only the reference count matters.
  std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = dir_.file("log.txt");
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A fatal failure in SetUp makes the test body be skipped, so no command runs without its log.
    ASSERT_GE(log_fd_, 0);
    telemetry::testing::reinit(dir_.path(), "debug", log_fd_);

    d_.add_direct(
        "echo_text",
        [](std::string value) {
          // Leaves a trace in the log, by which RejectedArgumentsNeverReachTheBody can tell
          // whether the body ran.
          telemetry::action_start("echo_text", {{"value", value}});
          return Result<std::string>(value);
        },
        text("value"));
    d_.add_direct(
        "opt_args",
        [](std::optional<std::string> name, std::optional<std::int64_t> limit) {
          // Both keys start as null, so an absent argument is visible in the answer.
          json out = {{"name", nullptr}, {"limit", nullptr}};
          if (name) out["name"] = *name;
          if (limit) out["limit"] = *limit;
          return out;
        },
        opt_text("name"), opt_int("limit"));
    d_.add_direct(
        "needs_state", [](std::shared_ptr<Unregistered>) { return ok(); },
        state<Unregistered>("db"));
    d_.add_direct("fails", []() -> Status { return err("boom"); });
    d_.add_direct("unit", []() -> Status { return ok(); });
    d_.add_direct("nothing", [] {});
    d_.add_direct("throws", []() -> Status { throw std::runtime_error("body threw"); });
    // These bytes are not valid UTF-8: the body succeeds, and the failure comes when its result is
    // written as JSON.
    d_.add_direct("bad_utf8", [] { return std::string("\xff\xfe"); });
    d_.add_direct(
        "point_sum", [](Point p) { return p.x + p.y; }, record<Point>("point"));
    d_.add_direct(
        "params_count",
        [](std::optional<std::map<std::string, std::string>> params) {
          // -1 marks an absent map, which 0 could not tell from an empty one.
          return params ? static_cast<int>(params->size()) : -1;
        },
        opt_text_map("providerParams"));
    d_.add_direct(
        "handle_is_caller", [this](std::shared_ptr<AppHandle> h) { return h.get() == app_.get(); },
        app_handle());
  }

  void TearDown() override {
    // Telemetry lets go of the descriptor before it is closed, so nothing is logged to a closed
    // one. The check below is needed because TearDown also runs after a failed SetUp.
    telemetry::testing::reset();
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  std::string log_text() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // One call through the bridge path; the direct answer is there at once.
  InvokeAnswer call_now(const std::string& message) {
    Answers answers;
    // Use this for direct commands only: they answer before deliver_message returns. A spawned one
    // could answer after `answers` is gone, through a dangling pointer.
    deliver_message(d_, app_, message, answers.sink());
    auto all = answers.all();
    EXPECT_EQ(all.size(), 1u) << message;
    // front() on an empty vector is undefined, so a missing answer yields a default one after the
    // failure is recorded.
    return all.empty() ? InvokeAnswer{} : all.front();
  }

  static std::string msg(const std::string& cmd, const json& args) {
    return json{{"cmd", cmd}, {"args", args}}.dump();
  }

  // Declared first and therefore destroyed last, after the app and the dispatcher that may still
  // use the folder.
  test::TempDir dir_{"qv-dispatch"};
  std::filesystem::path log_path_;
  int log_fd_ = -1;
  std::shared_ptr<AppCore> app_ = make_headless_app();
  Dispatcher d_{runtime::executor()};
};

TEST_F(DispatcherTest, NamesAndArgumentsDecodeByTheRules) {
  // In these initialisers {{"value", "hi"}} becomes a JSON object, because each inner list is a
  // pair led by a string; an empty object must be spelled json::object(), as {} would give null.
  // Arguments are looked up by key, so unknown keys are ignored, and an array or a bare string
  // counts as holding none. Expected objects list "limit" before "name" because nlohmann sorts
  // keys.
  struct Case {
    std::string cmd;
    json args;
    bool ok;
    std::string body;
  } cases[] = {
      // names: exact bytes only
      {"echo_text", {{"value", "hi"}}, true, R"("hi")"},
      {"Echo_text", {{"value", "hi"}}, false, "Command Echo_text not found"},
      {"echo_text ", {{"value", "hi"}}, false, "Command echo_text  not found"},
      {"", json::object(), false, "Command  not found"},
      // required text
      {"echo_text", {{"value", "hi"}, {"extra", 5}}, true, R"("hi")"},
      {"echo_text",
       {{"value", 5}},
       false,
       "invalid args `value` for command `echo_text`: invalid type: integer `5`, expected a "
       "string"},
      {"echo_text",
       {{"value", nullptr}},
       false,
       "invalid args `value` for command `echo_text`: invalid type: null, expected a string"},
      {"echo_text", json::object(), false,
       "invalid args `value` for command `echo_text`: command echo_text missing required key "
       "value"},
      {"echo_text", json::array({"hi"}), false,
       "invalid args `value` for command `echo_text`: command echo_text missing required key "
       "value"},
      {"echo_text", "value", false,
       "invalid args `value` for command `echo_text`: command echo_text missing required key "
       "value"},
      // optional text and whole numbers: null is the same as missing
      {"opt_args", json::object(), true, R"({"limit":null,"name":null})"},
      {"opt_args", {{"name", nullptr}, {"limit", nullptr}}, true, R"({"limit":null,"name":null})"},
      {"opt_args", json::array(), true, R"({"limit":null,"name":null})"},
      {"opt_args", {{"name", "a"}, {"limit", 7}}, true, R"({"limit":7,"name":"a"})"},
      {"opt_args",
       {{"limit", -9223372036854775807LL - 1}},
       true,
       R"({"limit":-9223372036854775808,"name":null})"},
      {"opt_args",
       {{"limit", 9223372036854775807LL}},
       true,
       R"({"limit":9223372036854775807,"name":null})"},
      {"opt_args",
       {{"name", true}},
       false,
       "invalid args `name` for command `opt_args`: invalid type: boolean `true`, expected a "
       "string"},
      // shared services and the handle
      {"needs_state", json::object(), false,
       "state not managed for field `db` on command `needs_state`"},
      {"handle_is_caller", json::object(), true, "true"},
      // bodies
      {"fails", json::object(), false, "boom"},
      {"unit", json::object(), true, "null"},
      {"nothing", json::object(), true, "null"},
      {"throws", json::object(), false, "body threw"},
      // records and maps
      {"point_sum", {{"point", {{"x", 2}, {"y", 3}}}}, true, "5"},
      {"point_sum",
       {{"point", {{"x", 2}}}},
       false,
       "invalid args `point` for command `point_sum`: key 'y' not found"},
      {"params_count", {{"providerParams", nullptr}}, true, "-1"},
      {"params_count", {{"providerParams", {{"a", "1"}, {"b", "2"}}}}, true, "2"},
      {"params_count",
       {{"providerParams", {{"a", 1}}}},
       false,
       "invalid args `providerParams` for command `params_count`: invalid type: integer `1`, "
       "expected a string"},
  };
  for (const auto& c : cases) {
    const auto a = call_now(msg(c.cmd, c.args));
    EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(a.body, c.body) << c.cmd << " " << c.args.dump();
  }
}

// Numbers as the page's JSON text carries them, not as nlohmann builds them.
TEST_F(DispatcherTest, OptionalWholeNumberRejectsFractionsExponentsAndOutOfRange) {
  // The parser picks the number's type from its text. 9223372036854775808 is one above the signed
  // maximum but fits an unsigned integer, so it is reported as an integer of invalid value;
  // -9223372036854775809 fits no integer type and arrives as a floating point number. Even 1.0 is
  // refused, although it prints as 1.
  struct Case {
    std::string limit_text;
    std::string reason;
  } cases[] = {
      {"1.5", "invalid type: floating point `1.5`, expected i64"},
      {"1e3", "invalid type: floating point `1000`, expected i64"},
      {"1.0", "invalid type: floating point `1`, expected i64"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
      {"\"5\"", "invalid type: string \"5\", expected i64"},
  };
  for (const auto& c : cases) {
    // The number is spliced in as raw text, since a json value built in C++ would fix its type
    // beforehand.
    const auto a = call_now(R"({"cmd":"opt_args","args":{"limit":)" + c.limit_text + "}}");
    EXPECT_FALSE(a.ok) << c.limit_text;
    EXPECT_EQ(a.body, "invalid args `limit` for command `opt_args`: " + c.reason) << c.limit_text;
  }
}

TEST_F(DispatcherTest, RejectedArgumentsNeverReachTheBody) {
  (void)call_now(msg("echo_text", {{"value", 5}}));
  (void)call_now(msg("echo_text", {{"value", nullptr}}));
  (void)call_now(msg("echo_text", json::object()));
  EXPECT_EQ(log_text().find("start action=echo_text"), std::string::npos) << log_text();

  (void)call_now(msg("echo_text", {{"value", "x"}}));
  // A valid call does leave the line, which proves that its absence above was not caused by a
  // silent log.
  EXPECT_NE(log_text().find("start action=echo_text"), std::string::npos) << log_text();
}

TEST_F(DispatcherTest, MalformedMessagesAndUnwritableResultsAreStillAnswered) {
  // The last three are valid JSON but carry no command name as text; they get the same answer as
  // text that cannot be parsed.
  for (const std::string text : {"", "not json", "[]", R"({"args":{}})", R"({"cmd":5})"}) {
    const auto a = call_now(text);
    EXPECT_FALSE(a.ok) << text;
    EXPECT_EQ(a.body, kMalformedMessage) << text;
  }
  const auto a = call_now(msg("bad_utf8", json::object()));
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.body.find("invalid UTF-8"), std::string::npos) << a.body;
}

// A success body is already JSON and goes in as it stands, so "null" becomes the value null. An
// error body is plain text and has to be quoted and escaped.
TEST(AnswerEnvelope, WrapsValuesAndErrorTexts) {
  EXPECT_EQ(answer_envelope({true, "null"}), R"({"ok":true,"value":null})");
  EXPECT_EQ(answer_envelope({true, R"({"a":[1]})"}), R"({"ok":true,"value":{"a":[1]}})");
  EXPECT_EQ(answer_envelope({false, "Command x not found"}),
            R"({"ok":false,"error":"Command x not found"})");
  EXPECT_EQ(answer_envelope({false, "quote \" and\nline"}),
            R"({"ok":false,"error":"quote \" and\nline"})");
}

class SpawnedTest : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    // The channel serves as a gate: "slow" stays suspended until the test sends a number, so the
    // order of completion depends on no timing.
    auto [tx, rx] = runtime::make_channel<int>(runtime::kUnbounded);
    gate_tx_ = tx;
    auto gate = std::make_shared<runtime::Receiver<int>>(rx);
    d_.add_spawned(
        "slow",
        [gate](std::string tag) -> runtime::Task<Result<std::string>> {
          // `gate` is a capture and lives in the closure, not in the coroutine frame, so the
          // closure must outlive the suspended task. `tag` is a parameter taken by value and is
          // kept in the frame.
          co_await gate->recv();
          co_return tag;
        },
        text("tag"));
    d_.add_spawned(
        "fast", [](std::string tag) -> runtime::Task<Result<std::string>> { co_return tag; },
        text("tag"));
    d_.add_spawned("spawned_fails", []() -> runtime::Task<Status> { co_return err("late boom"); });
    d_.add_spawned("spawned_throws", []() -> runtime::Task<Status> {
      throw std::runtime_error("task threw");
      // Never reached, but needed: co_return makes the lambda a coroutine, so the exception arises
      // inside the task and not in the call that creates it.
      co_return ok();
    });
    d_.add_spawned("spawned_unit", []() -> runtime::Task<void> { co_return; });
  }
  runtime::Sender<int> gate_tx_;
};

TEST_F(SpawnedTest, CallsReturnAtOnceAndAnswerInCompletionOrder) {
  Answers answers;
  deliver_message(d_, app_, msg("slow", {{"tag", "first"}}), answers.sink());
  deliver_message(d_, app_, msg("fast", {{"tag", "second"}}), answers.sink());
  ASSERT_TRUE(answers.wait_for(1));
  // The second call answers first, so the suspended one does not hold up those behind it.
  EXPECT_EQ(answers.all().front().body, R"("second")");

  // Opens the gate only after the first answer was checked; the unbounded channel always has room
  // for the number.
  ASSERT_EQ(gate_tx_.try_send(1), runtime::TrySend::kSent);
  ASSERT_TRUE(answers.wait_for(2));
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].body, R"("first")");
}

TEST_F(SpawnedTest, ExactlyOneAnswerPerCallWhateverTheOutcome) {
  struct Case {
    std::string cmd;
    json args;
    bool ok;
    std::string body;
  } cases[] = {
      {"spawned_fails", json::object(), false, "late boom"},
      {"spawned_throws", json::object(), false, "task threw"},
      {"spawned_unit", json::object(), true, "null"},
      {"fast", json::object(), false,
       "invalid args `tag` for command `fast`: command fast missing required key tag"},
  };
  for (const auto& c : cases) {
    Answers answers;
    // Builds the call directly, without the message text, so that invoke_handler's return value
    // can be checked.
    InvokeCall call{c.cmd, c.args, app_, Reply(c.cmd, answers.sink())};
    // True means the command's name is known, not that it succeeded: "fast" without its argument
    // returns true and is answered with an error.
    EXPECT_TRUE(d_.invoke_handler(call)) << c.cmd;
    ASSERT_TRUE(answers.wait_for(1)) << c.cmd;
    // Once the last sink is gone no second answer can arrive, so the count of one checked below is
    // final. Without this wait a late duplicate would go unnoticed.
    ASSERT_TRUE(answers.wait_released()) << c.cmd;
    const auto all = answers.all();
    ASSERT_EQ(all.size(), 1u) << c.cmd;
    EXPECT_EQ(all[0].ok, c.ok) << c.cmd;
    EXPECT_EQ(all[0].body, c.body) << c.cmd;
  }
}

TEST(Reply, FirstAnswerWinsAndADroppedReplyRejects) {
  Answers answers;
  {
    Reply r("cmd", answers.sink());
    r.resolve(1);
    // This and the next call come after the first answer and must have no effect.
    r.reject("late");
    r.resolve(2);
  }
  {
    Reply dropped("lost_cmd", answers.sink());
    // The duty to answer moves along: at the end of the scope `moved` rejects and the emptied
    // `dropped` stays silent, which is why the total is two and not three.
    Reply moved = std::move(dropped);
  }
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].ok);
  EXPECT_EQ(all[0].body, "1");
  EXPECT_FALSE(all[1].ok);
  EXPECT_EQ(all[1].body, dropped_reply_text("lost_cmd"));
}

// An error naming what the caller sent would otherwise echo it whole.
TEST(Reply, AnErrorTextIsCutToABoundNeverInsideACharacter) {
  Answers answers;
  const std::string short_text = "Not found: Account a1";
  // "é" is two bytes: the bound falls inside one of them.
  const std::string long_text =
      "Not found: Account x" + std::string(kMaxErrorBytes, 'x') + "\xc3\xa9";
  // The two-byte character starts at the last byte within the bound, so keeping it whole would
  // exceed the bound and cutting at the bound would split it.
  const std::string straddling = std::string(kMaxErrorBytes - 1, 'a') + "\xc3\xa9tail";
  for (const auto& text : {short_text, long_text, straddling})
    Reply("cmd", answers.sink()).reject(text);
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].body, short_text);
  // The prefix is 20 bytes long, so the kept text fills the bound exactly; the ellipsis is added
  // on top of it.
  EXPECT_EQ(all[1].body, "Not found: Account x" + std::string(kMaxErrorBytes - 20, 'x') + "\u2026");
  // The cut moves back one byte, to before the character that does not fit.
  EXPECT_EQ(all[2].body, std::string(kMaxErrorBytes - 1, 'a') + "\u2026");
}

}  // namespace
}  // namespace quorvane::app
