// Every remote-control endpoint against a real `rclone rcd` on loopback with
// local-folder remotes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "log_capture.h"
#include "sidecar/rc_client.h"
#include "support/rclone_fixture.h"

namespace quorvane::sidecar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;

// The stat and hashsum checks both compare against this digest, so it has to change together with
// the bytes SetUp writes to hello.txt; the final newline counts.
constexpr const char* kHelloMd5 = "b1946ac92492d2347c6235b4d2611184";  // "hello\n"

// gtest builds a new fixture object for each test, so jobs, limits and remotes set up by one test
// do not reach the next. The tests share one starting tree in remote a (a 6-byte hello.txt,
// sub/deep/x.bin and an empty folder), and the listing tests assert it exactly.
class RcEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = rclone_.remote("a");
    b_ = rclone_.remote("b");
    write(a_ / "hello.txt", "hello\n");
    write(a_ / "sub" / "deep" / "x.bin", std::string(3000, 'x'));
    fs::create_directories(a_ / "empty");
    // Port, user and password are read only after start() has succeeded. If it fails, ASSERT
    // leaves SetUp with client_ still null, and gtest then skips the test body.
    auto started = rclone_.start();
    ASSERT_TRUE(started) << started.error();
    client_ = std::make_unique<RcClient>(rclone_.port(), rclone_.user(), rclone_.pass());
  }

  // Parent folders come first because ofstream does not create them. Binary mode keeps the newline
  // one byte, which the size and digest checks rely on, and the temporary stream closes at the end
  // of the statement, so the file is complete before the worker is asked about it.
  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // Polls a job to its end.
  JobInfo wait_job(JobId job) {
    // 200 rounds of 25 ms give a job about 5 seconds plus the time of the requests themselves. A
    // failed query or a time-out is recorded as a test failure and yields a default JobInfo;
    // ASSERT cannot be used here because the function returns a value.
    for (int i = 0; i < 200; ++i) {
      auto info = client_->job_status(job);
      EXPECT_TRUE(info) << info.error();
      if (!info) return {};
      if (info->finished) return *info;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "job " << job.id << " did not finish";
    return {};
  }

  // Members are destroyed in reverse order, so client_ goes before the fixture that started its
  // worker.
  test::RcloneFixture rclone_;
  fs::path a_, b_;
  std::unique_ptr<RcClient> client_;
};

TEST_F(RcEndpoints, NoopAndAuthentication) {
  ASSERT_TRUE(client_->noop());
  // A refused login is an answer from the worker, hence Api and not Connection. The rfind(..., 0)
  // == 0 form used below tests for a prefix.
  auto wrong = RcClient(rclone_.port(), rclone_.user(), "not-the-password").noop();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), RcError::Kind::Api);
  EXPECT_EQ(wrong.error().text().rfind("HTTP 401 Unauthorized", 0), 0u) << wrong.error();
}

TEST_F(RcEndpoints, StatWithAndWithoutHashes) {
  // Two layers are checked: the Result says whether the call worked, the optional inside it
  // whether the path exists.
  auto item = client_->stat("a:", "hello.txt", std::nullopt);
  ASSERT_TRUE(item) << item.error();
  ASSERT_TRUE(item->has_value());
  EXPECT_EQ((*item)->path, "hello.txt");
  EXPECT_EQ((*item)->name, "hello.txt");
  EXPECT_EQ((*item)->size, 6);
  EXPECT_FALSE((*item)->is_dir);
  EXPECT_TRUE((*item)->hashes.empty());

  // A path that does not exist is a successful call with an empty optional, unlike hashsum_file,
  // which reports an error for it.
  auto missing = client_->stat("a:", "nope.txt", std::nullopt);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(missing->has_value());

  // Naming a hash type narrows the answer to that one; leaving it out, as in the next call, brings
  // back several.
  auto one = client_->stat_with_hashes("a:", "hello.txt", std::nullopt, std::string("md5"));
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->hashes.size(), 1u);
  EXPECT_EQ((*one)->hashes.at("md5"), kHelloMd5);

  auto all = client_->stat_with_hashes("a:", "hello.txt", std::nullopt);
  ASSERT_TRUE(all) << all.error();
  ASSERT_TRUE(all->has_value());
  EXPECT_GT((*all)->hashes.size(), 1u);
  EXPECT_EQ((*all)->hashes.at("md5"), kHelloMd5);
}

