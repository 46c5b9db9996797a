#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::hashing {

// Incremental BLAKE3 with a 32-byte output rendered as lower-case hex.
class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;
  void update(const void* data, std::size_t len);
  [[nodiscard]] std::string finalize_hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

[[nodiscard]] std::string blake3_hex(std::string_view data);

}  // namespace quorvane::hashing
