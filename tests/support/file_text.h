#pragma once
// Reading a file whole, as the tests compare it.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quorvane::test {

// The file's bytes; empty when it cannot be opened.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace quorvane::test
