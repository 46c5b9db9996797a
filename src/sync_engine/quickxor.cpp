#include "sync_engine/quickxor.h"

#include <algorithm>

namespace quorvane::sync_engine {

void QuickXor::update(const unsigned char* data, std::size_t len) {
  const int last = static_cast<int>(cells_.size()) - 1;
  int cell = shift_so_far_ / 64;
  int offset = shift_so_far_ % 64;
  // Bytes kWidthInBits apart land on the same bits: each of the first
  // kWidthInBits positions takes the xor of its whole column.
  const std::size_t columns = std::min<std::size_t>(len, kWidthInBits);
  for (std::size_t i = 0; i < columns; ++i) {
    const bool last_cell = cell == last;
    const int bits_in_cell = last_cell ? kBitsInLastCell : 64;
    unsigned char column = 0;
    for (std::size_t j = i; j < len; j += kWidthInBits) column ^= data[j];
    cells_[static_cast<std::size_t>(cell)] ^= static_cast<std::uint64_t>(column) << offset;
    if (offset > bits_in_cell - 8) {
      // The byte straddles the end of this cell: its high bits wrap into
      // the next one (from the last cell, back into the first).
      const int next = last_cell ? 0 : cell + 1;
      cells_[static_cast<std::size_t>(next)] ^=
          static_cast<std::uint64_t>(column) >> (bits_in_cell - offset);
    }
    offset += kShift;
    while (offset >= bits_in_cell) {
      cell = last_cell ? 0 : cell + 1;
      offset -= bits_in_cell;
    }
  }
  shift_so_far_ = static_cast<int>(
      (static_cast<std::uint64_t>(shift_so_far_) + kShift * (len % kWidthInBits)) % kWidthInBits);
  length_ += len;
}

std::array<unsigned char, QuickXor::kSize> QuickXor::digest() const {
  std::array<unsigned char, kSize> out{};
  // Little-endian cells, the last one cut to its 32 bits.
  for (std::size_t i = 0; i < kSize; ++i) {
    out[i] = static_cast<unsigned char>(cells_[i / 8] >> (8 * (i % 8)));
  }
  for (std::size_t i = 0; i < 8; ++i) {
    out[kSize - 8 + i] ^= static_cast<unsigned char>(length_ >> (8 * i));
  }
  return out;
}

}  // namespace quorvane::sync_engine
