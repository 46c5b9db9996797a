#pragma once
// Two-way sync as a user runs it: the built program's terminal client in a
// temporary home folder, talking to a real `rclone rcd` whose connection file
// the test writes as the application would, with the "cloud" a local folder
// behind an alias remote. Helpers read both trees whole and everything the
// archive and the version history hold, so a scenario can check that the
// trees agree and that nothing a sync removed or overwrote is gone.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "db/db_pool.h"
#include "support/program_data.h"
#include "support/program_run.h"
#include "support/rclone_fixture.h"
#include "support/temp_dir.h"

namespace quorvane::e2e {

namespace fs = std::filesystem;

// A fixed past time, whole seconds, far from "now".
inline constexpr std::int64_t kT0 = 1'700'000'000;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void set_mtime(const fs::path& p, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Writes `content` at `p` (parents created) with modification time `mtime`.
inline void put(const fs::path& p, std::string_view content, std::int64_t mtime = kT0) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  set_mtime(p, mtime);
}

// Every regular file under `root` by its relative path, with its content.
// Symbolic links and other kinds show as "<link>" / "<other>" so a scenario
// sees them instead of skipping them.
using Tree = std::map<std::string, std::string>;

inline Tree files_of(const fs::path& root) {
  Tree out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    const auto st = it->symlink_status();
    if (fs::is_directory(st)) continue;
    if (fs::is_symlink(st)) {
      out[rel] = "<link>";
    } else if (fs::is_regular_file(st)) {
      out[rel] = read_text(it->path());
    } else {
      out[rel] = "<other>";
    }
  }
  return out;
}

// Relative paths of the folders under `root`.
inline std::set<std::string> folders_of(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_directory() && !it->is_symlink()) out.insert(fs::relative(it->path(), root));
  }
  return out;
}

using RunResult = test::ProgramRun;

// Names only, for failure messages.
inline std::string names(const Tree& t) {
  std::string out;
  for (const auto& [k, v] : t) out += (out.empty() ? "" : ", ") + k;
  return out;
}

class TwoWaySync : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = rclone_.remote("cloud");
    configure_remotes();
    if (HasFatalFailure()) return;
    auto started = rclone_.start();
    ASSERT_TRUE(started) << started.error();

    auto connection = test::write_connection_file(home_, rclone_);
    ASSERT_TRUE(connection) << connection.error();
    auto db = test::store_with_local_account(data_dir(), "1000");
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    local_ = home_.mkdir("Local");
    pair_id_ = add_pair(local_, "cloud:");
  }

  // Further remotes, before the worker starts.
  virtual void configure_remotes() {}

  static fs::path data_rel() { return test::program_data_rel(); }
  fs::path data_dir() const { return home_.path() / data_rel(); }
  fs::path archive_dir() const { return data_dir() / ".quorvane-trash"; }

  // The program run as a user would, inside the temporary home.
  RunResult run(const std::vector<std::string>& args,
                std::optional<std::string> input = std::nullopt) const {
    return test::run_program(QUORVANE_EXE, home_.path(), args, std::move(input));
  }

  std::string add_pair(const fs::path& local, const std::string& remote,
                       const std::string& account = "acc-local") {
    auto added =
        run({"add-pair", "-a", account, "-l", local.string(), "-r", remote, "-m", "two-way"});
    std::string id = test::created_pair_id(added);
    EXPECT_FALSE(id.empty()) << added.out << added.err;
    return id;
  }

  RunResult sync() { return run({"sync", pair_id_, "--auto-confirm"}); }

  // A sync that must succeed (or find nothing to do).
  void sync_ok() {
    auto r = sync();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const bool ok = r.out.find("Sync completed successfully!") != std::string::npos ||
                    r.out.find("Everything is up to date.") != std::string::npos;
    EXPECT_TRUE(ok) << r.out << r.err;
  }

  // Both trees hold the same files with the same content, and a further
  // sync finds nothing to do.
  void expect_converged() {
    const Tree local = files_of(local_);
    const Tree cloud = files_of(cloud_);
    EXPECT_EQ(local, cloud) << "local: " << names(local) << "\ncloud: " << names(cloud);
    auto again = sync();
    EXPECT_EQ(again.out,
              "Previewing sync changes...\nEverything is up to date. No changes needed.\n")
        << again.err;
  }

  // The content of every file in the archive and the version history.
  std::multiset<std::string> kept_contents() const {
    std::multiset<std::string> out;
    for (const auto& [rel, content] : files_of(archive_dir())) out.insert(content);
    return out;
  }

  void expect_kept(const std::string& content) const {
    EXPECT_EQ(kept_contents().count(content), 1u) << "not kept: " << content;
  }

  void enable_versioning() {
    db::SyncPairUpdate update;
    update.versioning_enabled = true;
    update.versioning_max_versions = 5;
    ASSERT_TRUE(db_->update_sync_pair(pair_id_, update));
  }

  std::vector<std::string> unresolved_conflicts() const {
    std::vector<std::string> out;
    auto rows = db_->list_unresolved_conflicts();
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& c : *rows) out.push_back(c.relative_path);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  quorvane::test::RcloneFixture rclone_;
  quorvane::test::TempDir home_{"qv-e2e-home"};
  std::shared_ptr<db::DbPool> db_;
  fs::path cloud_;
  fs::path local_;
  std::string pair_id_;
};

}  // namespace quorvane::e2e
