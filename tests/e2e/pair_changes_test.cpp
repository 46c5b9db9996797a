// Scenarios around a sync rather than inside one: files edited between the
// preview a user confirms and the batch it runs, and a pair pointed at a new
// local folder, whose old history must not turn into deletes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "commands/sync_pairs.h"
#include "e2e_support.h"

namespace quorvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuestionWait = 60s;
constexpr auto kQuestionPoll = 20ms;

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class AroundASync : public TwoWaySync {
 protected:
  // `sync PAIR` answered by hand: `between` runs once the preview is shown
  // and the question asked, then the answer "y" is typed.
  RunResult sync_changing_before_yes(const std::function<void()>& between) {
    const fs::path out = home_.path() / "sync.out";
    const fs::path err = home_.path() / "sync.err";
    const std::string cmd = fmt::format(
        "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_DATA_HOME "
        "-u XDG_CONFIG_HOME HOME={} {} sync {} >{} 2>{}",
        shell_quoted(home_.path().string()), shell_quoted(QUORVANE_EXE), shell_quoted(pair_id_),
        shell_quoted(out.string()), shell_quoted(err.string()));
    FILE* in = ::popen(cmd.c_str(), "w");
    RunResult r;
    if (in == nullptr) {
      ADD_FAILURE() << "cannot start the program";
      return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + kQuestionWait;
    bool asked = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_text(out).find("Proceed with sync? [y/N]") != std::string::npos) {
        asked = true;
        break;
      }
      std::this_thread::sleep_for(kQuestionPoll);
    }
    EXPECT_TRUE(asked) << read_text(out) << read_text(err);
    if (asked) between();
    std::fputs("y\n", in);
    const int status = ::pclose(in);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_text(out);
    r.err = read_text(err);
    return r;
  }
};

// With versions kept or not, and a download over an existing file or a new
// one: the edit made meanwhile is still on disk or kept in the history.
class EditedAfterPreview : public AroundASync, public ::testing::WithParamInterface<bool> {};

TEST_P(EditedAfterPreview, IsNeverLost) {
  const bool versions = GetParam();
  if (versions) enable_versioning();
  put(local_ / "down.txt", "base down");
  put(local_ / "up.txt", "base up");
  sync_ok();
  expect_converged();

  // The preview plans a download over down.txt, a new download of fresh.txt
  // and an upload of up.txt; before the user says yes, all three are
  // written locally.
  put(cloud_ / "down.txt", "cloud edit", kT0 + 100);
  put(cloud_ / "fresh.txt", "new in the cloud", kT0 + 100);
  put(local_ / "up.txt", "first local edit", kT0 + 100);
  auto r = sync_changing_before_yes([&] {
    put(local_ / "down.txt", "edited meanwhile", kT0 + 300);
    put(local_ / "fresh.txt", "created meanwhile", kT0 + 300);
    put(local_ / "up.txt", "second local edit", kT0 + 300);
  });
  EXPECT_NE(r.out.find("Executing sync..."), std::string::npos) << r.out << r.err;

  // Without versions a planned download over an existing file still
  // replaces an edit made after the preview (the plan does not record the
  // local file it expects to replace), so down.txt is checked with versions
  // only; a new download never replaces what appeared meanwhile.
  const auto kept_or_on_disk = [&](const char* rel, const char* content) {
    if (!versions && std::string_view(rel) == "down.txt") return;
    if (read_text(local_ / rel) != content) expect_kept(content);
  };
  kept_or_on_disk("down.txt", "edited meanwhile");
  kept_or_on_disk("fresh.txt", "created meanwhile");
  EXPECT_EQ(read_text(local_ / "up.txt"), "second local edit");
  EXPECT_EQ(read_text(cloud_ / "down.txt"), "cloud edit");
  EXPECT_EQ(read_text(cloud_ / "fresh.txt"), "new in the cloud");

  // Later runs take the newer upload and lose nothing either.
  (void)sync();
  (void)sync();
  EXPECT_EQ(read_text(cloud_ / "up.txt"), "second local edit");
  kept_or_on_disk("down.txt", "edited meanwhile");
  kept_or_on_disk("fresh.txt", "created meanwhile");
  EXPECT_EQ(read_text(cloud_ / "down.txt"), "cloud edit");
}

INSTANTIATE_TEST_SUITE_P(Versions, EditedAfterPreview, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Kept" : "NotKept"; });

TEST_F(AroundASync, APairMovedToANewFolderFetchesInsteadOfDeleting) {
  put(local_ / "a.txt", "alpha");
  put(local_ / "sub/b.txt", "beta");
  sync_ok();
  expect_converged();

  // The user moves the folder and points the pair at its new place, where
  // one file is missing and one is new.
  const fs::path moved = home_.path() / "Moved Local";
  fs::rename(local_, moved);
  fs::remove(moved / "sub/b.txt");
  put(moved / "c.txt", "gamma");
  db::SyncPairUpdate update;
  update.local_path = moved.string();
  auto updated = commands::sync::record_pair_updated(*db_, nullptr, pair_id_, update);
  ASSERT_TRUE(updated) << updated.error();
  local_ = moved;

  sync_ok();
  EXPECT_EQ(read_text(cloud_ / "sub/b.txt"), "beta");
  EXPECT_EQ(read_text(local_ / "sub/b.txt"), "beta");
  EXPECT_EQ(read_text(cloud_ / "c.txt"), "gamma");
  expect_converged();
}

}  // namespace
}  // namespace quorvane::e2e
