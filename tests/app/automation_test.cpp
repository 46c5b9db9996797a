/*
 * Checks that automation has to be switched on explicitly. automation_switch reads the variable's
 * value, check_automation_args uses that result to accept or refuse the argument, and
 * DesktopApp::run turns a refusal into an exit code. The last test changes the process
 * environment, so it must restore it for tests that run later.
 */
#include "app/automation.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/config.h"
#include "app/desktop_app.h"
#include "app/dispatcher.h"
#include "runtime/runtime.h"

namespace quorvane::app {
namespace {

using Args = std::vector<std::string>;

TEST(Automation, SwitchIsOnOnlyForOne) {
  struct Case {
    // A null pointer is what getenv returns for an unset variable.
    const char* value;
    bool on;
  } cases[] = {
      {nullptr, false}, {"", false},    {"0", false},  {"1", true},
      {"true", false},  {"yes", false}, {" 1", false}, {"1 ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(automation_switch(c.value), c.on) << (c.value != nullptr ? c.value : "(unset)");
  }
}

TEST(Automation, ArgumentRefusedWithoutTheSwitch) {
  struct Case {
    Args args;
    bool switch_on;
    bool accepted;
  } cases[] = {
      {{"quorvane"}, false, true},
      {{"quorvane", "--minimized"}, false, true},
      {{"quorvane", "--automation"}, false, false},
      {{"quorvane", "--minimized", "--automation"}, false, false},
      {{"quorvane", "--automation"}, true, true},
      {{"quorvane"}, true, true},
      // Only the exact word is the driver's argument.
      {{"quorvane", "--automation=1"}, false, true},
      {{"quorvane", "--automation-mode"}, false, true},
  };
  for (const auto& c : cases) {
    const Status st = check_automation_args(c.args, c.switch_on);
    EXPECT_EQ(st.has_value(), c.accepted) << testing::PrintToString(c.args) << c.switch_on;
    if (!st) {
      // The refusal has to tell the user which setting would permit the argument.
      EXPECT_NE(st.error().find("QUORVANE_AUTOMATION=1"), std::string::npos);
    }
  }
}

// A stray "--automation" in a normal start ends it with a usage error before
// any window, bus name or web context exists.
TEST(Automation, NormalStartWithTheArgumentEndsWithUsageError) {
  const char* saved = std::getenv("QUORVANE_AUTOMATION");
  // Copied before unsetenv, which may invalidate the pointer getenv returned.
  const std::string saved_value = saved != nullptr ? saved : "";
  unsetenv("QUORVANE_AUTOMATION");
  auto dispatcher = std::make_shared<Dispatcher>(runtime::executor());
  auto app = DesktopApp::create(generate_context(), dispatcher, "com.quorvane.test.automation");
  // Exit code 2 is the usage error; the checks below show that the run took no primary role and
  // left automation off.
  EXPECT_EQ(app->run({"quorvane", "--automation"}), 2);
  EXPECT_FALSE(app->is_primary());
  EXPECT_FALSE(app->automation());
  if (saved != nullptr) setenv("QUORVANE_AUTOMATION", saved_value.c_str(), 1);
}

}  // namespace
}  // namespace quorvane::app
