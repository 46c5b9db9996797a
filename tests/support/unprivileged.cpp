#include "support/unprivileged.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::test::unprivileged {
namespace {

// googletest's class names of the marked tests ("Suite_Name_Test"), without
// namespaces or template arguments.
std::set<std::string>& marked_classes() {
  static std::set<std::string> classes;
  return classes;
}

std::string class_name(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  name = name.substr(0, name.find('<'));
  const auto last = name.rfind("::");
  return last == std::string::npos ? name : name.substr(last + 2);
}

std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, at);) parts.push_back(part);
  return parts;
}

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// A value-parameterised test is listed as "Prefix/Suite.Name/0", a typed one
// as "Suite/0.Name": the class behind either is Suite_Name_Test.
bool is_marked(const ::testing::TestInfo& test) {
  const auto name = split(test.name(), '/');
  if (name.empty()) return false;
  for (const auto& suite : split(test.test_suite_name(), '/')) {
    if (all_digits(suite)) continue;
    if (marked_classes().count(suite + "_" + name.front() + "_Test") != 0) return true;
  }
  return false;
}

// Prints the marked tests once every test is registered, and ends the
// program before any of them runs.
class ListMarked : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest& unit) override {
    std::printf("%s\n", kUnprivilegedListHeader);
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const auto* suite = unit.GetTestSuite(i);
      for (int j = 0; j < suite->total_test_count(); ++j) {
        const auto* test = suite->GetTestInfo(j);
        if (is_marked(*test)) std::printf("%s.%s\n", test->test_suite_name(), test->name());
      }
    }
    std::fflush(stdout);
    std::_Exit(0);
  }
};

[[maybe_unused]] const bool kListing = [] {
  if (std::getenv(kListUnprivilegedVariable) == nullptr) return false;
  ::testing::UnitTest::GetInstance()->listeners().Append(new ListMarked);
  return true;
}();

}  // namespace

bool mark(const std::type_info& test_class) {
  marked_classes().insert(class_name(test_class));
  return true;
}

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace quorvane::test::unprivileged

// Named by the support library's link options, so that every test binary
// holds the listing above, whether or not any of its tests is marked: a
// binary that does not answer the listing fails its unprivileged run.
extern "C" void quorvane_test_unprivileged_listing() {}
