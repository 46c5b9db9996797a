// The per-pair lock between processes: taken once, refused to a second
// holder in this or another process, probed without being taken, and given
// back when its holder goes away.

#include "platform/pair_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "watchdog_test_support.h"

namespace quorvane::platform::pair_lock {
namespace {

// An id made of plain characters is kept as the file name, while one that could leave the folder
// or is unfit as a name gets a name starting with "h-". The parent check shows that
// "../../etc/passwd" stays inside pair-locks.
TEST(PairLock, LockFileNamesStayOneSafeComponent) {
  const std::filesystem::path data = "/data";
  EXPECT_EQ(lock_file(data, "3f2a-uuid_1"), "/data/pair-locks/3f2a-uuid_1.lock");
  // The explicit length 8 keeps the NUL inside the string (3 + 1 + 4 characters); without it the
  // string would end at "nul". The 65 plain characters show that length alone rules an id out.
  const std::vector<std::string> ids = {
      "../../etc/passwd", "a/b", "", ".", std::string(65, 'x'), std::string("nul\0byte", 8)};
  for (const std::string& id : ids) {
    const auto file = lock_file(data, id);
    EXPECT_EQ(file.parent_path(), "/data/pair-locks") << id;
    EXPECT_EQ(file.filename().string().rfind("h-", 0), 0u) << id;
  }
  // Two ids that both need replacing must still get different files, or unrelated pairs would
  // block each other.
  EXPECT_NE(lock_file(data, "a/b"), lock_file(data, "a/c"));
}

// try_acquire has two levels of result: the outer one fails on an error, the inner one is empty
// when someone else holds the lock. Being refused is therefore a success without a lock.
TEST(PairLock, OneHolderAtATimeWithinTheProcess) {
  test::TempDir dir("qv-lock");
  EXPECT_FALSE(*is_held(dir.path(), "p1"));  // no file yet
  EXPECT_FALSE(*any_held(dir.path()));       // no folder yet

  auto first = PairLock::try_acquire(dir.path(), "p1");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->held());
  struct stat st {};
  ASSERT_EQ(::stat(lock_folder(dir.path()).c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = PairLock::try_acquire(dir.path(), "p1");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  EXPECT_TRUE(*is_held(dir.path(), "p1"));
  EXPECT_TRUE(*any_held(dir.path()));

  // Another pair is independent; probing does not take the lock.
  EXPECT_FALSE(*is_held(dir.path(), "p2"));
  auto other = PairLock::try_acquire(dir.path(), "p2");
  ASSERT_TRUE(other && other->has_value());

  // Moving hands the lock over without letting go of it in between, so the probe still sees it
  // held. Only release() on the new owner frees it, although the moved-from object still exists.
  PairLock moved = std::move(**first);
  EXPECT_TRUE(*is_held(dir.path(), "p1"));
  moved.release();
  EXPECT_FALSE(*is_held(dir.path(), "p1"));
  auto again = PairLock::try_acquire(dir.path(), "p1");
  ASSERT_TRUE(again && again->has_value());
}

TEST(PairLock, AnotherProcessHoldingTheLockIsSeenAndDropsItWhenItEnds) {
  test::TempDir dir("qv-lock");
  {
    watchdog::testing::ForeignLockHolder holder(dir.path(), "pair-x");
    ASSERT_TRUE(holder.locked());
    EXPECT_TRUE(*is_held(dir.path(), "pair-x"));
    EXPECT_TRUE(*any_held(dir.path()));
    auto refused = PairLock::try_acquire(dir.path(), "pair-x");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->has_value());
  }
  // The holder exited: the kernel dropped its lock.
  EXPECT_FALSE(*is_held(dir.path(), "pair-x"));
  auto taken = PairLock::try_acquire(dir.path(), "pair-x");
  ASSERT_TRUE(taken && taken->has_value());
}

TEST(PairLock, AFolderThatCannotBeMadeIsAnError) {
  test::TempDir dir("qv-lock");
  // A regular file stands where the data folder should be, so making a folder below it fails with
  // "not a directory", which is error 20 on Linux.
  const auto blocked = dir.write("data-is-a-file", "x");
  auto lock = PairLock::try_acquire(blocked, "p1");
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().find("Failed to create lock folder"), std::string::npos) << lock.error();
  EXPECT_NE(lock.error().find("(os error 20)"), std::string::npos) << lock.error();
}

}  // namespace
}  // namespace quorvane::platform::pair_lock
