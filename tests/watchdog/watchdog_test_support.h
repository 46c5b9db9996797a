#pragma once
// Helpers of the watchdog tests: a real store in a temporary folder with an
// account and a pair, journal rows, and a helper process holding a pair lock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/db_pool.h"
#include "platform/pair_lock.h"
#include "support/temp_dir.h"

namespace quorvane::watchdog::testing {

inline std::shared_ptr<db::DbPool> open_store(const std::filesystem::path& dir) {
  db::DbPoolOptions options;
  options.connection_wait = std::chrono::seconds(30);
  auto store = db::DbPool::create(dir, std::move(options));
  if (!store) {
    ADD_FAILURE() << "DbPool::create: " << store.error().to_string();
    return nullptr;
  }
  return std::move(*store);
}

// An account "acc" and pairs with the given ids under it.
inline void add_pairs(const db::DbPool& db, const std::vector<std::string>& pair_ids) {
  db::Account account;
  account.id = "acc";
  account.name = "Account";
  account.provider = "local";
  account.rclone_remote_name = "acc-remote";
  account.status = "idle";
  account.created_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(db.insert_account(account));
  for (const auto& id : pair_ids) {
    db::SyncPair pair;
    pair.id = id;
    pair.account_id = "acc";
    pair.local_path = "/tmp/" + id;
    pair.remote_path = "acc-remote:" + id;
    pair.sync_mode = "bidirectional";
    pair.deletion_policy = "mirror";
    pair.change_detection = "hash";
    pair.created_at = account.created_at;
    pair.updated_at = account.created_at;
    auto inserted = db.insert_sync_pair(pair);
    ASSERT_TRUE(inserted) << inserted.error().to_string();
  }
}

// A child process that takes a pair's lock and keeps it until the object
// goes away, so the lock is held by another process than the test's.
class ForeignLockHolder {
 public:
  ForeignLockHolder(const std::filesystem::path& data_dir, const std::string& pair_id) {
    // Everything the child needs is prepared here: after fork() only
    // async-signal-safe calls are made.
    std::filesystem::create_directories(platform::pair_lock::lock_folder(data_dir));
    const std::string file = platform::pair_lock::lock_file(data_dir, pair_id).string();
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      const char ok = (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0) ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(release[0], &c, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char ok = '0';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    locked_ = ok == '1';
  }
  ~ForeignLockHolder() {
    if (release_fd_ >= 0) ::close(release_fd_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ForeignLockHolder(const ForeignLockHolder&) = delete;
  ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;

  [[nodiscard]] bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool locked_ = false;
};

}  // namespace quorvane::watchdog::testing