TEST_F(RcEndpoints, ListingsArePathsFromTheFsRoot) {
  auto top = client_->list_dir("a:", "", std::nullopt);
  ASSERT_TRUE(top) << top.error();
  std::map<std::string, ListItem> by_path;
  for (const auto& i : *top) by_path[i.path] = i;
  // Three entries are hello.txt, sub and empty; sub/deep would make a fourth if list_dir
  // descended.
  ASSERT_EQ(by_path.size(), 3u);
  EXPECT_TRUE(by_path.at("sub").is_dir);
  EXPECT_EQ(by_path.at("sub").size, -1);
  EXPECT_TRUE(by_path.at("empty").is_dir);
  EXPECT_EQ(by_path.at("hello.txt").size, 6);

  auto nested = client_->list_dir("a:", "sub", std::nullopt);
  ASSERT_TRUE(nested) << nested.error();
  ASSERT_EQ(nested->size(), 1u);
  // The path keeps its sub/ prefix although the listing started there, so it can be handed back to
  // other calls on a: unchanged.
  EXPECT_EQ(nested->at(0).path, "sub/deep");

  auto all = client_->list_recursive("a:", "", std::nullopt);
  ASSERT_TRUE(all) << all.error();
  std::set<std::string> paths;
  for (const auto& i : *all) paths.insert(i.path);
  // Comparing sets leaves the order of entries open. Folders appear beside files, including the
  // empty one.
  EXPECT_EQ(paths,
            (std::set<std::string>{"hello.txt", "sub", "sub/deep", "sub/deep/x.bin", "empty"}));

  // The folder the listing starts from is not itself an entry: sub is absent here.
  auto below = client_->list_recursive("a:", "sub", std::nullopt);
  ASSERT_TRUE(below) << below.error();
  paths.clear();
  for (const auto& i : *below) paths.insert(i.path);
  EXPECT_EQ(paths, (std::set<std::string>{"sub/deep", "sub/deep/x.bin"}));

  // A failing listing job reports the worker's error.
  auto broken = client_->list_recursive("nosuchremote:", "", std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), RcError::Kind::Api);
}

TEST_F(RcEndpoints, HashesAndNegotiation) {
  auto names = client_->fsinfo_hashes("a:", std::nullopt);
  ASSERT_TRUE(names) << names.error();
  EXPECT_NE(std::find(names->begin(), names->end(), "md5"), names->end());

  auto common = client_->negotiate_hash_type("a:", std::nullopt, "b:", std::nullopt);
  ASSERT_TRUE(common) << common.error();
  // The inner optional is empty when two remotes share no hash, which is not an error, so it needs
  // its own check before the double dereference below.
  ASSERT_TRUE(common->has_value());
  // Local folders offer every hash; the first of the preference list wins.
  EXPECT_EQ(**common, "quickxor");

  auto md5 = client_->hashsum_file("a:", "hello.txt", "md5", std::nullopt);
  ASSERT_TRUE(md5) << md5.error();
  EXPECT_EQ(*md5, kHelloMd5);
  // The hash name is accepted in upper case as well.
  auto sha1 = client_->hashsum_file("a:", "hello.txt", "SHA1", std::nullopt);
  ASSERT_TRUE(sha1) << sha1.error();
  EXPECT_EQ(*sha1, "f572d396fae9206628714fb2ce00f72e94f2258f");

  auto missing = client_->hashsum_file("a:", "absent.txt", "md5", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), RcError::Kind::Api);
}

TEST_F(RcEndpoints, CopyMoveDeleteJobsAndStats) {
  // The call returns once the job is started; the file can be relied on only after wait_job. The
  // folder copied does not exist in b beforehand and is created by the copy.
  auto copy = client_->copy_file_async("a:", "hello.txt", "b:", "copied/hello.txt",
                                       std::string("qv-copy-1"), std::nullopt);
  ASSERT_TRUE(copy) << copy.error();
  auto copied = wait_job(*copy);
  EXPECT_TRUE(copied.success) << copied.error;
  EXPECT_EQ(copied.id, copy->id);
  EXPECT_EQ(rclone_.dir().read(b_ / "copied/hello.txt"), "hello\n");

  // The group name given to the copy selects its own counters: one transfer of 6 bytes.
  auto stats = client_->core_stats(std::string("qv-copy-1"));
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->bytes, 6u);
  EXPECT_EQ(stats->transfers, 1u);
  EXPECT_FALSE(stats->transferring.has_value());  // idle
  ASSERT_TRUE(client_->core_stats(std::nullopt));

  auto move = client_->move_file_async("b:", "copied/hello.txt", "b:", "moved.txt", std::nullopt,
                                       std::nullopt);
  ASSERT_TRUE(move) << move.error();
  EXPECT_TRUE(wait_job(*move).success);
  EXPECT_FALSE(fs::exists(b_ / "copied/hello.txt"));
  EXPECT_TRUE(fs::exists(b_ / "moved.txt"));

  // No job id to poll here: the file is already gone when the call returns.
  auto del =
      client_->delete_file("b:", "moved.txt", std::nullopt, std::nullopt, std::chrono::seconds(30));
  ASSERT_TRUE(del) << del.error();
  EXPECT_FALSE(fs::exists(b_ / "moved.txt"));

  // A missing source does not stop the job from starting. The failure appears only in the finished
  // job's status, so callers must check both places.
  auto failing =
      client_->copy_file_async("a:", "absent.txt", "b:", "x.txt", std::nullopt, std::nullopt);
  ASSERT_TRUE(failing) << failing.error();
  auto failed = wait_job(*failing);
  EXPECT_FALSE(failed.success);
  EXPECT_FALSE(failed.error.empty());

  // A job id the worker does not know (expired, or from an earlier worker).
  auto unknown = client_->job_status(JobId{999999, 0});
  // Generation 0 matches a client built straight from a port, so the request really goes out and
  // rclone's own error comes back, not StaleJob.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), RcError::Kind::Api);
  EXPECT_NE(unknown.error().text().find("job not found"), std::string::npos);
  auto stop_unknown = client_->job_stop(JobId{999999, 0});
  ASSERT_FALSE(stop_unknown);
  EXPECT_EQ(stop_unknown.error().kind(), RcError::Kind::Api);
}

