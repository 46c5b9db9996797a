// A start with an rclone configuration file rclone cannot read, or cannot
// open without a password that is gone: the page learns the reason from
// account_config_problem, adding an account is refused with it before any
// worker starts, and the file stays as it was.

#include <gtest/gtest.h>

#include "shell/command_table.h"
#include "shell_test_support.h"
#include "sidecar/config_security.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::PrivateHome;

struct Running {
  testing::Started started;
  app::Dispatcher dispatcher{runtime::executor()};

  explicit Running(const SetupSeams& seams) : started(testing::start_headless(seams)) {
    register_command_table(dispatcher, started.hooks);
  }
  ~Running() { testing::stop_worker(started); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  app::InvokeAnswer call(const std::string& name, Json args = Json::object()) {
    return testing::invoke(dispatcher, started.app, name, std::move(args));
  }
  std::uint64_t worker_starts() {
    return started.services.sidecar->try_read().value()->generation();
  }
};

TEST(RcloneConfigProblem, IsToldToThePageAndBlocksAddingAnAccount) {
  struct Case {
    const char* name;
    std::string content;
    bool unreadable;
    const char* detail_start;  // after the path for an unreadable file
    const char* detail_holds;
  } cases[] = {
      {"garbage", "this is not\n[[[ a configuration\n", true,
       "The rclone configuration file could not be read: ", "could not parse line"},
      // Encrypted by an earlier install whose password is gone.
      {"no password for it", "RCLONE_ENCRYPT_V0:\nAa1PqdIbdRvNjXkqsy0XpUoSUMz=\n", false,
       "The rclone config ", "is in neither the keyring nor the fallback file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateHome home;
    const fs::path config = sidecar::config_security::config_file_in(home.data_dir());
    home.dir().write(config.lexically_relative(home.dir().path()), c.content);
    sidecar::testing::LogCapture log("info");
    Running app(PrivateHome::seams());

    auto problem = app.call("account_config_problem");
    ASSERT_TRUE(problem.ok) << problem.body;
    const Json told = Json::parse(problem.body);
    ASSERT_TRUE(told.is_object()) << problem.body;
    EXPECT_EQ(told.at("path"), config.string());
    EXPECT_EQ(told.at("unreadable"), c.unreadable);
    const std::string detail = told.at("detail");
    EXPECT_EQ(detail.rfind(c.detail_start + config.string(), 0), 0u) << detail;
    EXPECT_NE(detail.find(c.detail_holds), std::string::npos) << detail;
    EXPECT_TRUE(log.contains("Failed to initialize rclone credential security"));

    // Adding an account says why at once, instead of a worker that dies on
    // its first look at the file or cannot start without the password.
    auto added = app.call("account_add", {{"provider", "sftp"},
                                          {"name", "Box"},
                                          {"rcloneRemoteName", "box"},
                                          {"providerParams", {{"host", "127.0.0.1"}}}});
    EXPECT_FALSE(added.ok);
    EXPECT_EQ(added.body, detail);
    EXPECT_EQ(app.worker_starts(), 0u);

    auto listed = app.call("account_list");
    ASSERT_TRUE(listed.ok) << listed.body;
    EXPECT_EQ(listed.body, "[]");
    EXPECT_EQ(home.dir().read(config.lexically_relative(home.dir().path())), c.content);
  }
}

TEST(RcloneConfigProblem, AGoodStartHasNone) {
  PrivateHome home;
  Running app(PrivateHome::seams());
  auto problem = app.call("account_config_problem");
  ASSERT_TRUE(problem.ok) << problem.body;
  EXPECT_EQ(problem.body, "null");
}

}  // namespace
}  // namespace quorvane::shell
