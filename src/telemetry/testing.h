#pragma once
// Test hooks: tests start the logger many times with their own filter and a
// private stderr descriptor, which the once-per-process init() cannot do.

#include <filesystem>
#include <string_view>

namespace quorvane::telemetry::testing {

void reinit(const std::filesystem::path& app_data_dir, std::string_view filter_text, int stderr_fd,
            bool colour = false);
void reset();

}  // namespace quorvane::telemetry::testing
