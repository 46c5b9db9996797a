#pragma once
// update_check: asks the update service whether a newer release exists for
// this platform and package format, and picks the package that suits this
// installation.

#include <string>
#include <string_view>

#include "base/result.h"
#include "commands/update_options.h"
#include "commands/update_records.h"

namespace quorvane::app {
class AppHandle;
}

namespace quorvane::commands {

// base_url + "/api/public/update-check?platform=..&current_version=..&format=..",
// each value form-encoded.
[[nodiscard]] std::string update_check_url(std::string_view base_url, std::string_view platform,
                                           std::string_view app_version, std::string_view format);

// application/x-www-form-urlencoded form of one value.
[[nodiscard]] std::string form_encode(std::string_view value);

// The command body. Blocks for up to two attempts of options.check_timeout;
// run it off the main thread. A successful answer becomes the application's
// last check, which decides what update_download_and_open may fetch.
[[nodiscard]] Result<UpdateCheckResult> update_check(app::AppHandle& app,
                                                     const UpdateOptions& options = {});

}  // namespace quorvane::commands
