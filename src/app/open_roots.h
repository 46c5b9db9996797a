#pragma once
// The folders inside which the page may have local paths opened or shown:
// the local folder of every sync pair and the archive. A page script can
// therefore not get any other file of the user started or shown, whatever
// path it names.

#include <filesystem>
#include <functional>
#include <vector>

namespace quorvane::app {

using OpenRootsProvider = std::function<std::vector<std::filesystem::path>()>;

// Installs the process's provider, asked on every open (pairs come and go).
// Until one is installed no local path may be opened.
void set_open_roots_provider(OpenRootsProvider provider);
// The installed provider's folders; none without a provider.
[[nodiscard]] std::vector<std::filesystem::path> current_open_roots();

// Whether `path` is one of `roots` or lies below one, after both sides are
// made absolute with symbolic links and "." / ".." resolved, so neither a
// link inside a pair folder nor a ".." leads outside it.
[[nodiscard]] bool lies_within_roots(const std::filesystem::path& path,
                                     const std::vector<std::filesystem::path>& roots);

}  // namespace quorvane::app
