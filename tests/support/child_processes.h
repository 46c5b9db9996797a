#pragma once
// The processes this test process started that still run: a test that
// leaves one behind lets it act on the next test's files and counts.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::test {

struct ChildProcess {
  int pid = 0;
  std::string name;  // the kernel's short name, at most 15 characters
};

// Direct children of this process, zombies left out, whose short name
// starts with `prefix` (every child when empty).
inline std::vector<ChildProcess> running_children(const std::string& prefix = {}) {
  std::vector<ChildProcess> found;
  const std::string me = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    if (ppid != me || state == "Z" || !name.starts_with(prefix)) continue;
    found.push_back({std::stoi(entry.path().filename().string()), std::move(name)});
  }
  return found;
}

inline std::string describe(const std::vector<ChildProcess>& children) {
  std::string out;
  for (const auto& c : children)
    out += (out.empty() ? "" : ", ") + c.name + " " + std::to_string(c.pid);
  return out;
}

}  // namespace quorvane::test
