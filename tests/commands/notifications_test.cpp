// Desktop notifications: the notify-send command line, its outcomes with
// stand-in programs, the channel lookup of notify_if_enabled, and real sends
// to a notification daemon when the test runs inside a desktop session
// (scripts/with-desktop-env.sh, where the session bus starts dunst).

#include "commands/notifications.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/process.h"
#include "base/uuid.h"
#include "commands/notifications_send.h"
#include "commands/prefs_test_support.h"
#include "runtime/runtime.h"

namespace quorvane::commands {
namespace {

namespace fs = std::filesystem;
using notifications::NotifySendOptions;
using testing::eventually;
using testing::LogCapture;
using testing::ScopedEnv;

// Sends notifications through a shell script that records how it was called, and through the real
// notify-send where a desktop session allows it. The program and the icon folders travel in
// NotifySendOptions: send() takes them directly, while the command and notify_if_enabled find them
// in the application's managed state, so a test has to manage them before it sends. Awaited sends
// return their outcome, whereas those of notify_if_enabled run detached and show themselves just
// in the log and the recorded runs. Tests of detached sends therefore wait until sends_in_flight()
// is 0 before they count anything.
constexpr std::string_view kIconMissing = "notify-send icon not found; sending without custom icon";

// A stand-in for notify-send: appends its pid and its arguments, separated
// by US characters, one run per line, to runs.txt, then runs `tail` (its exit
// and output). The line is written in one go, so runs side by side never
// interleave their fields.
class FakeNotifySend {
 public:
  explicit FakeNotifySend(std::string_view tail = "exit 0") : dir_("qv-notify") {
    // $$ is the pid of the shell, and the single printf per run is the one write that keeps lines
    // whole. The tail comes after it, so a run is recorded even if the tail fails, hangs or kills
    // the shell.
    program_ =
        dir_.write("notify-send", fmt::format("#!/bin/sh\n"
                                              "us=$(printf '\\037'); line=$$\n"
                                              "for a in \"$@\"; do line=\"$line$us$a\"; done\n"
                                              "printf '%s\\n' \"$line\" >> '{}'\n"
                                              "{}\n",
                                              dir_.file("runs.txt").string(), tail));
    ::chmod(program_.c_str(), 0755);
  }

