// Safe change detection over remotes with different hash support: an alias
// remote (quickxor, which only rclone computes), a chunker remote that offers
// only md5 (computed here, in the same read as BLAKE3), and a crypt remote
// that shares no hash with a local folder.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "engine_test_util.h"
#include "sidecar/log_capture.h"

namespace quorvane::sync_engine::testing {
namespace {

// Previews one safe-mode pair per test and checks which files it plans to update, and in which
// direction. The fixture adds the remotes ch: and cr: to the worker's configuration, each backed
// by a plain folder, while a: leads to remote_root_. A test lays out both sides, adds the pair,
// stores a baseline where it needs one, edits files and calls preview. Baseline rows are read from
// the files as they stand, so they must be taken before the edit.
class SafeModeRemotes : public EngineTest {
 protected:
  void configure_remotes() override {
    chunker_root_ = rclone_.dir().path() / "chunker-store";
    crypt_root_ = rclone_.dir().path() / "crypt-store";
    fs::create_directories(chunker_root_);
    fs::create_directories(crypt_root_);
    // Small files lie in the chunker store under their own names and with their own bytes, so
    // tests can write them straight into chunker_root_.
    rclone_.remote_section(
        "ch", {{"type", "chunker"}, {"remote", chunker_root_.string()}, {"hash_type", "md5"}});
    // A crypt section takes its password in rclone's obscured form, not as plain text. The
    // --config path keeps the command away from the user's own configuration.
    auto obscured = process::run(process::Command("/usr/bin/rclone")
                                     .arg("--config")
                                     .arg((rclone_.dir().path() / "unused.conf").string())
                                     .arg("obscure")
                                     .arg("a test password"));
    ASSERT_TRUE(obscured && obscured->status.success());
    std::string password = obscured->stdout_text;
    // The command ends its output with a line break, which would otherwise become part of the
    // password.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
      password.pop_back();
    }
    rclone_.remote_section(
        "cr", {{"type", "crypt"}, {"remote", crypt_root_.string()}, {"password", password}});
  }

  // Copies a local file onto a remote through the worker, keeping its time.
  void upload(const fs::path& local_file, const std::string& fs, const std::string& remote) {
    // Each side is given as a folder and a name inside it: /x/p/edited.txt becomes srcFs /x/p and
    // srcRemote edited.txt. Crypt encrypts names and contents, so a plain file written into
    // crypt_root_ would not do instead.
    auto r =
        rclone_.call_json("operations/copyfile", {{"srcFs", local_file.parent_path().string()},
                                                  {"srcRemote", local_file.filename().string()},
                                                  {"dstFs", fs},
                                                  {"dstRemote", remote}});
    ASSERT_TRUE(r) << r.error();
  }

  // The baseline of a file synced to `fs`, with the remote side as rclone
  // reports it (a crypt remote hides the stored file's size).
  db::FileMetadata synced_row_on(const db::SyncPair& pair, const fs::path& local_file,
                                 const std::string& fs, const std::string& remote,
                                 const std::string& rel,
                                 std::optional<std::string> hash_type = std::nullopt) {
    db::FileMetadata row;
    row.id = "m-" + pair.id + "-" + rel;
    row.sync_pair_id = pair.id;
    row.relative_path = rel;
    row.local_hash = blake3_of_file(local_file);
    row.local_size = size_of(local_file);
    row.local_mod_time = mtime_text(local_file);
    auto item = rc_->stat_with_hashes(fs, remote, std::nullopt, hash_type);
    EXPECT_TRUE(item && item->has_value()) << (item ? "no item" : item.error().to_string());
    // ASSERT needs a void function, so a failed stat is only recorded above and the remote fields
    // stay unset.
    if (item && item->has_value()) {
      row.remote_size = (*item)->size;
      row.remote_mod_time = (*item)->mod_time;
      // The type goes in front of the digest, as in "md5:" plus the value; without a hash type
      // remote_hash stays unset.
      if (hash_type) row.remote_hash = *hash_type + ":" + (*item)->hashes.at(*hash_type);
    }
    row.synced_at = "2026-01-02T00:00:00+00:00";
    return row;
  }

  // Counts the log lines that hold a call to the endpoint and also name the folder, which leaves
  // out calls on the remote side.
  static int calls_on(const std::string& log, const std::string& endpoint, const fs::path& folder) {
    int n = 0;
    std::size_t pos = 0;
    const std::string needle = endpoint + " params: ";
    while ((pos = log.find(needle, pos)) != std::string::npos) {
      const auto end = log.find('\n', pos);
      if (log.substr(pos, end - pos).find(folder.string()) != std::string::npos) ++n;
      // On a last line without a line break, end is npos: substr takes the rest, and the next find
      // from npos ends the loop.
      pos = end;
    }
    return n;
  }

