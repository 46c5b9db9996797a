#include "sync_engine/program_folders.h"

#include <fmt/format.h>

#include <system_error>

#include "base/paths.h"

namespace quorvane::sync_engine {
namespace {

namespace fs = std::filesystem;

// The update downloads (and anything else kept under the executable's own
// name) go below the short name.
constexpr const char* kShortName = "quorvane";

// The path with every link in its existing part resolved, without "." and
// ".." and without a trailing "/"; the path as given when that fails.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) out = p.lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) {
    out = out.parent_path();
  }
  return out;
}

// `inner` relative to `outer` when it is `outer` or lies below it.
std::optional<std::string> below(const fs::path& outer, const fs::path& inner) {
  const fs::path rel = inner.lexically_relative(outer);
  if (rel.empty()) return std::nullopt;
  const std::string text = rel.generic_string();
  if (text == "..") return std::nullopt;
  if (text.starts_with("../")) return std::nullopt;
  return text == "." ? std::string() : text;
}

}  // namespace

std::vector<fs::path> program_folders() {
  std::vector<fs::path> out;
  for (const auto& home :
       {paths::user_data_dir(), paths::user_cache_dir(), paths::user_config_dir()}) {
    if (!home) continue;
    out.push_back(*home / paths::kAppIdentifier);
    out.push_back(*home / kShortName);
  }
  return out;
}

namespace orchestrator {

Result<std::vector<std::string>, SyncError> program_folder_exclusions(
    const fs::path& local_folder, const std::vector<fs::path>& folders) {
  const fs::path local = resolved(local_folder);
  std::vector<std::string> out;
  for (const auto& folder : folders) {
    const fs::path own = resolved(folder);
    if (below(own, local)) {
      return err(SyncError::config(
          fmt::format("The folder {} is inside the program's own folder {}; nothing was planned",
                      local_folder.string(), folder.string())));
    }
    if (auto rel = below(local, own)) out.push_back(std::move(*rel));
  }
  return out;
}

}  // namespace orchestrator
}  // namespace quorvane::sync_engine