  // Sets no icon folder, so a send with these options finds no icon and passes none, unless a test
  // adds a folder.
  [[nodiscard]] NotifySendOptions options() const {
    NotifySendOptions o;
    o.program = program_.string();
    return o;
  }
  // One recorded start: the shell's pid, which lets a test check that the process has ended, and
  // the arguments without the program name.
  struct Run {
    pid_t pid = 0;
    std::vector<std::string> args;
  };
  // Splits each line at the US characters: the first field is the pid, the others are the
  // arguments in order. Spaces and dashes inside an argument survive, but the texts sent must hold
  // no newline and no US character, as these separate the records.
  [[nodiscard]] std::vector<Run> runs() const {
    std::vector<Run> out;
    std::istringstream lines(dir_.read("runs.txt"));
    std::string line;
    while (std::getline(lines, line)) {
      Run run;
      std::istringstream fields(line);
      std::string field;
      std::getline(fields, field, '\037');
      run.pid = std::stoi(field);
      while (std::getline(fields, field, '\037')) run.args.push_back(field);
      out.push_back(std::move(run));
    }
    return out;
  }
  [[nodiscard]] const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_;
  fs::path program_;
};

// Blocks the test until the send has ended, so the script's record can be read right afterwards.
Result<bool, std::string> send_now(NotifySendOptions options, std::string title, std::string body) {
  return runtime::block_on(
      notifications::send(std::move(options), std::move(title), std::move(body)));
}

// Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but was
// not waited for still exists in this sense, so ESRCH shows that it was reaped too, not just
// killed.
bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// ---- the command line ----------------------------------------------------------------

TEST(NotifySendArgs, TextsAlwaysFollowTheEndOfOptions) {
  // Without the "--", a title such as "-u critical" would be read as an option by notify-send.
  // Everything after it is plain text, whatever it starts with.
  EXPECT_EQ(notifications::notify_send_args(std::nullopt, "-u critical", "--help"),
            (std::vector<std::string>{"--", "-u critical", "--help"}));
  // The file goes into the image-path hint, while --icon carries a themed name. An empty body
  // still takes its place as an argument.
  EXPECT_EQ(notifications::notify_send_args(fs::path("/opt/q/icons/128x128.png"), "Title", ""),
            (std::vector<std::string>{"--hint", "string:image-path:/opt/q/icons/128x128.png",
                                      "--icon", "dialog-information", "--", "Title", ""}));
}

TEST(IconLookup, CandidatesInOrderAndTheFirstThatExists) {
  // With neither folder known there is nothing to look for, and no path relative to the working
  // directory is made up.
  EXPECT_TRUE(notifications::icon_candidates(std::nullopt, std::nullopt).empty());
  // The four places under the resource folder come before the two under the development folder,
  // and inside icons/ the 128x128 file comes before icon.png.
  EXPECT_EQ(notifications::icon_candidates(fs::path("/r"), fs::path("/d")),
            (std::vector<fs::path>{"/r/icons/128x128.png", "/r/128x128.png", "/r/icons/icon.png",
                                   "/r/icon.png", "/d/icons/128x128.png", "/d/icons/icon.png"}));

  test::TempDir dir("qv-icons");
  const auto broken = dir.file("broken.png");
  // This link points nowhere. Existence is judged by what a link leads to, so it has to be passed
  // over like a missing file.
  fs::create_symlink(dir.file("nowhere.png"), broken);
  const auto folder = dir.mkdir("folder.png");
  const auto file = dir.write("icon.png", "png");
  const auto link = dir.file("link.png");
  fs::create_symlink(file, link);
  // The folder wins over the file after it: the search asks whether a path exists, not what kind
  // it is, and stops at the first hit.
  EXPECT_EQ(notifications::first_existing_path({dir.file("missing.png"), broken, folder, file}),
            folder);
  // The link itself is returned, not the file it leads to.
  EXPECT_EQ(notifications::first_existing_path({broken, link}), link);
  EXPECT_EQ(notifications::first_existing_path({broken, dir.file("missing.png")}), std::nullopt);
}

// The program finds its icon from where its executable is: in the resource
// folder of an install tree wherever that tree was put, or in icons/ beside
// the executable of a build tree.
TEST(IconLookup, FoundFromTheExecutablesPlaceInstalledOrBuilt) {
  // Built from the same relative path the program uses, so the test does not repeat the install
  // layout. The expected icons are normalised because the path found is compared as text, without
  // leftover steps up.
  const fs::path installed_icon =
      fs::path("usr/bin") / notifications::resource_from_executable() / "icons" / "128x128.png";
  struct Case {
    const char* name;
    fs::path exe;
    std::vector<fs::path> files;
    std::optional<fs::path> icon;
  };
  // If both places have an icon, the resource folder wins. A resource folder without the icon
  // gives none, and an icon under usr/share/icons is not picked up, since no general search of the
  // system takes place.
  const std::vector<Case> cases = {
      {"install tree", "usr/bin/quorvane", {installed_icon}, installed_icon.lexically_normal()},
      {"build tree", "build/quorvane", {"build/icons/128x128.png"}, "build/icons/128x128.png"},
      {"install tree preferred",
       "usr/bin/quorvane",
       {installed_icon, "usr/bin/icons/128x128.png"},
       installed_icon.lexically_normal()},
      {"resource folder without the icon",
       "usr/bin/quorvane",
       {fs::path("usr/bin") / notifications::resource_from_executable() / "README"},
       std::nullopt},
      {"nothing beside it", "usr/bin/quorvane", {"usr/share/icons/128x128.png"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("qv-icon-place");
    dir.write(c.exe, "#!/bin/sh\n");
    for (const auto& f : c.files) dir.write(f, "png");
    // Uses the path of the made-up executable instead of the running test's, so each case has its
    // own tree.
    const auto options = NotifySendOptions::for_executable(dir.file(c.exe));
    const auto icon = notifications::first_existing_path(
        notifications::icon_candidates(options.resource_dir, options.development_dir));
    EXPECT_EQ(icon, c.icon ? std::optional(dir.file(*c.icon)) : std::nullopt);
  }
}

// ---- outcomes with a stand-in program ------------------------------------------------

TEST(NotifySend, SuccessRunsTheProgramWithTheTextsAfterTheEndOfOptions) {
  LogCapture log;
  FakeNotifySend fake;
  // Both texts look like options. They have to arrive unchanged and undivided, one argument each,
  // after the "--".
  auto sent = send_now(fake.options(), "-t 1 --urgency=critical", "-body");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(*sent);
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--", "-t 1 --urgency=critical", "-body"}));
  // The options name no icon folder. The notice records that, and the send succeeds all the same.
  EXPECT_TRUE(log.contains(kIconMissing));
  EXPECT_TRUE(log.contains("notify-send succeeded for title='-t 1 --urgency=critical'"));
}

TEST(NotifySend, TheIconFromTheResourceFolderIsPassedAsAHint) {
  LogCapture log;
  FakeNotifySend fake;
  // This is the third place tried under the resource folder: icons/128x128.png and 128x128.png are
  // missing, so icons/icon.png is taken.
  const auto icon = fake.dir().write("resources/icons/icon.png", "png");
  auto options = fake.options();
  options.resource_dir = fake.dir().file("resources");
  ASSERT_TRUE(send_now(options, "Title", "Body"));
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"--hint", "string:image-path:" + icon.string(), "--icon",
                                      "dialog-information", "--", "Title", "Body"}));
  EXPECT_TRUE(log.contains("notify-send using image-path hint icon: " + icon.string()));
  EXPECT_FALSE(log.contains(kIconMissing));
}

TEST(NotifySend, FailureTexts) {
  struct Case {
    std::string tail;
    std::string message;
  };
  // Error output comes first, trimmed of blanks; if nothing is left of it, standard output is
  // used, as with exit code 4. With both empty the message says so. A process ended by a signal
  // has no exit code, so the word "signal" takes its place. The byte \377 is not valid UTF-8 and
  // turns into the replacement character, which keeps the message valid text.
  const std::vector<Case> cases = {
      {"echo '  only on stdout  '; exit 1", "notify-send exited with code 1: only on stdout"},
      {"echo out; echo ' err ' >&2; exit 2", "notify-send exited with code 2: err"},
      {"echo '   ' >&2; echo out; exit 4", "notify-send exited with code 4: out"},
      {"exit 3", "notify-send exited with code 3 without output"},
      {"kill -9 $$", "notify-send exited with code signal without output"},
      {"printf 'bad \\377 byte' >&2; exit 1",
       "notify-send exited with code 1: bad \xEF\xBF\xBD byte"},
  };
  // Each case gets a new script and a new capture, so a warning from an earlier case cannot
  // satisfy a later one.
  for (const auto& c : cases) {
    LogCapture log;
    FakeNotifySend fake(c.tail);
    auto sent = send_now(fake.options(), "Title", "Body");
    ASSERT_FALSE(sent) << c.tail;
    EXPECT_EQ(sent.error(), c.message);
    EXPECT_TRUE(log.contains("WARN  quorvane_lib::commands::notifications] " + c.message))
        << log.text();
  }
}

TEST(NotifySend, AMissingProgramFailsWithTheSystemsReason) {
  LogCapture log;
  NotifySendOptions options;
  // The program never starts, so the message has the system's reason in place of an exit code.
  options.program = "/nonexistent/notify-send";
  auto sent = send_now(options, "Title", "Body");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "failed to execute notify-send: No such file or directory (os error 2)");
  EXPECT_TRUE(log.contains(sent.error()));
}

