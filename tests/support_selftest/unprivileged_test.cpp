// The marking of tests that need an unprivileged user: the binary names
// exactly its marked tests, whatever their kind, and as the unprivileged
// user (support_selftest_tests_unprivileged) permissions bind them.

#include "support/unprivileged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <string>

#include "support/program_run.h"
#include "support/temp_dir.h"

namespace quorvane::test {
namespace {

// What the unprivileged run relies on: a file without permissions stays
// closed to the test.
void expect_permissions_bind() {
  TempDir dir("qv-unprivileged");
  const auto file = dir.write("closed.txt", "x");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int error = errno;
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, EACCES);
}

TEST(UnprivilegedRun, PermissionsBindTheUser) {
  QUORVANE_SKIP_IF_ROOT("permissions do not bind root");
  expect_permissions_bind();
}

class UnprivilegedCases : public ::testing::TestWithParam<int> {};

TEST_P(UnprivilegedCases, AreNamedOneByOne) {
  if (GetParam() == 1 && QUORVANE_RUNS_AS_ROOT()) GTEST_SKIP() << "the other case runs as root";
  if (GetParam() == 1) expect_permissions_bind();
}

INSTANTIATE_TEST_SUITE_P(Both, UnprivilegedCases, ::testing::Values(0, 1));

template <class T>
class UnprivilegedTyped : public ::testing::Test {};
using Types = ::testing::Types<int, std::string>;
TYPED_TEST_SUITE(UnprivilegedTyped, Types);

TYPED_TEST(UnprivilegedTyped, AreNamedOneByOne) {
  QUORVANE_SKIP_IF_ROOT("permissions do not bind root");
  expect_permissions_bind();
}

// Not marked: runs as root as well, and is not named itself.
TEST(UnprivilegedRun, TheBinaryNamesExactlyItsMarkedTests) {
  const auto listing = run_program("/proc/self/exe", TempDir("qv-listing").path(),
                                   {"--gtest_filter=-*"}, {}, {{kListUnprivilegedVariable, "1"}});
  EXPECT_EQ(listing.code, 0) << listing.err;
  // gtest_main's own first line comes before the list.
  const auto list = listing.out.find(std::string(kUnprivilegedListHeader) + "\n");
  ASSERT_NE(list, std::string::npos) << listing.out;
  std::istringstream in(listing.out.substr(list));
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) names.insert(line);
  EXPECT_EQ(
      names,
      (std::set<std::string>{
          kUnprivilegedListHeader, "UnprivilegedRun.PermissionsBindTheUser",
          "Both/UnprivilegedCases.AreNamedOneByOne/0", "Both/UnprivilegedCases.AreNamedOneByOne/1",
          "UnprivilegedTyped/0.AreNamedOneByOne", "UnprivilegedTyped/1.AreNamedOneByOne"}))
      << listing.out;
}

}  // namespace
}  // namespace quorvane::test
