#pragma once
// TrashRoot: the folder that holds the archive (one folder per local day)
// and the version history. One value is built at start-up and shared by the
// engine and the safety commands; copies share the same path.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvane::safety {

inline constexpr std::string_view kTrashFolderName = ".quorvane-trash";
inline constexpr std::string_view kVersionsFolderName = ".quorvane-versions";

class TrashRoot {
 public:
  explicit TrashRoot(std::filesystem::path root);

  // <home>/.quorvane-trash, or <app data>/.quorvane-trash without a home
  // folder; nothing when neither is known.
  [[nodiscard]] static std::optional<TrashRoot> locate(
      const std::optional<std::filesystem::path>& home,
      const std::optional<std::filesystem::path>& app_data);
  // locate() with the user's home folder and the application data folder.
  [[nodiscard]] static std::optional<TrashRoot> for_current_user();

  [[nodiscard]] const std::filesystem::path& path() const { return *root_; }
  // <root>/.quorvane-versions
  [[nodiscard]] std::filesystem::path versions_dir() const;

 private:
  std::shared_ptr<const std::filesystem::path> root_;
};

}  // namespace quorvane::safety