TEST(NotifySend, AHungProgramIsKilledAndReapedAtTheTimeOut) {
  LogCapture log;
  // exec replaces the shell with sleep under the same pid. The recorded pid is thus the process
  // that hangs, and killing it leaves no sleeping child behind.
  FakeNotifySend fake("exec sleep 120");
  auto options = fake.options();
  // Short enough for a quick test, yet it has to leave the script time to write its record before
  // it is killed. The number also appears in the error text.
  options.timeout = std::chrono::milliseconds(300);
  auto sent = send_now(options, "Title", "Body");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "notify-send did not exit within 300 ms");
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  // Polls, because the process may take a moment to disappear after the send has returned.
  EXPECT_TRUE(eventually([&] { return gone(runs[0].pid); }));
}

TEST(NotifySend, MissingDisplayOrBusOnlyWarns) {
  struct Case {
    std::optional<std::string> display, wayland, bus;
    bool display_warning, bus_warning;
  };
  // One of the two display variables is enough to avoid the display warning. An empty value counts
  // as unset, and so does one that is not valid UTF-8, such as the single byte \xff. The bus is
  // judged separately by the same rules.
  const std::vector<Case> cases = {
      {":0", std::nullopt, "unix:path=/x", false, false},
      {std::nullopt, "wayland-0", "unix:path=/x", false, false},
      {std::nullopt, std::nullopt, "unix:path=/x", true, false},
      {"", "", "", true, true},
      {":0", std::nullopt, std::nullopt, false, true},
      {"\xff", std::nullopt, "unix:path=\xfe", true, true},
  };
  for (const auto& c : cases) {
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.bus);
    LogCapture log;
    FakeNotifySend fake;
    ASSERT_TRUE(send_now(fake.options(), "Title", "Body"));
    EXPECT_EQ(log.contains("notify_send_linux called without DISPLAY/WAYLAND_DISPLAY; desktop "
                           "notifications may be unavailable"),
              c.display_warning)
        << c.display.value_or("<unset>");
    EXPECT_EQ(log.contains("notify_send_linux called without DBUS_SESSION_BUS_ADDRESS; "
                           "notification daemon may be unreachable"),
              c.bus_warning)
        << c.bus.value_or("<unset>");
  }
}

