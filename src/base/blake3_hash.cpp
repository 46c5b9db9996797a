/*
 * Wraps the BLAKE3 C library behind a private state type, so users of the header need not include
 * blake3.h.
 */
#include "base/blake3_hash.h"

#include <blake3.h>

namespace quorvane::hashing {

struct Blake3::State {
  blake3_hasher hasher;
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Blake3::~Blake3() = default;

void Blake3::update(const void* data, std::size_t len) {
  blake3_hasher_update(&state_->hasher, data, len);
}

// Finalizing leaves the hasher unchanged, so more data may be added afterwards.
std::string Blake3::finalize_hex() const {
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&state_->hasher, out, BLAKE3_OUT_LEN);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(BLAKE3_OUT_LEN * 2);
  for (uint8_t b : out) {
    // High four bits first: 0xA7 becomes "a7".
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0F];
  }
  return hex;
}

std::string blake3_hex(std::string_view data) {
  Blake3 h;
  h.update(data.data(), data.size());
  return h.finalize_hex();
}

}  // namespace quorvane::hashing
