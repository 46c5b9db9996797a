#pragma once
// Tests of what permissions refuse (an unreadable folder, a read-only one)
// prove nothing as root, whom permissions do not bind. As root they skip
// through these macros, and the same macros mark them: the binary names its
// marked tests (tests/support/run-unprivileged.sh asks it), and that script
// runs them as an unprivileged user. No list of such tests is kept by hand,
// so none can be left out of that run.
//
//   TEST(LocalScan, UnreadableFolder...) {
//     QUORVANE_SKIP_IF_ROOT("permissions do not bind root");
//     ...
//   }
//
// A table test of which only some cases need the unprivileged user keeps the
// others as root:
//
//   if (c.needs_non_root && QUORVANE_RUNS_AS_ROOT()) continue;

#include <gtest/gtest.h>

#include <type_traits>
#include <typeinfo>

namespace quorvane::test {

// The start of the skip message of a marked test run as root.
inline constexpr const char* kNeedsUnprivilegedUser = "needs an unprivileged user: ";
// Set in the environment, the binary prints the full names of its marked
// tests, one a line after kUnprivilegedListHeader, and ends without running
// any test.
inline constexpr const char* kListUnprivilegedVariable = "QUORVANE_LIST_UNPRIVILEGED_TESTS";
inline constexpr const char* kUnprivilegedListHeader = "tests needing an unprivileged user:";

namespace unprivileged {

// Notes the test class (googletest's Suite_Name_Test) as marked; true.
bool mark(const std::type_info& test_class);
bool running_as_root();

// Initialised before main for every test class whose body uses one of the
// macros, so the binary knows its marked tests without running them.
template <class TestClass>
inline const bool kMarked = mark(typeid(TestClass));

}  // namespace unprivileged
}  // namespace quorvane::test

// `this` ties the mark to the test, so these belong in the test's body: a
// free function does not build, and a fixture's SetUp would mark the fixture,
// which names no test (scripts/dev test then fails on the unmarked skip).
#define QUORVANE_RUNS_AS_ROOT()                                    \
  (::quorvane::test::unprivileged::kMarked<                        \
       std::remove_cv_t<std::remove_pointer_t<decltype(this)>>> && \
   ::quorvane::test::unprivileged::running_as_root())

// The empty branch keeps an `else` after the macro from binding to its `if`.
#define QUORVANE_SKIP_IF_ROOT(reason) \
  if (!QUORVANE_RUNS_AS_ROOT()) {     \
  } else                              \
    GTEST_SKIP() << ::quorvane::test::kNeedsUnprivilegedUser << (reason)