TEST(NotifySend, TheCommandUsesTheOptionsTheApplicationManages) {
  FakeNotifySend fake("exit 0");
  auto app = app::make_headless_app();
  // Managed before the command runs, because the command takes no options itself and looks them up
  // in the application.
  app->manage(std::make_shared<NotifySendOptions>(fake.options()));
  auto sent = runtime::block_on(notify_send_linux(app, "From the page", "Test"));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(fake.runs().size(), 1u);
}

// ---- notify_if_enabled ------------------------------------------------------------------

class NotifyIfEnabledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_store(dir_.path());
    ASSERT_NE(db_, nullptr);
    app_->manage(std::make_shared<NotifySendOptions>(fake_.options()));
  }
  // Sends, waits until every background send has ended, and answers how
  // many runs of notify-send that added.
  std::size_t runs_for(std::string_view key, std::string_view default_channel) {
    // runs.txt keeps growing for as long as the fixture lives, so the difference is counted.
    // Reading it before the detached send has ended could miss the run.
    const auto before = fake_.runs().size();
    notifications::notify_if_enabled(app_, *db_, key, default_channel, "Sync failed", "details");
    EXPECT_TRUE(eventually([] { return notifications::sends_in_flight() == 0; }));
    return fake_.runs().size() - before;
  }

  test::TempDir dir_{"qv-notify-db"};
  std::shared_ptr<db::DbPool> db_;
  FakeNotifySend fake_;
  std::shared_ptr<app::AppCore> app_ = app::make_headless_app();
};

