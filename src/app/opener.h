#pragma once
// Hands URLs and local paths to the desktop's default applications. Only web,
// mail and telephone links are opened, each checked on the parsed URL; paths
// are opened or shown only inside a sync pair's folder or the archive
// (app/open_roots.h), and opened only when they are folders or plain
// non-executable files. There is no way to start a program through here.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/open_roots.h"
#include "base/result.h"

namespace quorvane::app {

// The parsed and re-serialised URL when its scheme is http, https, mailto or
// tel (an http(s) URL also needs a host); an error text otherwise.
[[nodiscard]] Result<std::string> checked_url(std::string_view url);

class Opener {
 public:
  // Hands a URI (an allowed URL or a file:// URI) to the desktop.
  using Launcher = std::function<Status(const std::string& uri)>;
  // Shows an item selected in its folder.
  using Revealer = std::function<Status(const std::filesystem::path& item)>;

  Opener();  // the desktop's own launcher and file manager, the process's roots
  Opener(Launcher launch, Revealer reveal, OpenRootsProvider roots = current_open_roots);

  Status open_url(std::string_view url) const;
  Status open_path(const std::filesystem::path& path) const;
  Status reveal(const std::filesystem::path& path) const;
  // The local copy of a synced item, as far as it exists: a folder is
  // opened, a file shown in its folder, and a path not there yet opens the
  // nearest existing folder above it inside the same root. Answers the path
  // opened; "Not found: {path}" when nothing of it exists inside a root.
  Result<std::string> open_local(const std::filesystem::path& path) const;

 private:
  Launcher launch_;
  Revealer reveal_;
  OpenRootsProvider roots_;
};

// Checks of open_path: absolute, existing, a folder or a regular file with no
// execute bit and not a desktop entry.
Status check_openable_path(const std::filesystem::path& path);

}  // namespace quorvane::app
