#pragma once
// The archive root: the folder that holds archived local files and the
// version history. One value, built at start-up, shared by the engine and
// the safety commands.

#include <filesystem>
#include <memory>
#include <optional>

namespace quorvane::sync_engine {

class TrashRoot {
 public:
  explicit TrashRoot(std::filesystem::path path)
      : path_(std::make_shared<const std::filesystem::path>(std::move(path))) {}

  // <home>/.quorvane-trash, or <app data>/.quorvane-trash without a home
  // folder; nothing when neither is known.
  [[nodiscard]] static std::optional<TrashRoot> locate(
      const std::optional<std::filesystem::path>& home,
      const std::optional<std::filesystem::path>& app_data);

  [[nodiscard]] const std::filesystem::path& path() const { return *path_; }

 private:
  std::shared_ptr<const std::filesystem::path> path_;
};

}  // namespace quorvane::sync_engine