TEST_F(NotifyIfEnabledTest, OnlySystemAndBothReachTheDesktop) {
  struct Case {
    std::string channel;
    std::size_t runs;
  };
  // The channel is matched exactly, so another case or a leading blank switches the desktop off. A
  // stored empty value is a value too: it gives 0 runs here, although the caller's default is
  // "both".
  for (const auto& c : std::vector<Case>{{"both", 1},
                                         {"system", 1},
                                         {"inapp", 0},
                                         {"off", 0},
                                         {"System", 0},
                                         {"BOTH", 0},
                                         {" both", 0},
                                         {"", 0}}) {
    ASSERT_TRUE(db_->set_setting("notifyOnSyncError", c.channel));
    EXPECT_EQ(runs_for("notifyOnSyncError", "both"), c.runs) << "'" << c.channel << "'";
  }
}

TEST_F(NotifyIfEnabledTest, AMissingRowOrAFailedReadUsesTheCallersDefault) {
  // None of these keys has a row yet, so the result follows the second argument alone.
  EXPECT_EQ(runs_for("notifyOnSyncComplete", "inapp"), 0u);
  EXPECT_EQ(runs_for("notifyOnSyncError", "both"), 1u);
  EXPECT_EQ(runs_for("notifyOnConflict", "both"), 1u);

  // The row says "off", which would give 0 runs. With both connections held it cannot be read, and
  // the default "both" gives 1. The row is written first, as writing needs a connection as well.
  ASSERT_TRUE(db_->set_setting("notifyOnConflict", "off"));
  auto a = db_->checkout_sync_state();
  auto b = db_->checkout_sync_state();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(runs_for("notifyOnConflict", "both"), 1u);
}

TEST_F(NotifyIfEnabledTest, ReturnsAtOnceAndReapsEveryDetachedSend) {
  // The script writes its record and then sleeps for 0.3 s, which keeps the sends in flight long
  // enough to be seen.
  FakeNotifySend slow("sleep 0.3");
  // The fixture's application already manages the fast script's options, so a new one is made for
  // the slow script. The runs are then counted in slow, not in fake_.
  app_ = app::make_headless_app();
  app_->manage(std::make_shared<NotifySendOptions>(slow.options()));
  ASSERT_TRUE(db_->set_setting("notifyOnSyncError", "system"));
  for (int i = 0; i < 12; ++i) {
    notifications::notify_if_enabled(app_, *db_, "notifyOnSyncError", "both", "Sync failed",
                                     std::to_string(i));
  }
  // Nothing has been awaited yet: the calls only started the sends.
  EXPECT_GT(notifications::sends_in_flight(), 0u);
  // After the wait there must be 12 runs, one for each call, and none of their pids may still
  // exist. A send that was never waited for would leave a dead process behind, which gone()
  // reports as still there.
  ASSERT_TRUE(eventually([] { return notifications::sends_in_flight() == 0; }));
  const auto runs = slow.runs();
  ASSERT_EQ(runs.size(), 12u);
  for (const auto& run : runs) EXPECT_TRUE(gone(run.pid)) << run.pid;
}

TEST_F(NotifyIfEnabledTest, ABindableNotifierForCodeBelowTheCommands) {
  // Binds the application and the store once, so the caller passes just the key, the default
  // channel and the two texts, and needs to know neither of them.
  auto notify = notifications::bind_notifier(app_, db_);
  const auto before = fake_.runs().size();
  notify("notifyOnSyncError", "both", "Quorvane: Insufficient Storage", "no space");
  ASSERT_TRUE(eventually([] { return notifications::sends_in_flight() == 0; }));
  const auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), before + 1);
  // No icon folder is set, so the arguments begin with the "--" directly.
  EXPECT_EQ(runs.back().args,
            (std::vector<std::string>{"--", "Quorvane: Insufficient Storage", "no space"}));
}

