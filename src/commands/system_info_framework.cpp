// The web-view framework's version as the program was built against it. Kept
// apart so that only this file pays for the WebKitGTK headers.

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <string>

#include "commands/system_info.h"

namespace quorvane::commands {

std::string_view framework_version() {
  static const std::string text = fmt::format("WebKitGTK {}.{}.{}", WEBKIT_MAJOR_VERSION,
                                              WEBKIT_MINOR_VERSION, WEBKIT_MICRO_VERSION);
  return text;
}

}  // namespace quorvane::commands