TEST_F(RcEndpoints, StoppingARunningJob) {
  // A bandwidth limit keeps a 4 MiB copy running long enough to stop it.
  ASSERT_TRUE(client_->set_bwlimit("64Ki"));
  write(a_ / "big.bin", std::string(4 << 20, 'z'));
  // At 64 KiB/s the 4 MiB file needs 4194304 / 65536 = 64 seconds, far beyond the 5 or so that
  // wait_job allows. The job can therefore only end in time by being stopped.
  auto copy = client_->copy_file_async("a:", "big.bin", "b:", "big.bin", std::string("qv-big"),
                                       std::nullopt);
  ASSERT_TRUE(copy) << copy.error();
  ASSERT_TRUE(client_->job_stop(*copy));
  auto info = wait_job(*copy);
  EXPECT_TRUE(info.finished);
  EXPECT_FALSE(info.success);
  ASSERT_TRUE(client_->set_bwlimit("off"));
}

TEST_F(RcEndpoints, RemoteConfigurationAndBandwidth) {
  auto before = client_->list_remotes();
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*before, (std::vector<std::string>{"a", "b"}));

  const fs::path folder = rclone_.dir().mkdir("remotes/c");
  // An alias remote only points at a folder, so it can be created without a login or any prompt.
  ASSERT_TRUE(client_->create_remote("c", "alias", {{"remote", folder.string()}}));
  ASSERT_TRUE(client_->clear_fs_cache());
  auto after = client_->list_remotes();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(client_->delete_remote("c"));
  EXPECT_EQ(*client_->list_remotes(), (std::vector<std::string>{"a", "b"}));

  ASSERT_TRUE(client_->set_bwlimit("100Ki:200Ki"));
  // set_bwlimit returns no value, so the limit is read back with a raw call; without a rate
  // parameter rclone just reports the current one. The pair is upload:download.
  auto rate = client_->call("core/bwlimit", json::object());
  ASSERT_TRUE(rate) << rate.error();
  EXPECT_EQ((*rate)["rate"], "100Ki:200Ki");
  ASSERT_TRUE(client_->set_bwlimit("off"));
  EXPECT_EQ((*client_->call("core/bwlimit", json::object()))["rate"], "off");
  auto bad = client_->set_bwlimit("not-a-rate");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RcError::Kind::Api);
}

TEST_F(RcEndpoints, ProviderSecretsNeverReachLogsOrErrors) {
  const std::string secret = "s3cr3t-Planted-Value-7731";
  // Trace level plus the debug flag gives the most output, and the capture must exist before the
  // call whose lines it checks.
  LogCapture log("trace", /*debug_log=*/true);
  // The secret is planted under a telling key, inside a JSON string and under the plain key x, so
  // hiding values by key name alone would not pass.
  auto created = client_->create_remote("leaky", "no-such-backend",
                                        {{"client_secret", secret},
                                         {"token", "{\"access_token\":\"" + secret + "\"}"},
                                         {"x", secret}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), RcError::Kind::Api);
  const std::string text = created.error().to_string();
  // The cause must survive the scrubbing: the error still names the backend, while the echoed
  // input is gone.
  EXPECT_NE(text.find("no-such-backend"), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(text.find("\"input\""), std::string::npos) << text;
  // Shows that the request was logged at all; without this the search for the secret could pass on
  // an empty log.
  EXPECT_NE(log.text().find("config/create"), std::string::npos);
  EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
  EXPECT_EQ(log.debug_log().find(secret), std::string::npos);

  // A rejected value quoted in rclone's own message is scrubbed too.
  auto quoted = client_->create_remote("leaky2", "alias", {{"remote", ":" + secret + ":"}});
  // The outcome of this creation is left open; the log is checked either way.
  if (!quoted) {
    EXPECT_EQ(quoted.error().to_string().find(secret), std::string::npos);
  }
  EXPECT_EQ(log.text().find(secret), std::string::npos);
}

}  // namespace
}  // namespace quorvane::sidecar