  fs::path chunker_root_;
  fs::path crypt_root_;
};

TEST_F(SafeModeRemotes, AliasRemoteComparesQuickxorComputedInTheSameReadAsBlake3) {
  const fs::path l = local_.path() / "p";
  write_file(l / "same.txt", "same content");
  // v9 and v1 have the same length, so size cannot tell them apart, and no baseline is stored that
  // could.
  write_file(l / "other.txt", "v9");
  write_file(remote_root_ / "p" / "same.txt", "same content");
  write_file(remote_root_ / "p" / "other.txt", "v1");
  add_pair(make_pair("p", l, "a:p", "bidirectional", "safe"));

  // Started after the setup so that only calls made by preview are counted, with rclone_rc at
  // debug for the request lines calls_on looks for.
  sidecar::testing::LogCapture log("info,rclone_rc=debug");
  auto p = preview("p");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(only_change(*p), "updates/to_local");
  EXPECT_EQ(p->updates.at(0).relative_path, "other.txt");
  // Remote hashes came with the one listing; the local quickxor, which must
  // agree with rclone's for same.txt to stay unchanged, from the scan's read.
  EXPECT_EQ(calls_on(log.text(), "operations/stat", l), 0) << log.text();
  EXPECT_EQ(calls_on(log.text(), "operations/hashsumfile", l), 0) << log.text();
}

TEST_F(SafeModeRemotes, ChunkerRemoteComparesMd5ComputedInTheSameReadAsBlake3) {
  const fs::path l = local_.path() / "p";
  write_file(l / "same.txt", "same content");
  write_file(l / "other.txt", "v9");
  write_file(chunker_root_ / "p" / "same.txt", "same content");
  write_file(chunker_root_ / "p" / "other.txt", "v1");
  add_pair(make_pair("p", l, "ch:p", "bidirectional", "safe"));

  sidecar::testing::LogCapture log("info,rclone_rc=debug");
  auto p = preview("p");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(only_change(*p), "updates/to_local");
  EXPECT_EQ(p->updates.at(0).relative_path, "other.txt");
  EXPECT_EQ(calls_on(log.text(), "operations/stat", l), 0) << log.text();
  EXPECT_EQ(calls_on(log.text(), "operations/hashsumfile", l), 0) << log.text();
}

TEST_F(SafeModeRemotes, ChunkerRemoteEditWithSameSizeAndTimeIsSeenByTheStoredMd5) {
  const fs::path l = local_.path() / "p";
  write_file(l / "f.txt", "v1");
  write_file(chunker_root_ / "p" / "f.txt", "v1");
  auto pair = add_pair(make_pair("p", l, "ch:p", "bidirectional", "safe"));
  store_baseline({synced_row_on(pair, l / "f.txt", "ch:", "p/f.txt", "f.txt", "md5")});
  // v1 and v2 are both two bytes long, but the md5 stored from v1 no longer matches. The local
  // file still equals its baseline, which makes the direction to_local.
  write_file(chunker_root_ / "p" / "f.txt", "v2");

  auto p = preview("p");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(only_change(*p), "updates/to_local");
}

TEST_F(SafeModeRemotes, CryptRemoteWithoutACommonHashStillJudgesLocalFilesByBlake3) {
  const fs::path l = local_.path() / "p";
  write_file(l / "edited.txt", "v1");
  write_file(l / "remote-edited.txt", "r1");
  upload(l / "edited.txt", "cr:", "p/edited.txt");
  upload(l / "remote-edited.txt", "cr:", "p/remote-edited.txt");
  auto pair = add_pair(make_pair("p", l, "cr:p", "bidirectional", "safe"));
  // The uploads come first because each row reads the remote size and time back. With no hash type
  // passed, those two are all the baseline knows of the remote side.
  store_baseline({synced_row_on(pair, l / "edited.txt", "cr:", "p/edited.txt", "edited.txt"),
                  synced_row_on(pair, l / "remote-edited.txt", "cr:", "p/remote-edited.txt",
                                "remote-edited.txt")});
  // A local edit that keeps size and time, and a remote edit that changes both.
  write_file(l / "edited.txt", "v9");
  // The scratch folder lies beside p, outside the pair, so the new version reaches the remote
  // while the pair's local copy stays at r1.
  const fs::path scratch = local_.path() / "scratch" / "remote-edited.txt";
  write_file(scratch, "r2-longer", kT0 + 100);
  upload(scratch, "cr:", "p/remote-edited.txt");

  auto p = preview("p");
  ASSERT_TRUE(p) << p.error();
  std::vector<std::string> changes;
  for (const auto& c : p->updates) changes.push_back(c.relative_path + " " + c.direction);
  std::sort(changes.begin(), changes.end());
  EXPECT_EQ(changes,
            (std::vector<std::string>{"edited.txt to_remote", "remote-edited.txt to_local"}));
  EXPECT_TRUE(p->creates.empty());
  EXPECT_TRUE(p->deletes.empty());
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
