#pragma once
// QuickXorHash, the content hash of one large cloud drive and the first the
// worker offers for local folders: each byte is xored into a 160-bit ring
// 11 bits further on than the byte before it, and the length goes into the
// last 8 bytes. Computed here so the program can hash a file it reads
// anyway instead of having the worker read it again.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvane::sync_engine {

class QuickXor {
 public:
  static constexpr std::size_t kSize = 20;

  // Any split of the content into updates gives the same digest.
  void update(const unsigned char* data, std::size_t len);
  [[nodiscard]] std::array<unsigned char, kSize> digest() const;

 private:
  static constexpr int kShift = 11;
  static constexpr int kWidthInBits = 8 * static_cast<int>(kSize);
  static constexpr int kBitsInLastCell = 32;
  std::array<std::uint64_t, 3> cells_{};
  std::uint64_t length_ = 0;
  int shift_so_far_ = 0;
};

}  // namespace quorvane::sync_engine