// ---- the real notify-send -------------------------------------------------------------------

bool have_session_bus() {
  // An empty bus address counts as none. Both programs are needed: notify-send to send, and
  // dunstctl to read back what arrived.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus != nullptr && *bus != '\0' && std::getenv("DISPLAY") != nullptr &&
         fs::exists("/usr/bin/notify-send") && fs::exists("/usr/bin/dunstctl");
}

// The summaries and bodies in dunst's history (closed notifications).
std::vector<std::pair<std::string, std::string>> dunst_history() {
  (void)process::run(process::Command(std::vector<std::string>{"dunstctl", "close-all"}));
  // The history lists closed notifications, so those still on screen are closed first; otherwise a
  // fresh one would be missing here.
  auto out = process::run(process::Command(std::vector<std::string>{"dunstctl", "history"}));
  std::vector<std::pair<std::string, std::string>> seen;
  // A failed call gives an empty list rather than a test failure. The caller asks repeatedly, so a
  // daemon that is still starting gets another chance.
  if (!out || !out->status.success()) return seen;
  // JSON of an unexpected shape ends the reading and keeps what was gathered so far, for the same
  // reason.
  try {
    const auto history = nlohmann::json::parse(out->stdout_text);
    for (const auto& group : history.at("data")) {
      for (const auto& n : group) {
        // Each value is wrapped in an object and sits under its own "data" key.
        seen.emplace_back(n.at("summary").at("data").get<std::string>(),
                          n.at("body").at("data").get<std::string>());
      }
    }
  } catch (const std::exception&) {
  }
  return seen;
}

TEST(RealNotifySend, ADaemonShowsATitleStartingWithADashAsText) {
  if (!have_session_bus()) GTEST_SKIP() << "needs a desktop session: scripts/with-desktop-env.sh";
  LogCapture log;
  // The random part makes the title unique, so an entry left in the history by an earlier run
  // cannot pass for this one.
  const std::string title = "-u critical " + uuid::new_v4();
  auto sent = runtime::block_on(
      notify_send_linux(app::make_headless_app(), title, "--body starts with dashes"));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(*sent);
  // A successful exit of notify-send does not mean that the history shows the text yet, hence the
  // polling. Finding the title whole proves that "-u critical" was not taken as an option.
  EXPECT_TRUE(eventually([&] {
    for (const auto& [summary, body] : dunst_history()) {
      if (summary == title && body == "--body starts with dashes") return true;
    }
    return false;
  })) << "not in dunst's history";
}

TEST(RealNotifySend, WithoutADaemonTheFailureIsLoggedNotRaised) {
  test::TempDir dir("qv-notify-nobus");
  // The address names a socket that does not exist, so notify-send starts but cannot reach a bus
  // and exits with code 1.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-such-bus").string());
  auto db = testing::open_store(dir.path());
  ASSERT_NE(db, nullptr);
  LogCapture log;
  auto app = app::make_headless_app();

  // The call returns nothing, so the captured warning is the one place where this failure can be
  // seen.
  notifications::notify_if_enabled(app, *db, "notifyOnSyncError", "both", "Sync failed", "x");
  ASSERT_TRUE(eventually([] { return notifications::sends_in_flight() == 0; }));
  EXPECT_TRUE(
      log.contains("WARN  quorvane_lib::commands::notifications] notify-send exited with "
                   "code 1: "))
      << log.text();

  // The command meets the same failure but returns it to its caller instead.
  auto sent = runtime::block_on(notify_send_linux(app, "Title", "Body"));
  ASSERT_FALSE(sent);
  // rfind with position 0 tests for a prefix. The rest is notify-send's own wording, which may
  // differ between systems.
  EXPECT_EQ(sent.error().rfind("notify-send exited with code 1: ", 0), 0u) << sent.error();
}

}  // namespace
}  // namespace quorvane::commands
